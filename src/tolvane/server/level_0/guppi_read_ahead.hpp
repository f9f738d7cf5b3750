#pragma once
// Stage 1's read-ahead: a thread of its own reads and decodes the next block of a GuppiReader
// while the caller transforms the current one, so that reading overlaps the transforms. Two
// blocks take turns: the caller's, which stays as it is until the caller asks for the next, and
// the reader's, which the thread fills meanwhile. Blocks come in the reader's order, with the
// reader's position after each (what a checkpoint records), and a read that fails throws when the
// caller asks for that block, not before: to the caller it reads as the reader itself does.
//
// The reader belongs to the read-ahead from construction until finish (or destruction): nobody
// else may touch it meanwhile. next, block, place and finish: one caller thread. The two threads
// meet under one mutex with a condition variable; the thread stops at finish, at the end of the
// files or at a failed read.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tolvane/server/level_0/guppi_block.hpp"

namespace tolvane {

class GuppiReader;

// Where the reader stood after a block: file index, block count within the file (1-based, as
// GuppiReader::get_block_index), byte position and file name (empty past the last file).
struct GuppiReaderPlace {
  int64_t fileIndex = 0;
  int64_t blockIndex = 0;
  int64_t filePosition = 0;
  std::string fileName;

  // The reader's place now.
  static GuppiReaderPlace of(const GuppiReader& reader);
};

class GuppiReadAhead {
 public:
  // Starts reading blocks with data for channels [first_channel, first_channel + num_channels)
  // (GuppiReader::advance_block) from the reader's position. `spare` is the second block (of the
  // reader's channel order; its memory is reused), for instance what finish returned before.
  GuppiReadAhead(std::shared_ptr<GuppiReader> reader, std::shared_ptr<GuppiBlock> spare,
                 int64_t first_channel, int64_t num_channels);
  // Stops the thread (after the read in progress) and joins it.
  ~GuppiReadAhead();
  GuppiReadAhead(const GuppiReadAhead&) = delete;
  GuppiReadAhead& operator=(const GuppiReadAhead&) = delete;

  // Moves on to the next block: true with it in block(), false at the end of the files.
  // Rethrows what reading that block threw. The previous block may be refilled from now on.
  bool next();
  // The current block (valid after next returned true) and the reader's place after it (after
  // next returned false: at the end of the files).
  const std::shared_ptr<GuppiBlock>& block() const { return current_; }
  const GuppiReaderPlace& place() const { return place_; }
  // Stops and joins the thread and hands back the caller's block (the spare of the next
  // read-ahead). The reader may be used again; it may stand a block beyond place().
  std::shared_ptr<GuppiBlock> finish();

 private:
  void run();
  void stop();

  std::shared_ptr<GuppiReader> reader_;
  int64_t first_channel_;
  int64_t num_channels_;
  std::shared_ptr<GuppiBlock> current_;  // the caller's
  GuppiReaderPlace place_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Set by the thread when the reader's block holds the next read (or its end or failure);
  // cleared by the caller when it takes it.
  bool ready_ = false;
  bool read_ = false;  // whether that read gave a block
  GuppiReaderPlace ready_place_;
  std::exception_ptr failed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvane
