#pragma once
// The checkpoint root shared by the processing stages, and the stop operation they share.
// The stored tables come from the generated schema (namespace tolvane::fb); this header adds the
// names the stages use for the root's stage value and the finalize step.
#include <atomic>
#include <cstdint>

#include "schemas/checkpoint_generated.h"

namespace tolvane {

// Values of Checkpoint.stage. Each stage accepts only its own value when it reads one back.
enum class CheckpointStage : int8_t {
  PREPARING = -2,    // the collection metadata is being prepared
  INITIALIZED = -1,  // the collection metadata is initialised
  LEVEL_0 = 0,       // stage 1: level-0 tiles
  MERGE = 1,         // stage 2: merging fragments
  LEVEL_N = 2,       // stage 3: zoom levels
  FINALIZE = 3,      // finalising
};

// Values of FinalizeCheckpointTable.step. From IN_CLEAR on the collection file is stored in
// clear and is loaded without key.
enum class FinalizeStep : uint8_t {
  BEGUN = 0,     // collection file still encrypted
  IN_CLEAR = 1,  // collection file rewritten in clear, UUID file moved to the public directory
  COMPLETE = 2,
};

// Builds the root table (finalize, level-N, merge and level-0 offsets, each only when not 0,
// then the stage when not 0). The caller finishes the buffer without size prefix or identifier.
using fb::CreateCheckpoint;

inline flatbuffers::Offset<fb::Checkpoint> CreateCheckpoint(
    flatbuffers::FlatBufferBuilder& fbb, CheckpointStage stage,
    flatbuffers::Offset<fb::Level0CheckpointTable> level0 = 0,
    flatbuffers::Offset<fb::MergeCheckpointTable> merge = 0,
    flatbuffers::Offset<fb::LevelNCheckpointTable> levelN = 0,
    flatbuffers::Offset<fb::FinalizeCheckpointTable> finalize = 0) {
  return fb::CreateCheckpoint(fbb, static_cast<int8_t>(stage), level0, merge, levelN, finalize);
}

// The stop operation shared by the stage objects (stage 1, stage 2, stage 3). The job thread
// runs a stage's process() and polls stop_requested() through it; any thread (the Engine's stop
// request, under its stage mutex) may call request_stop(). Lock-free: one atomic flag.
class StoppableStage {
 public:
  // Idempotent. Returns whether a stop had already been requested.
  bool request_stop() { return stop_requested_.exchange(true); }
  bool stop_requested() const { return stop_requested_.load(); }

 protected:
  StoppableStage() = default;
  ~StoppableStage() = default;

 private:
  std::atomic<bool> stop_requested_{false};
};

}  // namespace tolvane
