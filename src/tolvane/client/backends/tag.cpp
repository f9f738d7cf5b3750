#include "tolvane/client/backends/tag.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "schemas/tag_generated.h"
#include "tolvane/client/backends/regular_file.hpp"
#include "tolvane/common/collection/png_reader.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// A tag holds a few small PNG images: a file far larger than any tag made here is refused unread.
constexpr uint64_t kMaxTagFileBytes = uint64_t{64} << 20;
// Thumbnails are made at 256 x 256; the power image and masks at the size of a portal's region.
// A PNG that declares more is refused before it is decoded (its header costs nothing, its pixels
// may cost gigabytes).
constexpr uint32_t kMaxThumbnailSide = 1024;
constexpr uint32_t kMaxTagImageSide = 8192;
constexpr uint64_t kMaxTagImagePixels = uint64_t{4096} * 4096;
// Size prefix, root offset, vtable and table header: the smallest buffer that can hold a root.
constexpr size_t kMinTagFileBytes = 12;

const char* kUnverifiable = "Could not verify Tag";

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// up - down of counts read from a file, held to the range of the type instead of overflowing.
int64_t vote_difference(int64_t up, int64_t down) {
  int64_t net = 0;
  if (!__builtin_sub_overflow(up, down, &net)) return net;
  return up > down ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
std::string text(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

fb::BoundsRecord to_record(const tolvane_plugins::PortalBounds& b) {
  return fb::BoundsRecord(b.time_min, b.time_max, b.freq_min, b.freq_max, b.power_min, b.power_max);
}

tolvane_plugins::PortalBounds from_record(const fb::BoundsRecord& r) {
  return tolvane_plugins::PortalBounds(r.time_min(), r.time_max(), r.freq_min(), r.freq_max(),
                                       r.power_min(), r.power_max());
}

// PNG bytes of `image`; an empty image gives no bytes (the encoder refuses it).
std::vector<uint8_t> png_bytes(const cv::Mat& image) {
  std::vector<uint8_t> bytes;
  if (!image.empty()) cv::imencode(".png", image, bytes);
  return bytes;
}

// Why the stored PNG may not be decoded (not a PNG, or larger than `max_side` on a side or
// `max_pixels` in all), or the empty text. Read from its header alone.
std::string png_problem(const flatbuffers::Vector<uint8_t>* png, uint32_t max_side,
                        uint64_t max_pixels) {
  const std::optional<PngHeader> header = read_png_header(png->data(), png->size());
  if (!header) return "not a PNG image";
  const uint32_t width = header->width;
  const uint32_t height = header->height;
  if (width == 0 || height == 0 || width > max_side || height > max_side ||
      uint64_t{width} * height > max_pixels) {
    return fmt::format("a PNG image of {} x {} pixels, more than the {} x {} allowed", width,
                       height, max_side, max_side);
  }
  return {};
}

// The image in a stored PNG; an absent or empty vector gives an empty image. False (with
// `problem` set) for an image that is no PNG, too large, or that the decoder refuses (it throws,
// or hands back no image for damaged data: a tag read on would show no thumbnail).
bool decode_png(const flatbuffers::Vector<uint8_t>* png, int flags, uint32_t max_side,
                uint64_t max_pixels, cv::Mat& image, std::string& problem) {
  image.release();
  if (png == nullptr || png->size() == 0) return true;
  problem = png_problem(png, max_side, max_pixels);
  if (!problem.empty()) return false;
  try {
    const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8U, const_cast<uint8_t*>(png->data()));
    image = cv::imdecode(bytes, flags);
  } catch (const std::exception& e) {
    problem = e.what();
    return false;
  }
  if (image.empty()) {
    problem = "a PNG image that cannot be decoded";
    return false;
  }
  return true;
}

// The 8-bit form of a power image and the pair that undoes it: pixel = value * scale + offset,
// so value = pixel / scale - offset / scale. The range [min, max] spans 0..255 whatever the sign
// of the values; a flat image is stored as 0 with scale 1.
struct QuantisedPower {
  cv::Mat pixels;
  float scale = 0.0f;
  float offset = 0.0f;
};

QuantisedPower quantise_power(const cv::Mat& power) {
  QuantisedPower q;
  if (power.empty()) return q;
  double min = 0.0, max = 0.0;
  cv::minMaxLoc(power, &min, &max);
  q.scale = max > min ? static_cast<float>(255.0 / (max - min)) : 1.0f;
  q.offset = static_cast<float>(-min * static_cast<double>(q.scale));
  power.convertTo(q.pixels, CV_8U, q.scale, q.offset);  // rounded to nearest, saturated
  return q;
}

}  // namespace

