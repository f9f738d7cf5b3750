#pragma once
// An accepted, stored tag: a region of a collection with its label, rendered images, time stamps,
// votes and comments, and the tag file ".tdt" that holds one. Tags are handed between threads as
// shared pointers and not changed after they were saved or read (except thumbnail_texture, which
// the tags table sets on the GUI thread). The file functions keep no state; any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

// A comment on a tag. The Explorer makes none; they come from tag files.
struct TagComment {
  std::string uuid;
  std::string tag_uuid;
  int64_t primary_id = 0;
  int64_t secondary_id = 0;
  std::string comment;
  std::string username;
  int64_t created_at_ms = 0;  // the key the file sorts comments by
  int64_t updated_at_ms = 0;
  int64_t deleted_at_ms = 0;
  int32_t version = 0;  // not stored: the tag's version
  int64_t up_votes = 0;
  int64_t down_votes = 0;
  int64_t net_votes = 0;  // not stored: up_votes - down_votes
};

struct Tag {
  std::string uuid;
  std::string backend_name;  // the backend that saved it
  std::string collect_id;    // the collection's id (its basename)
  tolvane_plugins::PortalBounds tag_bounds;
  int64_t primary_id = 0;    // index into Strings::primary_labels
  int64_t secondary_id = 0;  // index into that label's secondary labels
  std::string username;
  std::string description;
  tolvane_plugins::PortalBounds view_bounds;  // the view it was drawn in
  int32_t time_direction = 0;                 // of that view
  cv::Mat power_image;                        // CV_32F, dB
  cv::Mat data_mask;                          // CV_8U: where the rendering had data
  cv::Mat candidate_mask;                     // CV_8U: the drawing tool's mask
  cv::Mat thumbnail;                          // CV_8UC4, RGBA
  uint32_t thumbnail_texture = 0;             // GL texture of the thumbnail; 0 = none yet
  int64_t created_at_ms = 0;                  // ms since 1970 UTC
  int64_t updated_at_ms = 0;                  // 0 = never
  int64_t deleted_at_ms = 0;                  // 0 = not deleted
  int32_t version = 0;
  int64_t up_votes = 0;
  int64_t down_votes = 0;
  int64_t net_votes = 0;  // up_votes - down_votes once read from a file
  std::vector<TagComment> comments;

  Tag(std::string uuid, std::string backend_name, std::string collect_id,
      const tolvane_plugins::PortalBounds& tag_bounds, int64_t primary_id, int64_t secondary_id,
      std::string username, std::string description, int64_t created_at_ms);
  // The same from C strings (the file reader's); a null pointer reads as the empty text.
  Tag(const char* uuid, const char* backend_name, const char* collect_id,
      const tolvane_plugins::PortalBounds& tag_bounds, int64_t primary_id, int64_t secondary_id,
      const char* username, const char* description, int64_t created_at_ms);

  // The whole tag file: a size-prefixed buffer without file identifier. The power image is
  // quantised to 8 bits over its own range (stored scale and offset undo it to within
  // (max - min) / 255); the images go in as PNGs, an empty image as an empty byte vector; the
  // comments sorted by created_at_ms, equal keys in their order here. The stored version is 0.
  std::vector<uint8_t> to_flatbuffer() const;

  // The tag in `bytes`, or null after the warning "Could not verify Tag" (to `logger` when given)
  // for bytes that fail the verifier (default limits, size prefix equal to the rest), are under 12
  // bytes or 64 MiB or more, or lack tag_bounds or view_bounds. Absent strings read as empty.
  // Without `decode_images` only the thumbnail is decoded; power_image and the masks stay empty.
  // Every image's PNG header is read first: an image that is no PNG, or declares more pixels than
  // tags are made with (a thumbnail above 1024 x 1024, another image above 4096 x 4096 pixels or
  // 8192 on a side), or that the decoder refuses, makes the tag null after the warning "Tag {uuid}
  // not read: its {image} is {why}". Nothing a decoder throws leaves this function.
  static std::shared_ptr<Tag> from_flatbuffer(const std::vector<uint8_t>& bytes,
                                              const bool& decode_images,
                                              std::shared_ptr<spdlog::logger> logger);
};

// Reads the tag file at `path` into `buffer` (a temporary one when null) and returns
// Tag::from_flatbuffer of it. Only a regular file of at most 64 MiB is read (opened without
// following a final link and without blocking, so a FIFO or a huge sparse file costs nothing):
// else null after the warning "Failed to read tag file {path}: {why}".
std::shared_ptr<Tag> load_tag_file(const std::string& path, const bool& decode_images,
                                   std::vector<uint8_t>* buffer,
                                   std::shared_ptr<spdlog::logger> logger);

// dir/collection_id/{tag.uuid}.tdt. Also the tag's object key in the cloud, with dir "tags".
std::string tdt_path(const std::string& dir, const std::string& collection_id, const Tag& tag);
// tdt_path, after making the folder dir/collection_id when missing (std::filesystem::
// filesystem_error "create_directories" when that fails).
std::string make_tdt_path(const std::string& dir, const std::string& collection_id, const Tag& tag);

// The system clock in whole milliseconds since 1970 UTC, truncated.
int64_t current_time_ms();

}  // namespace tolvane
