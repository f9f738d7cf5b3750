#pragma once
// Walks one or more GUPPI raw files block by block, in the order of its file list, as if they
// were one stream, and hands out the current block (header and samples of a chosen channel
// range, one byte per scalar: see GuppiBlock). File boundaries show only through the file index and
// the optional "file ended" flag.
//
// A block's header is parsed over the header before it in the list, from a fresh header (or the
// one carry_over gave) at the first block and again after rewind: a key that a later header
// leaves out keeps the earlier block's value. A header cut short at the end of a file counts for
// nothing: the next file's first header is parsed over the last whole one. The reader keeps that
// parse itself and gives each block a copy, so the block objects handed in turn (swap_block) never
// see another block's keys.
//
// Pinned to the identities of its files (pin_identities), the reader judges blocks against the
// pinned sizes and throws RawFileChanged at an open that finds a file changed.
//
// Outcomes of a read are kept apart: a block (true); the end of the whole list (false); a clean
// end of one file, or a header or block cut short at the end of a file (both move on to the next
// file, the second with a warning); an invalid header, 4-bit or unknown sample sizes, a file that
// cannot be opened, and read or seek errors throw std::runtime_error.
//
// Used by one thread at a time; no locks.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "tolvane/server/level_0/guppi_block.hpp"
#include "tolvane/server/level_0/raw_file_identity.hpp"

namespace tolvane {

class GuppiReader {
 public:
  GuppiReader(const std::string& filename, bool swapIQ, bool invChanOrder);
  GuppiReader(const std::vector<std::string>& filenames, bool swapIQ, bool invChanOrder);
  ~GuppiReader();
  GuppiReader(const GuppiReader&) = delete;
  GuppiReader& operator=(const GuppiReader&) = delete;

  // Reads the next block. `num_channels` 0 (or anything not below OBSNCHAN - first_channel) means
  // all channels from `first_channel` on. Without `read_data` only the header is read and the
  // block's shape and data keep their previous contents. `file_ended`, when given, is set true if
  // a file was closed during this call. Returns false only when no file is left.
  bool advance_block(bool read_data, int64_t first_channel, int64_t num_channels, bool* file_ended);

  std::shared_ptr<GuppiBlock> get_block_ptr();
  // Exchanges the reader's block with `other` (a block of the same channel order), so that the
  // next read fills the other object while the caller keeps this one (see GuppiReadAhead). The
  // headers stay parsed in file order whichever object a read fills.
  void swap_block(std::shared_ptr<GuppiBlock>& other) { block_ptr_.swap(other); }
  // Blocks read so far in the current file: after a read, the 1-based index of the current block.
  int64_t get_block_index() const { return block_count_; }
  int64_t get_file_index() const { return file_index_; }
  // Position in the open file, 0 without one.
  int64_t tell() const;
  std::string get_current_filename() const;
  // Back to the first file; the next header is parsed from a fresh one (or carry_over's).
  void rewind();
  // Before the first read: the first header is parsed over `previous` (the last header of the
  // file before the list, in the frequency group that the list continues), also after rewind.
  void carry_over(const GuppiHeader& previous);
  // The header as parsed so far: after the last block of the list, what a file after it in the
  // same reader would be parsed over.
  const GuppiHeader& parsed_header() const { return header_; }
  bool at_end() const { return file_index_ >= static_cast<int64_t>(filenames_.size()); }

  // Repositions so that the current block is block `block` (1-based, as get_block_index counts)
  // of file `file_index`, with its data read for all channels; the headers before it, those of
  // the files before included, are read so that it is parsed as a reading from the start does.
  // Past the end of the list it returns true with the reader at its end. False when the file has
  // no such block or `block` < 1, and for a negative `file_index` (the reader is then rewound to
  // the first file).
  bool seek_to_block(int64_t file_index, int64_t block);

  const std::vector<std::string>& filenames() const { return filenames_; }
  // Byte size of each file: pinned, the pinned sizes; else measured at construction and again
  // whenever the file is opened, -1 for a file that could not be opened at construction.
  const std::vector<int64_t>& file_sizes() const { return file_sizes_; }

  // Holds the files to `identities` (one per file, in list order): every later open compares the
  // file with its identity and throws RawFileChanged naming it when they differ, and blocks are
  // judged against the pinned sizes. Throws std::invalid_argument for a list of another length.
  void pin_identities(std::vector<RawFileIdentity> identities);

 private:
  // advance_block; with `within_file`, a file that ends moves the reader to the next one and
  // returns false instead of reading on.
  bool read_block(bool read_data, int64_t first_channel, int64_t num_channels, bool* file_ended,
                  bool within_file);
  void open_current_file();
  // Measures the open file's size (an unpinned reader's sizes are the latest).
  void measure_open_file(const std::string& name);
  // Throws RawFileChanged when the open file no longer has its pinned identity.
  void check_pinned(const char* when) const;
  void close_file();
  // Closes the current file and moves on to the next one.
  void next_file(bool* file_ended);
  void seek_to(int64_t position, const char* what);
  // The block's scalars (or the 2-bit buffer) sized for `bytes`, kept from read to read.
  uint8_t* reserve_scalars(int64_t bytes);
  uint8_t* reserve_raw(int64_t bytes);
  void decode(int64_t channels);

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<GuppiBlock> block_ptr_;
  std::FILE* fp_ = nullptr;
  std::vector<std::string> filenames_;
  std::vector<int64_t> file_sizes_;
  std::vector<RawFileIdentity> pinned_;  // empty: not pinned
  // The header as parsed so far in file order; each block gets a copy.
  GuppiHeader header_;
  // What the first header is parsed over (rewind starts from it again).
  GuppiHeader start_header_;
  int64_t file_index_ = 0;
  int64_t block_count_ = 0;
  bool swap_iq_ = false;
  // 2-bit samples: the current block's channel slice as read; only grows.
  std::vector<uint8_t, LargeArrayAllocator<uint8_t>> raw_;
};

// A job's raw files in their order, opened as stage 1 groups and reads them. Consecutive files
// whose first headers give the same OBSFREQ form a frequency group, which stage 1 reads through
// one reader: a key that a header leaves out keeps the value of the block before it in the group,
// across its files. A file continues the group when its first header, parsed over the last
// header of the file before it, keeps the group's OBSFREQ; otherwise it starts a new group and is
// parsed alone. The grouping of stage 1 and the preparation both open the files through this, so
// they read every header as stage 1 does.
class GuppiJobFiles {
 public:
  GuppiJobFiles(bool swapIQ, bool invChanOrder) : swap_iq_(swapIQ), inv_chan_order_(invChanOrder) {}

  // A reader of `path` (pinned to `identity` when given) that has read the header of the file's
  // first block; `starts_group` tells whether the file starts a new group. Null when the file
  // holds no whole block; an invalid header throws as GuppiReader::advance_block does.
  std::unique_ptr<GuppiReader> open(const std::string& path, bool& starts_group,
                                    const RawFileIdentity* identity = nullptr);
  // Reads the headers of `reader`'s file to its end (those not read yet) and keeps its last
  // header for the next file.
  void finish(GuppiReader& reader);

 private:
  std::unique_ptr<GuppiReader> make_reader(const std::string& path,
                                           const RawFileIdentity* identity) const;

  bool swap_iq_;
  bool inv_chan_order_;
  bool in_group_ = false;
  double group_obsfreq_ = 0.0;
  GuppiHeader last_;  // the last header of the file before
};

}  // namespace tolvane
