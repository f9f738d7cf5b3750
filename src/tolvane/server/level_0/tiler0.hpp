#pragma once
// Stage 1 of a job: turns the job's GUPPI raw files into level-0 power tiles and, with raw data
// processing on, IQ tiles. Files are grouped by centre frequency; each group's band is swept in
// frequency passes as wide as the memory budget allows; each pass reads every block of the group
// for the channels it covers, computes windowed FFT rows in batches and lays them into the power
// and IQ planes, which hand completed tiles to the writers. A level-0 checkpoint is saved whenever
// tiles are written, and an interrupted run resumes from it with output equal, byte for byte, to
// an uninterrupted run's (for the same explicit memory limit). Under another limit the interrupted
// pass is finished with its own width and only later passes are sized anew, so the merged tiles
// are still the same.
//
// Resuming inside a pass replays the pass from its start (see Tiler0::Pass).
//
// FFT rows stay on one sample lattice per pass: after a time gap the new block is zero-padded
// back to the previous lattice sample, so power and IQ rows keep whole-pixel positions.
//
// The raw files' identities (device, inode, size, modification time) are taken once, while
// grouping (a file whose MD5 was checked for the job must then still have the identity it had
// during that check, or hold the same bytes, which its MD5 read again decides), and recorded with
// every checkpoint: every later open of a file during the run and the
// files of a group when it is complete must have them, or the stage throws RawFileChanged naming
// the file (each pass reads the files again, and a file that changed between two reads would give
// tiles that match neither version). A resume takes them afresh: the files it still reads must
// hold the bytes the checkpoint was made from, whatever path, device or times they have now (a
// file whose identity is not the recorded one is read once for its MD5).
//
// Runs on the job thread (process); request_stop may be called from any thread (one atomic flag,
// polled at each file while grouping and at each block). No locks.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/stage_progress.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/prec_time.hpp"
#include "tolvane/server/level_0/guppi_read_ahead.hpp"
#include "tolvane/server/level_0/level_0_checkpoint.hpp"
#include "tolvane/server/level_0/raw_file_identity.hpp"

namespace tolvane {

class GuppiHeader;
class GuppiReader;
class GuppiToSpectrum;
class IQPlane;
class IQTile;
class IQTileWriter;
class Plane;
class Tile0;
class Tile0Writer;
struct GuppiBlock;
struct SpectrumMemory;

class Tiler0 : public StoppableStage {
 public:
  // FFT rows per batch handed to the planes.
  static constexpr uint64_t kBatchRows = 10;
  // Memory a frequency pass holds per tile pixel: the power plane's float and coverage byte, and
  // with IQ tiles also two complex float planes (polarisations) and their coverage byte.
  static constexpr double kPowerBytesPerPixel = 5.0;
  static constexpr double kPowerAndIqBytesPerPixel = 22.0;

  // `memoryLimitGb` <= 0 takes the budget from the settings (see stage_memory_budget_gb).
  // `planOnly`: passes are planned and logged but no data is read and no tile is written. Throws
  // std::runtime_error: no raw file, a file name that is not a plain GUPPI name, an unreadable
  // first header, NPOL other than 2, a bad memory budget.
  Tiler0(std::string guppiDir, std::string outputDir, std::shared_ptr<TDCMetadata> metadata,
         bool planOnly, float memoryLimitGb);
  ~Tiler0();
  Tiler0(const Tiler0&) = delete;
  Tiler0& operator=(const Tiler0&) = delete;

  // Runs the whole stage; returns when every group is done or a stop was requested. Throws
  // std::runtime_error on failure; files already written stay and the last checkpoint on disk is
  // the resume point.
  void process(StageProgress* progress);

  uint64_t tilesPerPass() const { return tilesPerPass_; }
  // Blocks this run dropped because they start before the end of the data before them (a
  // negative time gap): of each group it processed, the most that one pass of it dropped (every
  // pass reads the same blocks). Their data is missing from the collection. After process, on its
  // thread.
  uint64_t droppedBlocks() const { return droppedBlocks_; }
  // For tests of the rollover (before process): a smaller data-file limit for both writers.
  void setMaxDataFileBytes(uint64_t limit) { maxDataFileBytes_ = limit; }
  // The identities the job's raw files had when their MD5s were checked (before process). While
  // grouping, a file with another identity is read for its MD5 again, which must be the
  // collection's, or the stage throws RawFileChanged naming the file.
  void useCheckedFiles(CheckedRawFiles files) { checkedFiles_ = std::move(files); }

  // Tile columns per frequency pass for a memory budget (kPowerBytesPerPixel per tile pixel,
  // kPowerAndIqBytesPerPixel with IQ tiles); at least 1.
  static uint64_t tilesPerPassFor(double budgetGb, int64_t height, int64_t width, bool enableIQ);
  // Consecutive files with equal OBSFREQ form a group (paths joined to the GUPPI directory).
  // Returns an empty list when a stop was requested while grouping. Takes the files' identities
  // for the run. Every file of a group must have the channels, channel bandwidth (sign and size),
  // polarisations and bits of the group's first file, every group two polarisations and the sample
  // rate of the first group; otherwise it throws std::runtime_error naming the file, before
  // anything is written.
  std::vector<std::vector<std::string>> groupFiles();
  // The raw file's path, after checking that `name` is a plain GUPPI file name.
  static std::string rawFilePath(const std::string& guppiDir, const std::string& name);

 private:
  // The channel layout of one group, taken once from its first header: every pass of the group
  // places its channels by it, and every block read must have it.
  struct GroupLayout {
    double obsfreq = 0.0;  // MHz
    double chanBw = 0.0;   // MHz, signed
    int64_t nchan = 0;
    int32_t npol = 0;
    int64_t nbits = 0;
    float freqSign = 1.0f;
    double channelRate = 0.0;  // Hz

    static GroupLayout of(const GuppiBlock& block);
    // Centre frequency in MHz of channel `i` (GuppiBlock::channel_frequency of the first block).
    double channel_frequency(int64_t i) const;
    // What in `header` differs from the layout (empty when nothing does); `withObsfreq` also
    // compares the centre frequency (files of one group share it, groups do not).
    std::string differences(const GuppiHeader& header, bool withObsfreq) const;
  };

  // --- Groups and passes ---
  void processGroup(uint64_t groupIndex);
  // Throws unless the current block has the group's layout.
  void checkBlockLayout() const;
  // Where the group's data end, estimated from its files' sizes and first header (gaps and
  // blocks of other sizes make it off): a hint for the planes' memory, nothing else.
  PrecTime estimatedDataEnd(const GuppiHeader& first) const;
  // Channels overlapping [passLow, passHigh] Hz (an edge touching counts); first one in `first`.
  uint64_t activeChannels(double passLow, double passHigh, int64_t& first) const;
  // Reads the group's blocks for one pass. False when a stop ended it.
  bool runPass(int64_t firstChannel, uint64_t channelCount, double passLow, double passHigh,
               double activeLow, bool ascending);

  // --- Rows and batches ---
  bool handleTimeGap();
  void computeFftRow();
  // `count` rows of the split block at once (at most to the end of the batch).
  void computeFftRows(int64_t count);
  void addCompleteBatch();
  void addPartialBatch();
  // Adds the first `rows` rows of the batch to the IQ plane, moving it on a row when needed.
  void addIqRows(uint64_t rows, const char* what);
  // Saves the power plane's row, checkpoints and re-adds the first `rows` rows of the batch.
  int saveFilledTiles(uint64_t rows);
  // Moves the IQ plane to the row of `start`, saving its tiles first.
  void moveIqPlaneTo(const PrecTime& start);
  void updatePowerBounds();
  void traceBlock();
  // Throws RawFileChanged unless every file of the group still has the identity the run began
  // with.
  void checkGroupFilesUnchanged(uint64_t groupIndex) const;
  // Throws RawFileChanged unless the job's file `file` (at `path`, found with identity `found`)
  // holds the bytes whose MD5 was checked: the same identity, else the same MD5 read again.
  void requireCheckedBytes(size_t file, const std::string& path,
                           const RawFileIdentity& found) const;

  // The state of one frequency pass, reset at its start (runPass) and dropped at its end.
  //
  // Replay: a pass interrupted after an intra-pass checkpoint runs again from its start with
  // `replayTarget` set to that checkpoint. While it is set, no tile is written (the planes fill
  // and are released unsaved), no checkpoint is saved and progress does not move: the replay only
  // rebuilds what a checkpoint cannot hold, the spectrum engine's overlap samples and the partly
  // filled planes. It ends at the intra-pass save of the target's tile row, where the sample
  // index, the reader's file and block and the batch start (file, block, sample shift) must equal
  // the target's, or the run throws; progress is then set to the target's and the pass goes on
  // normally. A pass that ends before reaching its target throws.
  struct Pass {
    double lowHz = 0.0;         // lower edge of the active channels
    uint64_t channelCount = 0;  // active channels
    // The part of the pass band that holds the group's data: what each FFT row adds to the
    // progress (in Hz s, with the row period), so that the passes of a group add up to its band
    // whatever their width.
    double dataWidthHz = 0.0;
    // The spectrum engine (it holds the batch start: header, sampleShift, batch_file_index) and
    // the planes (no IQ plane without IQ tiles).
    std::shared_ptr<GuppiToSpectrum> g2s{};
    std::shared_ptr<Plane> plane{};
    std::shared_ptr<IQPlane> iqPlane{};
    // Reads the pass's blocks one ahead of the transforms (set while the block loop runs).
    std::unique_ptr<GuppiReadAhead> readAhead{};
    uint64_t rows = 0;        // FFT rows computed (for limitNumFFTs)
    int64_t sampleIndex = 0;  // next sample within the current block
    PrecTime expectedTime{};  // time of the next sample
    int64_t timeIndex = 0;    // the tile row the power plane fills
    uint64_t dropped = 0;     // blocks dropped for a negative time gap

    // Set while replaying (above).
    std::shared_ptr<Level0CheckpointInfo> replayTarget{};
    bool replaying() const { return replayTarget != nullptr; }
  };

  // --- Checkpoints ---
  void saveCheckpoint(const Level0CheckpointInfo& info);
  // The save after a tile row or a time gap; during a replay, the point where it ends.
  void saveIntraPassCheckpoint();
  void addProgress(double delta);
  // Drops the pass state, keeping the power plane's tiles and the read-ahead's block for the
  // next pass.
  void endPass();
  // Where the reader stands after the blocks taken so far, as a checkpoint records it: while a
  // read-ahead has read on, the place after the block the stage works on.
  GuppiReaderPlace readerPlace() const;

  std::string guppiDir_;
  std::string basename_;
  std::string outputDir_;
  std::shared_ptr<TDCMetadata> metadata_;
  bool enableIQ_ = false;
  int64_t tileHeight_ = 0;
  int64_t tileWidth_ = 0;
  double gridHz_ = 0.0;
  PrecTime gridSec_;
  std::shared_ptr<spdlog::logger> logger_;
  uint64_t limitNumFFTs_ = 0;
  bool planOnly_ = false;
  double channelRate_ = 0.0;  // Hz, of every group
  double rowPeriod_ = 0.0;
  std::vector<GroupLayout> groupLayouts_;  // by group, filled by groupFiles
  // The raw files' identities as the run found them, by group (filled by groupFiles); checkpoints
  // record them.
  std::vector<std::vector<RawFileIdentity>> groupIdentities_;
  CheckedRawFiles checkedFiles_;  // by file name, from the job's MD5 checks (may be empty)
  GroupLayout layout_;            // of the group being processed
  uint64_t nfft_ = 0;
  uint64_t overlap_ = 0;
  uint64_t fftStep_ = 0;
  uint64_t tilesPerPass_ = 1;  // tile columns per pass that the memory budget allows
  // Tile columns of the current pass: tilesPerPass_, except for the pass an intra-pass checkpoint
  // interrupted, which is finished with the width it was saved with.
  uint64_t passTiles_ = 1;
  uint64_t groupIndex_ = 0;
  uint64_t maxDataFileBytes_ = 0;  // 0: the writers' own limit
  std::shared_ptr<Level0CheckpointInfo> pending_;
  std::vector<uint8_t> powerScratch_;
  std::vector<std::vector<uint8_t>> iqScratch_;
  // Power and IQ tiles of finished passes, handed to the next pass's planes, and the spectrum
  // engines' arrays: kept for the run, so that a new pass touches no fresh memory.
  std::deque<std::shared_ptr<Tile0>> tilePool_;
  std::deque<std::shared_ptr<IQTile>> iqTilePool_;
  std::shared_ptr<SpectrumMemory> spectrumMemory_;
  std::shared_ptr<Tile0Writer> tileWriter_;
  std::shared_ptr<IQTileWriter> iqWriter_;
  std::shared_ptr<GuppiReader> reader_;
  std::shared_ptr<GuppiBlock> block_;  // the block the stage works on
  // The read-ahead's second block, kept from pass to pass (its memory is reused).
  std::shared_ptr<GuppiBlock> spareBlock_;
  // Set from the read-ahead's blocks until the stage next moves the reader itself.
  std::optional<GuppiReaderPlace> readPlace_;
  int64_t filesBefore_ = 0;
  uint64_t batchRows_ = kBatchRows;
  int64_t firstActiveFreqInd_ = 0;  // first tile column of the current pass
  double groupLowHz_ = 0.0;         // band edges of the current group's channels
  double groupHighHz_ = 0.0;
  StageProgress* progress_ = nullptr;
  Pass pass_;
  uint64_t groupDropped_ = 0;  // the most blocks one pass of the current group dropped
  uint64_t droppedBlocks_ = 0;
};

}  // namespace tolvane