// ---- The record ----

Tag::Tag(std::string uuid, std::string backend_name, std::string collect_id,
         const tolvane_plugins::PortalBounds& tag_bounds, int64_t primary_id, int64_t secondary_id,
         std::string username, std::string description, int64_t created_at_ms)
    : uuid(std::move(uuid)),
      backend_name(std::move(backend_name)),
      collect_id(std::move(collect_id)),
      tag_bounds(tag_bounds),
      primary_id(primary_id),
      secondary_id(secondary_id),
      username(std::move(username)),
      description(std::move(description)),
      created_at_ms(created_at_ms) {}

Tag::Tag(const char* uuid, const char* backend_name, const char* collect_id,
         const tolvane_plugins::PortalBounds& tag_bounds, int64_t primary_id, int64_t secondary_id,
         const char* username, const char* description, int64_t created_at_ms)
    : Tag(text(uuid), text(backend_name), text(collect_id), tag_bounds, primary_id, secondary_id,
          text(username), text(description), created_at_ms) {}

// ---- Writing ----

std::vector<uint8_t> Tag::to_flatbuffer() const {
  flatbuffers::FlatBufferBuilder fbb(1024);  // defaults not forced: zero scalars stay out

  std::vector<flatbuffers::Offset<fb::TagComment>> comment_tables;
  comment_tables.reserve(comments.size());
  for (const auto& c : comments) {
    const auto uuid_s = fbb.CreateString(c.uuid);
    const auto tag_uuid_s = fbb.CreateString(c.tag_uuid);
    const auto username_s = fbb.CreateString(c.username);
    const auto comment_s = fbb.CreateString(c.comment);
    comment_tables.push_back(fb::CreateTagComment(
        fbb, uuid_s, tag_uuid_s, username_s, comment_s, c.created_at_ms, c.updated_at_ms,
        c.deleted_at_ms, c.primary_id, c.secondary_id, c.up_votes, c.down_votes));
  }

  const QuantisedPower power = quantise_power(power_image);
  const auto power_png = png_bytes(power.pixels);
  const auto data_mask_png = png_bytes(data_mask);
  const auto candidate_mask_png = png_bytes(candidate_mask);
  const auto thumbnail_png = png_bytes(thumbnail);

  const auto uuid_s = fbb.CreateString(uuid);
  const auto backend_name_s = fbb.CreateString(backend_name);
  const auto collect_id_s = fbb.CreateString(collect_id);
  const auto username_s = fbb.CreateString(username);
  const auto description_s = fbb.CreateString(description);
  const auto power_v = fbb.CreateVector(power_png);
  const auto data_mask_v = fbb.CreateVector(data_mask_png);
  const auto candidate_mask_v = fbb.CreateVector(candidate_mask_png);
  const auto thumbnail_v = fbb.CreateVector(thumbnail_png);
  // A stable sort by created_at_ms: equal keys keep their order.
  const auto comments_v = fbb.CreateVectorOfSortedTables(&comment_tables);

  const fb::BoundsRecord tag_b = to_record(tag_bounds);
  const fb::BoundsRecord view_b = to_record(view_bounds);
  const auto root =
      fb::CreateTag(fbb, /*version=*/0, uuid_s, backend_name_s, collect_id_s, &tag_b, primary_id,
                    secondary_id, username_s, description_s, &view_b, time_direction, power.scale,
                    power.offset, power_v, data_mask_v, candidate_mask_v, thumbnail_v,
                    created_at_ms, updated_at_ms, deleted_at_ms, up_votes, down_votes, comments_v);
  fbb.FinishSizePrefixed(root);
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// ---- Reading ----

std::shared_ptr<Tag> Tag::from_flatbuffer(const std::vector<uint8_t>& bytes,
                                          const bool& decode_images,
                                          std::shared_ptr<spdlog::logger> logger) {
  const auto refuse = [&logger]() -> std::shared_ptr<Tag> {
    if (logger) logger->warn(kUnverifiable);
    return nullptr;
  };
  if (bytes.size() < kMinTagFileBytes || bytes.size() >= kMaxTagFileBytes) return refuse();
  // Depth 64, 1,000,000 tables, alignment checked; the size prefix must equal the rest.
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!fb::VerifySizePrefixedTagBuffer(verifier)) return refuse();
  const fb::Tag* root = fb::GetSizePrefixedTag(bytes.data());
  // The writer always writes both; a tag without its region cannot be drawn or searched.
  if (root->tag_bounds() == nullptr || root->view_bounds() == nullptr) return refuse();

  auto tag = std::make_shared<Tag>(text(root->uuid()), text(root->backend_name()),
                                   text(root->collect_id()), from_record(*root->tag_bounds()),
                                   root->primary_id(), root->secondary_id(), text(root->username()),
                                   text(root->description()), root->created_at_ms());

  std::string problem;
  const auto refuse_image = [&](const char* which) -> std::shared_ptr<Tag> {
    if (logger) logger->warn("Tag {} not read: its {} is {}", tag->uuid, which, problem);
    return nullptr;
  };
  if (decode_images) {
    cv::Mat pixels;
    if (!decode_png(root->power_png(), cv::IMREAD_GRAYSCALE, kMaxTagImageSide, kMaxTagImagePixels,
                    pixels, problem)) {
      return refuse_image("power image");
    }
    if (!pixels.empty()) {
      const double scale = root->power_scale();
      const double offset = root->power_offset();
      pixels.convertTo(tag->power_image, CV_32F, 1.0 / scale, -offset / scale);
    }
    if (!decode_png(root->data_mask_png(), cv::IMREAD_GRAYSCALE, kMaxTagImageSide,
                    kMaxTagImagePixels, tag->data_mask, problem)) {
      return refuse_image("data mask");
    }
    if (!decode_png(root->candidate_mask_png(), cv::IMREAD_GRAYSCALE, kMaxTagImageSide,
                    kMaxTagImagePixels, tag->candidate_mask, problem)) {
      return refuse_image("candidate mask");
    }
  }
  tag->view_bounds = from_record(*root->view_bounds());
  tag->time_direction = root->time_direction();
  if (!decode_png(root->thumbnail_png(), cv::IMREAD_UNCHANGED, kMaxThumbnailSide,
                  uint64_t{kMaxThumbnailSide} * kMaxThumbnailSide, tag->thumbnail, problem)) {
    return refuse_image("thumbnail");
  }
  tag->updated_at_ms = root->updated_at_ms();
  tag->deleted_at_ms = root->deleted_at_ms();
  tag->version = root->version();
  tag->up_votes = root->up_votes();
  tag->down_votes = root->down_votes();
  tag->net_votes = vote_difference(tag->up_votes, tag->down_votes);

  if (const auto* stored = root->comments()) {
    tag->comments.reserve(stored->size());
    for (const auto* c : *stored) {
      TagComment comment;
      comment.uuid = text(c->uuid());
      comment.tag_uuid = text(c->tag_uuid());
      comment.username = text(c->username());
      comment.comment = text(c->comment());
      comment.created_at_ms = c->created_at_ms();
      comment.updated_at_ms = c->updated_at_ms();
      comment.deleted_at_ms = c->deleted_at_ms();
      comment.primary_id = c->primary_id();
      comment.secondary_id = c->secondary_id();
      comment.version = tag->version;
      comment.up_votes = c->up_votes();
      comment.down_votes = c->down_votes();
      comment.net_votes = vote_difference(comment.up_votes, comment.down_votes);
      tag->comments.push_back(std::move(comment));
    }
  }
  return tag;
}

std::shared_ptr<Tag> load_tag_file(const std::string& path, const bool& decode_images,
                                   std::vector<uint8_t>* buffer,
                                   std::shared_ptr<spdlog::logger> logger) {
  std::vector<uint8_t> local;
  std::vector<uint8_t>& bytes = buffer ? *buffer : local;
  std::string error;
  if (!read_regular_file(path, kMaxTagFileBytes, bytes, error)) {
    // A FIFO, a link or a huge file planted in a tag folder is never opened for reading.
    if (logger) logger->warn("Failed to read tag file {}: {}", path, error);
    return nullptr;
  }
  return Tag::from_flatbuffer(bytes, decode_images, std::move(logger));
}

// ---- Paths and time stamps ----

std::string tdt_path(const std::string& dir, const std::string& collection_id, const Tag& tag) {
  return (fs::path(dir) / collection_id / (tag.uuid + ".tdt")).string();
}

std::string make_tdt_path(const std::string& dir, const std::string& collection_id,
                          const Tag& tag) {
  const fs::path folder = fs::path(dir) / collection_id;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) throw fs::filesystem_error("create_directories", folder, ec);
  }
  return tdt_path(dir, collection_id, tag);
}

int64_t current_time_ms() {
  using namespace std::chrono;
  // duration_cast truncates toward zero.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tolvane
