#include "tolvane/server/level_0/guppi_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "tolvane/common/loggers.hpp"

namespace tolvane {

namespace {

// The four 2-bit codes of one byte (I then Q of two complex samples) spread to a byte each, by
// byte value, with and without exchanging I and Q: the bytes in memory order, as one word.
struct TwoBitTable {
  std::array<std::array<uint8_t, 4>, 256> plain;
  std::array<std::array<uint8_t, 4>, 256> swapped;
  TwoBitTable() {
    for (int b = 0; b < 256; ++b) {
      const auto code = [b](int shift) { return static_cast<uint8_t>((b >> shift) & 3); };
      plain[static_cast<size_t>(b)] = {code(6), code(4), code(2), code(0)};
      swapped[static_cast<size_t>(b)] = {code(4), code(6), code(0), code(2)};
    }
  }
};

const TwoBitTable& two_bit_table() {
  static const TwoBitTable table;
  return table;
}

int64_t measure_size(std::FILE* fp) {
  if (fseeko(fp, 0, SEEK_END) != 0) return -1;
  const int64_t size = ftello(fp);
  if (fseeko(fp, 0, SEEK_SET) != 0) return -1;
  return size;
}

}  // namespace

GuppiReader::GuppiReader(const std::string& filename, bool swapIQ, bool invChanOrder)
    : GuppiReader(std::vector<std::string>{filename}, swapIQ, invChanOrder) {}

GuppiReader::GuppiReader(const std::vector<std::string>& filenames, bool swapIQ, bool invChanOrder)
    : logger_(get_logger("GupRead")),
      block_ptr_(std::make_shared<GuppiBlock>(invChanOrder)),
      filenames_(filenames),
      swap_iq_(swapIQ) {
  logger_->debug("constructor");
  file_sizes_.reserve(filenames_.size());
  for (const auto& name : filenames_) {
    int64_t size = -1;
    if (std::FILE* f = std::fopen(name.c_str(), "rb")) {
      size = measure_size(f);
      std::fclose(f);
    }
    file_sizes_.push_back(size);
  }
}

GuppiReader::~GuppiReader() {
  logger_->debug("destructor");
  close_file();
}

// --- Files ---

void GuppiReader::open_current_file() {
  const std::string& name = filenames_[static_cast<size_t>(file_index_)];
  logger_->debug("opening file {}", name);
  fp_ = std::fopen(name.c_str(), "rb");
  if (fp_ == nullptr) {
    const std::string reason = std::strerror(errno);
    logger_->error("Failed to open file {}: {}", name, reason);
    throw RawFileRefused(fmt::format("Failed to open file {}: {}", name, reason));
  }
  if (!pinned_.empty()) {
    // The run's sizes stand: a file that differs from them now is another file.
    check_pinned("while stage 1 was using it");
  } else {
    measure_open_file(name);
  }
  // Blocks are read front to back: a hint for the kernel's read-ahead, nothing more.
  ::posix_fadvise(::fileno(fp_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void GuppiReader::measure_open_file(const std::string& name) {
  // Whether a block is complete is judged against the size seen now, for every kind of read, so
  // that a pass that skips the data and one that reads it count the same blocks.
  const int64_t size = measure_size(fp_);
  if (size < 0) {
    close_file();
    throw std::runtime_error(fmt::format("Failed to measure the size of file {}", name));
  }
  file_sizes_[static_cast<size_t>(file_index_)] = size;
}

void GuppiReader::check_pinned(const char* when) const {
  const std::string& name = filenames_[static_cast<size_t>(file_index_)];
  struct stat st {};
  if (::fstat(::fileno(fp_), &st) != 0) {
    throw RawFileRefused(fmt::format("Cannot examine raw file {}: {}", name, std::strerror(errno)));
  }
  require_same_raw_file(name, pinned_[static_cast<size_t>(file_index_)], RawFileIdentity::of(st),
                        when);
}

void GuppiReader::pin_identities(std::vector<RawFileIdentity> identities) {
  if (identities.size() != filenames_.size()) {
    throw std::invalid_argument(fmt::format("{} identities pinned to a reader of {} files",
                                            identities.size(), filenames_.size()));
  }
  pinned_ = std::move(identities);
  for (size_t i = 0; i < pinned_.size(); ++i) file_sizes_[i] = pinned_[i].size;
}

void GuppiReader::close_file() {
  if (fp_ != nullptr) {
    std::fclose(fp_);
    fp_ = nullptr;
  }
}

void GuppiReader::next_file(bool* file_ended) {
  close_file();
  if (file_ended != nullptr) *file_ended = true;
  ++file_index_;
  block_count_ = 0;
}

void GuppiReader::seek_to(int64_t position, const char* what) {
  if (fseeko(fp_, position, SEEK_SET) != 0) {
    const std::string reason = std::strerror(errno);
    logger_->error("{} in file {}: {}", what, get_current_filename(), reason);
    throw std::runtime_error(fmt::format("{} in file {} at byte {}: {}", what,
                                         get_current_filename(), position, reason));
  }
}

int64_t GuppiReader::tell() const { return fp_ != nullptr ? ftello(fp_) : 0; }

std::string GuppiReader::get_current_filename() const {
  return at_end() ? std::string() : filenames_[static_cast<size_t>(file_index_)];
}

void GuppiReader::rewind() {
  close_file();
  file_index_ = 0;
  block_count_ = 0;
  header_ = start_header_;
}

void GuppiReader::carry_over(const GuppiHeader& previous) {
  start_header_ = previous;
  header_ = previous;
}

std::shared_ptr<GuppiBlock> GuppiReader::get_block_ptr() {
  logger_->debug("get_block_ptr");
  return block_ptr_;
}

// --- Reading blocks ---

bool GuppiReader::advance_block(bool read_data, int64_t first_channel, int64_t num_channels,
                                bool* file_ended) {
  return read_block(read_data, first_channel, num_channels, file_ended, false);
}

bool GuppiReader::read_block(bool read_data, int64_t first_channel, int64_t num_channels,
                             bool* file_ended, bool within_file) {
  GuppiHeader& header = header_;
  while (true) {
    logger_->trace("advance_block");
    if (fp_ == nullptr) {
      logger_->debug("fp == nullptr");
      if (at_end()) {
        logger_->debug("file_index >= filenames.size()");
        return false;
      }
      open_current_file();
    }
    logger_->trace("reading file {} block {}", file_index_, block_count_);
    const std::string name = get_current_filename();

    switch (header.read_header(fp_, block_count_)) {
      case GuppiHeader::ReadResult::header:
        break;
      case GuppiHeader::ReadResult::end_of_file:
        logger_->debug("End of file reached");
        next_file(file_ended);
        if (within_file) return false;
        continue;
      case GuppiHeader::ReadResult::cut_short:
        logger_->warn("File {} ends inside the header of block {}; going on with the next file",
                      name, block_count_ + 1);
        next_file(file_ended);
        if (within_file) return false;
        continue;
      case GuppiHeader::ReadResult::invalid:
        throw std::runtime_error(fmt::format(
            "Invalid GUPPI header of block {} in file {} at byte {}: {}{}", block_count_ + 1, name,
            header.header_start, header.problem(), header.keys_never_given_note()));
      case GuppiHeader::ReadResult::read_error:
        throw std::runtime_error(fmt::format("Failed to read the header of block {} in file {}",
                                             block_count_ + 1, name));
    }

    if (first_channel < 0 || first_channel >= header.OBSNCHAN) {
      logger_->error("Requested first channel index is too large");
      throw std::runtime_error(
          fmt::format("Requested first channel {} outside the {} channels of file {}",
                      first_channel, header.OBSNCHAN, name));
    }
    if (header.NBITS == 4) {
      logger_->error("4-bit samples not supported");
      throw std::runtime_error(fmt::format("4-bit samples not supported (file {})", name));
    }
    if (header.NBITS != 2 && header.NBITS != 8) {
      logger_->error("Invalid number of bits per scalar {}", header.NBITS);
      throw std::runtime_error(
          fmt::format("Invalid number of bits per scalar {} (file {})", header.NBITS, name));
    }

    // BLOCSIZE * 8 fits in 64 bits (validated), so this sum cannot overflow.
    const int64_t data_end = header.data_start + header.BLOCSIZE;
    const int64_t file_size = file_sizes_[static_cast<size_t>(file_index_)];
    if (data_end > file_size) {
      logger_->warn(
          "File {} ends inside block {}: {} of its {} data bytes are present; going on with the "
          "next file",
          name, block_count_ + 1, std::max<int64_t>(0, file_size - header.data_start),
          header.BLOCSIZE);
      next_file(file_ended);
      if (within_file) return false;
      continue;
    }

    const int64_t remaining = header.OBSNCHAN - first_channel;
    const int64_t n = (num_channels > 0 && num_channels < remaining) ? num_channels : remaining;
    ++block_count_;

    // The block object gets the header as parsed so far, whichever object it is.
    block_ptr_->header = header;
    if (!read_data) {
      logger_->trace("skipping data portion because you told me so");
      seek_to(data_end, "Failed to seek past the block");
      return true;
    }

    const int64_t b = header.bytes_per_channel();
    seek_to(header.data_start + first_channel * b, "Failed to seek to first channel");
    const int64_t bytes = n * b;
    logger_->trace("Reading {} bytes of data", bytes);
    // 8-bit samples go straight into the block, which keeps its memory from read to read; 2-bit
    // ones through a buffer kept likewise, from which they are spread.
    uint8_t* into = header.NBITS == 8 ? reserve_scalars(bytes) : reserve_raw(bytes);
    const size_t got = std::fread(into, 1, static_cast<size_t>(bytes), fp_);
    if (got != static_cast<size_t>(bytes)) {
      // The size check above says the bytes are there: the file changed or the disk failed.
      if (!pinned_.empty()) check_pinned("while stage 1 was reading it");
      logger_->error("Failed to read {} bytes of data", bytes);
      throw std::runtime_error(fmt::format("Failed to read {} bytes of data of block {} in file {}",
                                           bytes, block_count_, name));
    }
    seek_to(data_end, "Failed to seek past last channel");
    decode(n);
    return true;
  }
}

uint8_t* GuppiReader::reserve_scalars(int64_t bytes) {
  auto& scalars = block_ptr_->scalars;
  // A block that grows is not copied into its new memory: every byte is written after this.
  if (static_cast<size_t>(bytes) > scalars.capacity()) scalars.clear();
  scalars.resize(static_cast<size_t>(bytes));
  return scalars.data();
}

uint8_t* GuppiReader::reserve_raw(int64_t bytes) {
  if (static_cast<size_t>(bytes) > raw_.capacity()) raw_.clear();
  raw_.resize(static_cast<size_t>(bytes));
  return raw_.data();
}

// --- Decoding: I and Q in place, 2-bit codes spread to bytes (values come from the levels) ---

void GuppiReader::decode(int64_t channels) {
  GuppiBlock& block = *block_ptr_;
  const GuppiHeader& header = block.header;
  block.shape = {channels, header.samples_per_block, header.NPOL};
  const int64_t samples = channels * header.samples_per_block * header.NPOL;
  const int64_t bytes = channels * header.bytes_per_channel();

  if (header.NBITS == 2) {
    if (samples != bytes * 2) {
      throw std::runtime_error(fmt::format("Invalid shape: {}x{}x{}*2 = {} != {}", channels,
                                           header.samples_per_block, header.NPOL, samples * 2,
                                           bytes * 2));
    }
    block.levels = &two_bit_levels();
    uint8_t* out = reserve_scalars(bytes * 4);
    const uint8_t* in = raw_.data();
    const auto& table = swap_iq_ ? two_bit_table().swapped : two_bit_table().plain;
    for (int64_t i = 0; i < bytes; ++i) std::memcpy(out + 4 * i, table[in[i]].data(), 4);
    return;
  }
  // 8 bits: signed I and Q bytes, read into the block as they are.
  if (samples * 2 != bytes) throw std::runtime_error("Invalid shape");
  block.levels = &eight_bit_levels();
  if (swap_iq_) {
    uint8_t* s = block.scalars.data();
    for (int64_t i = 0; i < samples; ++i) std::swap(s[2 * i], s[2 * i + 1]);
  }
}

// --- Repositioning for a resume ---

bool GuppiReader::seek_to_block(int64_t file_index, int64_t block) {
  rewind();
  // A position from a checkpoint is checked before it is taken: a negative file index left
  // behind would index the file list out of range at the next read.
  if (file_index < 0) {
    logger_->error("Invalid block position: file {}, block {}", file_index, block);
    return false;
  }
  if (file_index >= static_cast<int64_t>(filenames_.size())) {
    file_index_ = file_index;
    logger_->debug("End of file list reached.");
    return true;
  }
  if (block < 1) {
    logger_->error("Invalid block position: file {}, block {}", file_index, block);
    file_index_ = file_index;
    return false;
  }
  // The headers of the files before, whose keys reach into this one.
  while (file_index_ < file_index) read_block(false, 0, 0, nullptr, true);
  bool ended = false;
  while (block_count_ < block - 1) {
    if (!advance_block(false, 0, 0, &ended) || ended) {
      logger_->error("Failed to advance to block {}", block);
      return false;
    }
  }
  if (!advance_block(true, 0, 0, &ended) || ended) {
    logger_->error("Failed to advance to block {}", block);
    return false;
  }
  if (block_count_ != block || file_index_ != file_index) {
    logger_->error(
        "Developer error: requested file index {}, block index {} != obtained file index {}, "
        "block index {}",
        file_index, block, file_index_, block_count_);
    return false;
  }
  return true;
}

// --- A job's files as stage 1 groups them ---

std::unique_ptr<GuppiReader> GuppiJobFiles::make_reader(const std::string& path,
                                                        const RawFileIdentity* identity) const {
  auto reader = std::make_unique<GuppiReader>(path, swap_iq_, inv_chan_order_);
  if (identity != nullptr) reader->pin_identities({*identity});
  return reader;
}

std::unique_ptr<GuppiReader> GuppiJobFiles::open(const std::string& path, bool& starts_group,
                                                 const RawFileIdentity* identity) {
  if (in_group_) {
    // Parsed over the file before: the group goes on when the centre frequency stays.
    auto reader = make_reader(path, identity);
    reader->carry_over(last_);
    bool read = false;
    try {
      read = reader->advance_block(false, 0, 0, nullptr);
    } catch (const RawFileChanged&) {
      throw;
    } catch (const std::runtime_error&) {
      read = false;  // read alone below, as the start of a group
    }
    if (read && reader->get_block_ptr()->header.OBSFREQ == group_obsfreq_) {
      starts_group = false;
      return reader;
    }
  }
  auto reader = make_reader(path, identity);
  if (!reader->advance_block(false, 0, 0, nullptr)) return nullptr;
  starts_group = true;
  in_group_ = true;
  group_obsfreq_ = reader->get_block_ptr()->header.OBSFREQ;
  return reader;
}

void GuppiJobFiles::finish(GuppiReader& reader) {
  while (reader.advance_block(false, 0, 0, nullptr)) {
  }
  last_ = reader.parsed_header();
}

}  // namespace tolvane
