#include "tolvane/server/level_0/guppi_read_ahead.hpp"

#include <utility>

#include "tolvane/server/level_0/guppi_reader.hpp"

namespace tolvane {

GuppiReaderPlace GuppiReaderPlace::of(const GuppiReader& reader) {
  return {.fileIndex = reader.get_file_index(),
          .blockIndex = reader.get_block_index(),
          .filePosition = reader.tell(),
          .fileName = reader.get_current_filename()};
}

GuppiReadAhead::GuppiReadAhead(std::shared_ptr<GuppiReader> reader,
                               std::shared_ptr<GuppiBlock> spare, int64_t first_channel,
                               int64_t num_channels)
    : reader_(std::move(reader)),
      first_channel_(first_channel),
      num_channels_(num_channels),
      current_(std::move(spare)),
      place_(GuppiReaderPlace::of(*reader_)),
      thread_([this] { run(); }) {}

GuppiReadAhead::~GuppiReadAhead() { stop(); }

void GuppiReadAhead::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    bool read = false;
    std::exception_ptr failed;
    GuppiReaderPlace place;
    try {
      read = reader_->advance_block(true, first_channel_, num_channels_, nullptr);
      place = GuppiReaderPlace::of(*reader_);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    ready_ = true;
    read_ = read;
    ready_place_ = std::move(place);
    failed_ = failed;
    changed_.notify_all();
    if (!read) return;  // the end of the files, or a failure: nothing more to read
    // The next read goes into the block the caller hands back when it takes this one.
    changed_.wait(lock, [this] { return !ready_ || stopping_; });
  }
}

bool GuppiReadAhead::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
  if (failed_) std::rethrow_exception(failed_);
  place_ = ready_place_;
  if (!read_) return false;
  // The reader's block holds the new block: the caller takes it and gives it the old one.
  reader_->swap_block(current_);
  ready_ = false;
  changed_.notify_all();
  return true;
}

void GuppiReadAhead::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<GuppiBlock> GuppiReadAhead::finish() {
  stop();
  return std::move(current_);
}

}  // namespace tolvane
