/*
 * Reads a collection's GUPPI raw files and turns them into level-0 power tiles and, when IQ is
 * enabled, IQ tiles. process() splits the files into groups that share one layout, and
 * processGroup() covers each group's band in passes that are passTiles_ tile columns wide. Each
 * pass rewinds the reader and reads blocks through a read-ahead. It cuts the samples into FFT rows
 * gathered in batches, and places each batch in the Plane and the IQPlane. When a batch reaches a
 * later tile row, the plane saves its tiles and an intra-pass checkpoint is written; passes and
 * groups end with checkpoints of their own. A resumed run replays an interrupted pass from its
 * start, writing nothing until it meets the saved point, and a finished run compares the index
 * file's BLAKE3 digest with the one in the metadata.
 */
#include "tolvane/server/level_0/tiler0.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/guppi_file_name.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/memory_budget.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"
#include "tolvane/server/level_0/guppi_to_spectrum.hpp"
#include "tolvane/server/level_0/iq_plane.hpp"
#include "tolvane/server/level_0/iq_tile_writer.hpp"
#include "tolvane/server/level_0/plane.hpp"
#include "tolvane/server/level_0/tile_0_writer.hpp"

namespace tolvane {

namespace {

// Whether a replay stands where an intra-pass checkpoint was taken: the same tile row, sample,
// reader block and batch start.
bool same_resume_point(const Level0CheckpointInfo& a, const Level0CheckpointInfo& b) {
  // The progress, frequency and pass-width fields are left out of the comparison: only the place
  // in the data has to match.
  return a.timeIndex == b.timeIndex && a.sampleIndex == b.sampleIndex &&
         a.readerFileIndex == b.readerFileIndex && a.readerBlockIndex == b.readerBlockIndex &&
         a.batchFileIndex == b.batchFileIndex && a.batchBlockIndex == b.batchBlockIndex &&
         a.batchSampleShift == b.batchSampleShift;
}

// Used only in the error thrown when a replay misses its checkpoint.
std::string resume_point_text(const Level0CheckpointInfo& p) {
  return fmt::format("tile row {} sample {} file {} block {} batch {}/{}/{}", p.timeIndex,
                     p.sampleIndex, p.readerFileIndex, p.readerBlockIndex, p.batchFileIndex,
                     p.batchBlockIndex, p.batchSampleShift);
}

}  // namespace

// --- Construction ---

Tiler0::Tiler0(std::string guppiDir, std::string outputDir, std::shared_ptr<TDCMetadata> metadata,
               bool planOnly, float memoryLimitGb)
    : guppiDir_(std::move(guppiDir)),
      outputDir_(std::move(outputDir)),
      metadata_(std::move(metadata)) {
  // Every member below is read from the metadata, so a null pointer is refused before any of them
  // is touched.
  if (!metadata_) throw std::runtime_error("Tiler0: no collection metadata");
  basename_ = metadata_->basename;
  enableIQ_ = metadata_->enableIQ;
  tileHeight_ = metadata_->tileSize.height;
  tileWidth_ = metadata_->tileSize.width;
  gridHz_ = metadata_->gridHz;
  gridSec_ = PrecTime(metadata_->gridSec);
  limitNumFFTs_ = metadata_->limitNumFFTs;
  nfft_ = metadata_->nfft;
  overlap_ = metadata_->overlap;
  // fftStep_ is the number of samples between the starts of two consecutive FFT rows: nfft 1024
  // with overlap 256 gives 768.
  fftStep_ = nfft_ - overlap_;
  logger_ = get_logger("Stage1");
  planOnly_ = planOnly;
  batchRows_ = kBatchRows;

  // How many tile columns one pass may hold in memory; see tilesPerPassFor.
  tilesPerPass_ = tilesPerPassFor(stage_memory_budget_gb(memoryLimitGb, logger_), tileHeight_,
                                  tileWidth_, enableIQ_);

  if (metadata_->iqFiles.empty()) {
    throw std::runtime_error("Tiler0: the collection metadata lists no raw file");
  }
  // Only the collection's first raw file is opened here, to learn the sample rate that every group
  // must share (groupFiles checks it).
  const std::string first = rawFilePath(guppiDir_, metadata_->iqFiles.front().filename);
  GuppiReader reader(first, metadata_->swapIQ, metadata_->invChanOrder);
  auto block = reader.get_block_ptr();
  // The first advance loads the first block and its header; without it the header fields below are
  // meaningless.
  if (!reader.advance_block(false, 0, 0, nullptr)) {
    throw std::runtime_error("Failed to read first header!");
  }
  // Only dual-polarisation data are accepted; groupFiles repeats this check for the first file of
  // every group.
  if (block->header.NPOL != 2) {
    throw std::runtime_error(fmt::format("npols != 2! {}", block->header.NPOL));
  }
  channelRate_ = block->header.channel_rate;
  // Seconds between consecutive spectrum rows: a step of 768 samples at a channel rate of 3e6 Hz
  // gives 2.56e-4 s.
  rowPeriod_ = static_cast<double>(fftStep_) / channelRate_;
  // One SpectrumMemory is handed to the GuppiToSpectrum of every pass through SpectrumOptions.
  spectrumMemory_ = std::make_shared<SpectrumMemory>();
}

Tiler0::~Tiler0() { logger_->debug("Tiler0 destructor"); }

// Tiles that fit the budget are budget bytes / (height x width x bytes per pixel), with more bytes
// per pixel when IQ tiles are kept. For example, 2 GB with 1000 x 1000 tiles at 4 bytes per pixel
// gives 500. The cast truncates, and the floor of 1 makes a tiny or zero budget still run one tile
// column per pass.
uint64_t Tiler0::tilesPerPassFor(double budgetGb, int64_t height, int64_t width, bool enableIQ) {
  const double bytesPerPixel = enableIQ ? kPowerAndIqBytesPerPixel : kPowerBytesPerPixel;
  const double tiles =
      budgetGb * 1e9 / (static_cast<double>(height) * bytesPerPixel * static_cast<double>(width));
  return static_cast<uint64_t>(std::max(1.0, tiles));
}

std::string Tiler0::rawFilePath(const std::string& guppiDir, const std::string& name) {
  // The name comes from the collection metadata, which a checkpoint or a cloud item may carry:
  // it must not reach outside the raw-data directory.
  if (!is_guppi_file_name(name)) {
    throw std::runtime_error(fmt::format("Raw file name {:?} is not a GUPPI file name", name));
  }
  return (std::filesystem::path(guppiDir) / name).string();
}

// --- Process ---

std::vector<std::vector<std::string>> Tiler0::groupFiles() {
  // Groups, layouts and identities are parallel vectors indexed by group. They are filled as the
  // files are read in metadata order, and the layouts and identities are stored in the members
  // only after every file has passed.
  std::vector<std::vector<std::string>> groups;
  std::vector<GroupLayout> layouts;
  std::vector<std::vector<RawFileIdentity>> identities;
  // Each file's headers as the reader of its group will parse them.
  GuppiJobFiles files(metadata_->swapIQ, metadata_->invChanOrder);
  for (size_t i = 0; i < metadata_->iqFiles.size(); ++i) {
    // A stop while grouping returns no groups, which process() takes as "nothing done".
    if (stop_requested()) {
      logger_->info("Stop requested");
      return {};
    }
    const std::string path = rawFilePath(guppiDir_, metadata_->iqFiles[i].filename);
    // The identity the run holds the file to, from here on.
    const RawFileIdentity identity = raw_file_identity(path);
    // A file whose MD5 was already checked must still be the same bytes before it is opened and
    // grouped.
    requireCheckedBytes(i, path, identity);
    bool starts_group = false;
    const auto reader = files.open(path, starts_group, &identity);
    if (!reader)
      throw std::runtime_error(fmt::format("Failed to read the first header of {}", path));
    const auto block = reader->get_block_ptr();
    const GuppiHeader& h = block->header;
    // starts_group comes from GuppiJobFiles::open. A group's first file sets its layout, and each
    // later file is compared to that layout without OBSFREQ (false); checkBlockLayout compares
    // every block, OBSFREQ included.
    if (starts_group) {
      // A new group: its own channels, but two polarisations and the collection's sample rate.
      if (h.NPOL != 2) throw std::runtime_error(fmt::format("npols != 2! {} ({})", h.NPOL, path));
      if (h.channel_rate != channelRate_) {
        throw std::runtime_error(
            fmt::format("File {} has a sample rate of {} Hz, the collection's first file {} Hz",
                        path, h.channel_rate, channelRate_));
      }
      groups.emplace_back();
      identities.emplace_back();
      layouts.push_back(GroupLayout::of(*block));
    } else if (const std::string d = layouts.back().differences(h, false); !d.empty()) {
      throw std::runtime_error(
          fmt::format("File {} does not have the layout of the first file of its group, {}: {}",
                      path, groups.back().front(), d));
    }
    groups.back().push_back(path);
    identities.back().push_back(identity);
    files.finish(*reader);
  }
  // Stored only now, so a stop or a throw above leaves the members as they were.
  groupLayouts_ = std::move(layouts);
  groupIdentities_ = std::move(identities);
  return groups;
}

void Tiler0::requireCheckedBytes(size_t file, const std::string& path,
                                 const RawFileIdentity& found) const {
  // A file with no recorded check is accepted here. One whose identity matches the checked one
  // needs no rereading, and any other has its MD5 compared again, which throws on a difference.
  const auto checked = checkedFiles_.find(metadata_->iqFiles[file].filename);
  if (checked == checkedFiles_.end() || checked->second == found) return;
  logger_->info("Raw file {} is not the file whose MD5 was checked ({}): comparing its MD5 again",
                path, identity_differences(checked->second, found));
  require_same_raw_bytes(path, checked->second, found, metadata_->iqFiles[file].md5Sum,
                         "since its MD5 was checked");
}

void Tiler0::process(StageProgress* progress) {
  // May be null: every use below checks it first.
  progress_ = progress;
  const auto groups = groupFiles();
  if (groups.empty()) return;  // stopped while grouping: nothing was touched, nothing is done

  tileWriter_ = std::make_shared<Tile0Writer>(outputDir_, basename_, -1.0, 2.0);
  if (enableIQ_) iqWriter_ = std::make_shared<IQTileWriter>(outputDir_, basename_);
  // A zero limit leaves both writers as they were constructed.
  if (maxDataFileBytes_ != 0) {
    tileWriter_->setMaxDataFileBytes(maxDataFileBytes_);
    if (iqWriter_) iqWriter_->setMaxDataFileBytes(maxDataFileBytes_);
  }

  // The loader can also set reader_ to the group and block a checkpoint names; the loop below
  // keeps that reader for the first group it resumes.
  try {
    pending_ = loadLevel0Checkpoint(metadata_, groups, groupIdentities_, reader_, tileWriter_,
                                    iqWriter_, logger_, [this] { return stop_requested(); });
  } catch (const Level0LoadStopped&) {
    // Stopped while the raw files were read for their MD5: nothing was touched, nothing is done.
    logger_->info("Stop requested");
    return;
  }
  filesBefore_ = 0;
  uint64_t startGroup = 0;
  // A resumed run continues its progress from the saved value rather than from zero.
  if (pending_ && progress_) progress_->progress.store(pending_->progress);
  if (pending_) {
    startGroup = pending_->groupIndex;
    // A checkpoint saved after a whole group skips to the next group and is spent. Any other
    // checkpoint stays in pending_ for processGroup and runPass.
    if (pending_->groupComplete) {
      startGroup += 1;
      pending_.reset();
    }
  }
  // filesBefore_ counts the files of the skipped groups, so the file numbers given to setFes keep
  // counting across the collection.
  for (uint64_t g = 0; g < startGroup && g < groups.size(); ++g) {
    filesBefore_ += static_cast<int64_t>(groups[g].size());
  }

  for (uint64_t g = startGroup; g < groups.size(); ++g) {
    if (stop_requested()) {
      logger_->info("Stop requested");
      break;
    }
    // With a checkpoint pending, the reader the loader positioned is kept rather than replaced.
    if (!pending_) {
      reader_ =
          std::make_shared<GuppiReader>(groups[g], metadata_->swapIQ, metadata_->invChanOrder);
      reader_->pin_identities(groupIdentities_[g]);
    }
    // With no read-ahead place, readerPlace() asks the reader itself.
    readPlace_.reset();
    block_ = reader_->get_block_ptr();
    // A failed first advance is fatal only when it left no channel count in the header.
    if (!reader_->advance_block(false, 0, 0, nullptr) && block_->header.OBSNCHAN == 0) {
      throw std::runtime_error(
          fmt::format("Failed to read the first header of {}", groups[g].front()));
    }
    groupIndex_ = g;
    layout_ = groupLayouts_[g];
    processGroup(g);
    filesBefore_ += static_cast<int64_t>(groups[g].size());
  }

  // Everything is written; a close that fails may still report lost data.
  tileWriter_->close();
  if (iqWriter_) iqWriter_->close();
  if (stop_requested()) {
    // A stop leaves the index as the last checkpoint (or nothing) left it; the next run checks it.
    logger_->info("Stop requested: stage 1 ends without the final index check");
    return;
  }
  const std::string tdm = tdm_path(outputDir_, basename_, true);
  // value_or gives an empty digest when the file cannot be hashed, so the comparison below fails
  // and throws.
  const std::string digest = crypto::blake3_file_hex(tdm).value_or("");
  if (digest != metadata_->tdmHash) {
    logger_->error("tdm hash mismatch: {} != {}", digest, metadata_->tdmHash);
    throw std::runtime_error("tdm hash mismatch");
  }
}

// --- Groups and passes ---

void Tiler0::processGroup(uint64_t groupIndex) {
  // The group's band runs from the lowest channel centre minus half the channel rate to the
  // highest plus half. Centres of 1400 and 1403 MHz at 3e6 Hz give 1398.5e6 to 1404.5e6 Hz.
  readPlace_.reset();
  reader_->rewind();
  const double f0 = layout_.channel_frequency(0);
  const double fN = layout_.channel_frequency(layout_.nchan - 1);
  groupLowHz_ = std::min(f0, fN) * 1e6 - channelRate_ * 0.5;
  groupHighHz_ = std::max(f0, fN) * 1e6 + channelRate_ * 0.5;
  // The tile column holding the group's lower edge: 1398.5e6 Hz with gridHz 1e6 gives column 1398
  // (the cast truncates).
  firstActiveFreqInd_ = static_cast<int64_t>(groupLowHz_ / gridHz_);
  logger_->debug("First active tile({}) = {} MHz", firstActiveFreqInd_,
                 static_cast<double>(firstActiveFreqInd_) * gridHz_ * 1e-6);

  groupDropped_ = 0;
  bool stopped = stop_requested();
  if (stopped) logger_->info("Stop requested");
  // Each turn runs one pass of passTiles_ columns. The loop ends when no channel meets the pass
  // range, on a stop, or when runPass reports a stop.
  while (!stopped) {
    // Every pass is as wide as today's budget allows, except the one a checkpoint interrupted:
    // its tiles are partly on disk, so it is finished with the width it was saved with whatever
    // the free memory now (a narrower one would write columns a later pass writes again).
    passTiles_ = tilesPerPass_;
    // pending_ is spent either here (pass-level checkpoint) or in runPass (intra-pass checkpoint),
    // so only the group's first pass can see it.
    if (pending_) {
      logger_->info("Found checkpoint");
      firstActiveFreqInd_ = pending_->firstActiveFreqInd;
      if (pending_->passComplete) {
        logger_->debug("pass-level checkpoint, advance firstActiveFreqInd");
        // A finished pass was saved: continue with the columns after it.
        firstActiveFreqInd_ += static_cast<int64_t>(pending_->tilesPerPass);
        logger_->debug("Pass-level checkpoint. Can delete it now");
        pending_.reset();
      } else {
        passTiles_ = pending_->tilesPerPass;
      }
    }
    // The pass covers columns [firstActiveFreqInd_, + passTiles_): column 1398 with 500 tiles at
    // 1e6 Hz gives 1398 to 1898 MHz.
    const double passLow = static_cast<double>(firstActiveFreqInd_) * gridHz_;
    const double passHigh =
        static_cast<double>(firstActiveFreqInd_ + static_cast<int64_t>(passTiles_)) * gridHz_;
    logger_->debug("Using tiles [{}, {}) --> {}-{} MHz", firstActiveFreqInd_,
                   firstActiveFreqInd_ + static_cast<int64_t>(passTiles_), passLow * 1e-6,
                   passHigh * 1e-6);
    int64_t c0 = 0;
    // c0 is set only when at least one channel meets the range.
    const uint64_t n = activeChannels(passLow, passHigh, c0);
    if (n == 0) {
      logger_->info("Unable to find channel containing frequency range of interest. We're done!");
      break;
    }
    const double fa = layout_.channel_frequency(c0);
    const double fb = layout_.channel_frequency(c0 + static_cast<int64_t>(n) - 1);
    // The active range is taken from the chosen channels' edges, not from the pass range;
    // ascending records whether the channel index runs up in frequency.
    const double activeLow = std::min(fa, fb) * 1e6 - channelRate_ / 2.0;
    const double activeHigh = std::max(fa, fb) * 1e6 + channelRate_ / 2.0;
    const bool ascending = fb > fa;
    logger_->debug("Channels occupy {}-{} MHz. They are {} in frequency", activeLow * 1e-6,
                   activeHigh * 1e-6, ascending ? "ascending" : "descending");
    logger_->debug("Current frequency range: {}-{} MHz vs {}-{} MHz. {}%% of {} MHz",
                   passLow * 1e-6, passHigh * 1e-6, activeLow * 1e-6, activeHigh * 1e-6,
                   (passHigh - passLow) * 100.0 / (activeHigh - activeLow),
                   (activeHigh - activeLow) * 1e-6);

    // In plan-only mode the passes are only logged: the columns still advance, but no data are
    // read and no checkpoint is saved.
    if (!planOnly_) {
      if (!runPass(c0, n, passLow, passHigh, activeLow, ascending)) {
        stopped = true;
        break;
      }
      hook_points::hit("stage1.pass_ended");
    }
    firstActiveFreqInd_ += static_cast<int64_t>(passTiles_);
    if (stop_requested()) {
      logger_->info("Stop requested");
      stopped = true;
    }
  }

  // Only a group that ran to its end gets the group-level checkpoint, and only after its files are
  // checked to be unchanged, since that checkpoint lets a resume skip the group.
  if (!stopped) {
    // A file written to during the group's last pass is found here, before the checkpoint that
    // would let a resume pass over the group.
    checkGroupFilesUnchanged(groupIndex);
    saveCheckpoint({
        .groupComplete = true,
        .groupIndex = groupIndex,
        .passComplete = true,
        .progress = progress_ ? progress_->progress.load() : 0.0,
    });
  }
  // groupDropped_ is the largest drop count of any pass (see endPass): every pass rereads the same
  // blocks, so the passes' counts are not added.
  if (groupDropped_ != 0) {
    logger_->warn("Group {} lost {} blocks that start before the end of the data before them",
                  groupIndex, groupDropped_);
    droppedBlocks_ += groupDropped_;
  }
  logger_->info("Done");
  // A stopped group is not done.
  if (progress_ && !stopped) progress_->done = 1;
}

// A channel [f - rate/2, f + rate/2] is used when it meets [passLow, passHigh], edges included.
// first is the lowest index that meets it, and the caller treats the n channels that meet it as c0
// .. c0 + n - 1.
uint64_t Tiler0::activeChannels(double passLow, double passHigh, int64_t& first) const {
  uint64_t count = 0;
  for (int64_t i = 0; i < layout_.nchan; ++i) {
    const double f = layout_.channel_frequency(i) * 1e6;
    const double low = f - channelRate_ * 0.5;
    const double high = f + channelRate_ * 0.5;
    logger_->trace("Channel {} frequency: {} - {} MHz", i, low * 1e-6, high * 1e-6);
    if (passLow > high || low > passHigh) continue;
    if (count == 0) first = i;
    ++count;
    logger_->trace("Using channel {}: frequency {}-{} MHz", i, low * 1e-6, high * 1e-6);
  }
  logger_->info("active channels: [{}, {})", first, first + static_cast<int64_t>(count));
  return count;
}

bool Tiler0::runPass(int64_t c0, uint64_t n, double passLow, double passHigh, double activeLow,
                     bool ascending) {
  // The first header is read only to build the pass; the second rewind lets the read-ahead start
  // from the first block again.
  readPlace_.reset();
  reader_->rewind();
  if (!reader_->advance_block(false, 0, 0, nullptr)) {
    throw std::runtime_error("Failed to read first header!");
  }
  block_ = reader_->get_block_ptr();
  checkBlockLayout();
  const GuppiHeader first = block_->header;
  reader_->rewind();

  const int64_t nchan = static_cast<int64_t>(n);
  // dataWidthHz is the part of the pass range that the group's band covers, and each row adds
  // dataWidthHz x rowPeriod_ to the progress. A range of 1398-1898 MHz against a band of
  // 1398.5-1404.5 MHz gives 6e6 Hz.
  pass_ = Pass{
      .lowHz = activeLow,
      .channelCount = n,
      .dataWidthHz =
          std::max(0.0, std::min(passHigh, groupHighHz_) - std::max(passLow, groupLowHz_)),
      .g2s = std::make_shared<GuppiToSpectrum>(
          static_cast<int64_t>(nfft_), static_cast<int64_t>(overlap_), nchan,
          static_cast<int64_t>(batchRows_), ascending, rowPeriod_, activeLow,
          static_cast<double>(n) * channelRate_, logger_,
          SpectrumOptions{.keepIq = enableIQ_, .memory = spectrumMemory_}),
      .plane = std::make_shared<Plane>(tileWriter_, gridSec_, gridHz_, tileHeight_, tileWidth_),
      .expectedTime = first.start_time,
  };
  // The tiles left by the previous pass are reused; endPass takes them back.
  pass_.plane->adoptPool(std::move(tilePool_));
  pass_.plane->setActiveRange(firstActiveFreqInd_, passTiles_);
  // The end of the data is estimated from the file sizes, so no file has to be read to its end.
  const PrecTime dataEnd = estimatedDataEnd(first);
  pass_.plane->setDataSpan(first.start_time, dataEnd);
  if (enableIQ_) {
    pass_.iqPlane = std::make_shared<IQPlane>(iqWriter_, gridSec_, gridHz_, tileHeight_, tileWidth_,
                                              static_cast<int64_t>(nfft_), ascending);
    const double range[2] = {passLow, passHigh};
    pass_.iqPlane->adoptPool(std::move(iqTilePool_));
    pass_.iqPlane->setActiveChannels(first.start_time, c0, n, channelRate_, activeLow, range);
    pass_.iqPlane->setDataSpan(first.start_time, dataEnd);
    pass_.iqPlane->setFes(filesBefore_);
  }

  pass_.g2s->header = first;
  pass_.g2s->sampleShift = 0;
  pass_.g2s->batch_file_index = 0;
  // The tile row of the batch start: 125 s with gridSec 10 s gives row 12.
  pass_.timeIndex = static_cast<int64_t>((pass_.g2s->StartTime() / gridSec_).to_double());
  pass_.plane->setTimeIndex(pass_.timeIndex);
  if (pass_.iqPlane) pass_.iqPlane->setTimeIndexFrom(pass_.g2s->StartTime());

  // The replay rereads the pass from its start. Tiles are not written again and progress is not
  // added until saveIntraPassCheckpoint meets the saved point.
  if (pending_) {
    // Intra-pass checkpoint: replay the pass up to it (the loader put the reader on the saved
    // block; the replay reads the pass again from its start).
    logger_->info("Intra-pass checkpoint. Skip ahead");
    pass_.replayTarget = pending_;
    pending_.reset();
  }

  // One spare block is kept across passes; the read-ahead takes it and endPass gets it back.
  if (!spareBlock_) spareBlock_ = std::make_shared<GuppiBlock>(layout_.freqSign < 0.0f);
  pass_.readAhead = std::make_unique<GuppiReadAhead>(reader_, std::move(spareBlock_), c0, nchan);
  readPlace_ = pass_.readAhead->place();

  while (!stop_requested()) {
    if (limitNumFFTs_ != 0 && pass_.rows >= limitNumFFTs_) {
      logger_->info("Limiting number of FFTs to {}", limitNumFFTs_);
      break;
    }
    // Each block is read from its first sample.
    pass_.sampleIndex = 0;
    const bool read = pass_.readAhead->next();
    readPlace_ = pass_.readAhead->place();
    if (!read) {
      logger_->debug("Completed reading input");
      break;
    }
    block_ = pass_.readAhead->block();
    checkBlockLayout();
    if (pass_.iqPlane) pass_.iqPlane->setFes(filesBefore_ + readPlace_->fileIndex);
    hook_points::hit(pass_.replaying() ? "stage1.replay_block" : "stage1.block");

    // A block that does not start where the previous block ended goes through handleTimeGap; only
    // a block that starts too early is dropped.
    if (block_->header.sample_time(pass_.sampleIndex) != pass_.expectedTime) {
      const bool dropped = handleTimeGap();
      logger_->debug("Handled time gap. g2s->StartTime = {}", pass_.g2s->StartTime().to_string());
      if (dropped) continue;
    } else {
      logger_->debug("WITHIN: block start at {}, timeStamp = {}",
                     block_->header.start_time.to_string(), pass_.expectedTime.to_string());
    }

    pass_.g2s->splitBlock(block_);
    pass_.g2s->batch_file_index = readPlace_->fileIndex;
    traceBlock();
    const int64_t samples = block_->header.samples_per_block;
    bool limited = false;
    // A row is computed while the block still holds the samples it needs. rows is clipped to the
    // end of the batch, so only the last row of a call can complete it.
    while (pass_.sampleIndex + pass_.g2s->fftSampNeeded <= samples) {
      // The rows of the block up to the end of the batch (and the FFT limit) in one go.
      int64_t rows = std::min(pass_.g2s->rowsAvailable(pass_.sampleIndex),
                              pass_.g2s->batch_rows - pass_.g2s->currentRow);
      if (limitNumFFTs_ != 0) {
        rows = std::min(rows, static_cast<int64_t>(limitNumFFTs_ - pass_.rows));
      }
      computeFftRows(rows);
      if (limitNumFFTs_ != 0 && pass_.rows >= limitNumFFTs_) {
        logger_->info("Limiting number of FFTs to {}", limitNumFFTs_);
        limited = true;
        break;
      }
    }
    // Samples left at the end of the block start the next row, capped at what the row can still
    // take. For example, 192 samples left with nfft 1024 and nothing gathered adds all 192.
    const int64_t r = samples - pass_.sampleIndex;
    if (r != 0 && !limited) {
      logger_->trace("Handle {} unprocessed samples", r);
      const int64_t take = std::min(r, static_cast<int64_t>(nfft_) - pass_.g2s->fftSamp);
      pass_.g2s->addSamples(pass_.sampleIndex, take);
    }
    // The sample after the block's last one, where the next block must start.
    pass_.expectedTime = block_->header.sample_time(samples);
  }

  // After a stop, the tiles of the current row stay unsaved and the last checkpoint stands for a
  // resume.
  if (stop_requested()) {
    logger_->info("Stop requested");
    endPass();
    return false;
  }
  if (pass_.g2s->currentRow > 0) addPartialBatch();
  // The end of the data was reached without meeting the checkpoint, so the replay cannot have
  // matched the saved run.
  if (pass_.replaying()) {
    throw std::runtime_error(
        fmt::format("Checkpoint of tile row {} was not reached while replaying the pass of tile {}",
                    pass_.replayTarget->timeIndex, firstActiveFreqInd_));
  }
  // The IQ tiles are saved before the power tiles and their checkpoint, so a pass-complete
  // checkpoint is written only after both planes are on disk. No pass checkpoint is written when
  // the power plane holds nothing unsaved.
  if (pass_.iqPlane && pass_.iqPlane->hasUnsavedData()) {
    logger_->debug("Save last iq tiles to disk");
    pass_.iqPlane->saveFilledTiles();
    pass_.iqPlane->releaseTiles();
  }
  if (pass_.plane->hasUnsavedData()) {
    logger_->debug("Save last tiles to disk");
    pass_.plane->saveTiles();
    updatePowerBounds();
    hook_points::hit("stage1.tiles_saved");
    saveCheckpoint({
        .groupIndex = groupIndex_,
        .firstActiveFreqInd = firstActiveFreqInd_,
        .tilesPerPass = passTiles_,
        .passComplete = true,
        .timeIndex = pass_.timeIndex,
        .progress = progress_ ? progress_->progress.load() : 0.0,
    });
    pass_.plane->releaseTiles();
  }
  endPass();
  return true;
}

// A block takes its header bytes plus BLOCSIZE, and each file holds size / block_bytes whole
// blocks. With 1,000,000-byte blocks, a 10,500,000-byte file counts 10. The FFT limit caps the
// samples at limit x step + overlap: 1000 rows, step 768 and overlap 256 give 768256.
PrecTime Tiler0::estimatedDataEnd(const GuppiHeader& first) const {
  const int64_t block_bytes = first.data_start - first.header_start + first.BLOCSIZE;
  int64_t blocks = 0;
  for (const int64_t size : reader_->file_sizes()) {
    if (size > 0 && block_bytes > 0) blocks += size / block_bytes;
  }
  int64_t samples = blocks * first.samples_per_block;
  if (limitNumFFTs_ != 0) {
    samples = std::min(samples, static_cast<int64_t>(limitNumFFTs_ * fftStep_ + overlap_));
  }
  return first.sample_time(samples);
}

// Every block of a pass must match its group's layout, OBSFREQ included.
void Tiler0::checkBlockLayout() const {
  const std::string d = layout_.differences(block_->header, true);
  if (d.empty()) return;
  const GuppiReaderPlace here = readerPlace();
  throw std::runtime_error(fmt::format("Block {} of file {} does not have its group's layout: {}",
                                       here.blockIndex, here.fileName, d));
}

// --- Group layout ---

Tiler0::GroupLayout Tiler0::GroupLayout::of(const GuppiBlock& block) {
  // channelRate and freqSign are recorded, but differences() compares neither.
  const GuppiHeader& h = block.header;
  return GroupLayout{.obsfreq = h.OBSFREQ,
                     .chanBw = h.CHAN_BW,
                     .nchan = h.OBSNCHAN,
                     .npol = h.NPOL,
                     .nbits = h.NBITS,
                     .freqSign = block.freq_sign,
                     .channelRate = h.channel_rate};
}

double Tiler0::GroupLayout::channel_frequency(int64_t i) const {
  return band_channel_frequency(obsfreq, chanBw, nchan, freqSign, i);
}

// Returns an empty string when the header matches, otherwise each difference, separated by commas.
std::string Tiler0::GroupLayout::differences(const GuppiHeader& h, bool withObsfreq) const {
  std::string d;
  const auto add = [&d](const std::string& what) { d += (d.empty() ? "" : ", ") + what; };
  if (withObsfreq && h.OBSFREQ != obsfreq) {
    add(fmt::format("OBSFREQ {} MHz instead of {}", h.OBSFREQ, obsfreq));
  }
  if (h.OBSNCHAN != nchan) add(fmt::format("OBSNCHAN {} instead of {}", h.OBSNCHAN, nchan));
  if (h.CHAN_BW != chanBw) add(fmt::format("CHAN_BW {} MHz instead of {}", h.CHAN_BW, chanBw));
  if (h.NPOL != npol) add(fmt::format("NPOL {} instead of {}", h.NPOL, npol));
  if (h.NBITS != nbits) add(fmt::format("NBITS {} instead of {}", h.NBITS, nbits));
  return d;
}

// --- Rows and batches ---

bool Tiler0::handleTimeGap() {
  // Returns true only when the block is dropped. The gap is rounded to whole samples: 1 ms at 3e6
  // Hz gives 3000.
  const PrecTime blockStart = block_->header.start_time;
  const PrecTime gap = blockStart - pass_.expectedTime;
  const int64_t gapSamples = static_cast<int64_t>(std::llround(gap.to_double() * channelRate_));
  logger_->debug("Handle time gap: {} vs {} = {} secs = {} samples", blockStart.to_string(),
                 pass_.expectedTime.to_string(), gap.to_double(), gapSamples);
  if (gapSamples < 0) {
    logger_->warn("Negative sample gap: {} samples. Dropping block", gapSamples);
    ++pass_.dropped;
    return true;
  }
  const int64_t step = static_cast<int64_t>(fftStep_);
  // The gap is shorter than what the current row still needs, so it is zero-filled and the batch
  // goes on.
  if (gapSamples < pass_.g2s->fftSampNeeded) {
    // The missing samples fit into the row being gathered: zeros take their place.
    logger_->warn("Adding {} zeros to rawSplitBlock", gapSamples);
    pass_.g2s->addZeros(gapSamples);
    pass_.expectedTime = blockStart;
    return false;
  }

  // Positions below count samples from the expected time (the first missing sample); the new
  // block starts at gapSamples. Rows start on the lattice rowStart + k * step.
  int64_t rowStart = -pass_.g2s->fftSamp;
  if (pass_.g2s->fftSamp > 0) {
    // The row holding samples from before the gap is completed with zeros.
    logger_->warn("sample gap big enough to fill current FFT row");
    // fftSampNeeded zeros finish that row; the next row starts one step later.
    pass_.g2s->addZeros(pass_.g2s->fftSampNeeded);
    computeFftRow();
    rowStart += step;
  }
  // pendingEnd is where the samples already gathered for the next row end.
  const int64_t pendingEnd = rowStart + pass_.g2s->fftSamp;
  if (gapSamples - pendingEnd < pass_.g2s->fftSampNeeded) {
    // The next row reaches the new block: zeros up to it, and the batch goes on.
    pass_.g2s->addZeros(gapSamples - pendingEnd);
    pass_.expectedTime = blockStart;
    return false;
  }

  // Rows that would hold nothing but zeros are skipped: the batch so far is handed over and the
  // next one starts at the last lattice sample before the block, zero-padded up to the block.
  const int64_t skipped = (gapSamples - rowStart) / step;
  const int64_t latticeStart = rowStart + skipped * step;
  logger_->warn("row gap: {} rows. fftSampNeeded = {}", skipped, pass_.g2s->fftSampNeeded);
  // The batch so far is placed (addPartialBatch resets the spectrum), or the empty one is reset.
  if (pass_.g2s->currentRow != 0) {
    logger_->warn("currentRow != 0, so we need to complete the current batch");
    addPartialBatch();
  } else {
    pass_.g2s->reset();
  }
  pass_.g2s->addZeros(gapSamples - latticeStart);
  // The new batch is dated from the new block's header; a negative shift means it starts before
  // the block's first sample.
  pass_.g2s->header = block_->header;
  pass_.g2s->sampleShift = -(gapSamples - latticeStart);
  pass_.g2s->batch_file_index = readerPlace().fileIndex;
  pass_.expectedTime = blockStart;

  const PrecTime start = pass_.g2s->StartTime();
  if (pass_.iqPlane) moveIqPlaneTo(start);
  const int64_t newTimeIndex = static_cast<int64_t>((start / gridSec_).to_double());
  // The new start lies in a later power tile row. The old row's tiles are saved (unless replaying)
  // before the checkpoint that names the new row, then released.
  if (pass_.timeIndex < newTimeIndex) {
    logger_->warn("currentTimeIndex < newTimeIndex: {} < {}", pass_.timeIndex, newTimeIndex);
    if (pass_.plane->hasUnsavedData() && !pass_.replaying()) {
      pass_.plane->saveTiles();
      updatePowerBounds();
      hook_points::hit("stage1.tiles_saved");
    }
    pass_.timeIndex = newTimeIndex;
    saveIntraPassCheckpoint();
    pass_.plane->releaseTiles();
    pass_.plane->setTimeIndex(pass_.timeIndex);
  }
  return false;
}

void Tiler0::computeFftRow() { computeFftRows(1); }

// Every row adds progress. The batch is placed before the last row's progress, so a checkpoint
// saved while placing it records the progress without that row.
void Tiler0::computeFftRows(int64_t count) {
  logger_->trace("FFTs for samps {}", pass_.sampleIndex);
  logger_->trace("    row {}, time = {}", pass_.g2s->currentRow, pass_.expectedTime.to_string());
  bool batchFull = false;
  pass_.g2s->computeRows(pass_.sampleIndex, count, batchFull);
  // Row by row as before: only the last row can complete the batch.
  for (int64_t r = 0; r + 1 < count; ++r) {
    pass_.rows += 1;
    addProgress(pass_.dataWidthHz * rowPeriod_);
  }
  if (batchFull) addCompleteBatch();
  pass_.rows += 1;
  addProgress(pass_.dataWidthHz * rowPeriod_);
}

void Tiler0::addCompleteBatch() {
  logger_->debug("Adding complete batch of spectrum to tiles at time {}",
                 pass_.g2s->StartTime().to_string());
  // kNextTimeRow means the batch reaches into a later tile row: the filled tiles are saved and the
  // batch is placed again in the next row. Any result other than 0 after that throws.
  int r = pass_.plane->addSpectrum(pass_.g2s, batchRows_, 0.0);
  if (r == kNextTimeRow) {
    logger_->debug("tf.addCompleteBatch: saveFilledTiles");
    r = saveFilledTiles(batchRows_);
  }
  if (r != 0)
    throw std::runtime_error(fmt::format("tf.addSpectrum: unexpected return value {}", r));
  if (pass_.iqPlane) {
    logger_->debug("Adding complete batch of iq to tiles at time {}",
                   pass_.g2s->StartTime().to_string());
    addIqRows(batchRows_, "iq.addSpectrum: unexpected return value {}");
  }
  // The next batch's shift is the current sampleIndex less overlap_: 4096 with overlap 256 gives
  // 3840.
  pass_.g2s->sampleShift = pass_.sampleIndex - static_cast<int64_t>(overlap_);
}

void Tiler0::addPartialBatch() {
  // A partial batch holds currentRow rows, fewer than batchRows_.
  const uint64_t rows = static_cast<uint64_t>(pass_.g2s->currentRow);
  logger_->debug("adding partial batch at time {} with only {} of {} rows",
                 pass_.g2s->StartTime().to_string(), rows, batchRows_);
  int r = pass_.plane->addSpectrum(pass_.g2s, rows, 0.0);
  if (r == kNextTimeRow) {
    logger_->debug("tf.addPartialBatch: saveFilledTiles");
    // Only the rows of this batch: the others still hold an earlier batch's rows.
    r = saveFilledTiles(rows);
  }
  if (r != 0) {
    throw std::runtime_error(
        fmt::format("tf.addSpectrum final pass: unexpected return value: {}", r));
  }
  if (pass_.iqPlane) addIqRows(rows, "iq.addSpectrum final pass: unexpected return value: {}");
  // The spectrum is reset, so the next batch starts empty.
  pass_.g2s->reset();
}

// The IQ plane changes rows on its own: save (unless replaying), release, move on, place again. No
// checkpoint is written here. `what` is a runtime format string with one field for the result.
void Tiler0::addIqRows(uint64_t rows, const char* what) {
  int r = pass_.iqPlane->addSpectrum(pass_.g2s, rows, 0.0);
  if (r == kNextTimeRow) {
    logger_->debug("iq: saveFilledTiles");
    if (!pass_.replaying()) pass_.iqPlane->saveFilledTiles();
    pass_.iqPlane->releaseTiles();
    pass_.iqPlane->nextTimeRow();
    r = pass_.iqPlane->addSpectrum(pass_.g2s, rows, 0.0);
  }
  if (r != 0) throw std::runtime_error(fmt::format(fmt::runtime(what), r));
}

// During a replay the tiles are already on disk, so nothing is written, but the row still
// advances. The checkpoint call then tests whether the replay has reached its target. Returns the
// result of placing the rows again in the new row.
int Tiler0::saveFilledTiles(uint64_t rows) {
  logger_->debug("save tiles to disk for time {} = index {}", pass_.g2s->StartTime().to_string(),
                 pass_.timeIndex);
  if (pass_.plane->hasUnsavedData() && !pass_.replaying()) {
    pass_.plane->saveTiles();
    updatePowerBounds();
    hook_points::hit("stage1.tiles_saved");
  }
  pass_.timeIndex += 1;
  saveIntraPassCheckpoint();
  pass_.plane->releaseTiles();
  pass_.plane->setTimeIndex(pass_.timeIndex);
  return pass_.plane->addSpectrum(pass_.g2s, rows, 0.0);
}

// setTimeIndexFrom decides the IQ row from the new start; only a change of row saves and releases
// the IQ tiles.
void Tiler0::moveIqPlaneTo(const PrecTime& start) {
  const int64_t before = pass_.iqPlane->timeIndex();
  pass_.iqPlane->setTimeIndexFrom(start);
  if (pass_.iqPlane->timeIndex() == before) return;  // the row goes on after the gap
  // The tiles of the old row keep their own row index: saved, none lost and none written twice.
  if (pass_.iqPlane->hasUnsavedData() && !pass_.replaying()) pass_.iqPlane->saveFilledTiles();
  pass_.iqPlane->releaseTiles();
}

// The metadata bounds only widen: each save can lower power_min or raise power_max, never the
// reverse.
void Tiler0::updatePowerBounds() {
  const auto [low, high] = pass_.plane->getMinMax();
  auto& b = metadata_->bounds;
  b.power_min = std::min(b.power_min, low);
  b.power_max = std::max(b.power_max, high);
}

void Tiler0::traceBlock() {
  // Returns before the lines below when tracing is off, so their strings are not built.
  if (!logger_->should_log(spdlog::level::trace)) return;
  logger_->trace("Expected Current Time: {}", pass_.expectedTime.to_string());
  const GuppiReaderPlace here = readerPlace();
  logger_->trace("    Successfully read block {}", here.blockIndex);
  logger_->trace("    samples/chan/pol: {}", block_->header.samples_per_block);
  logger_->trace("    File pos: {}", here.filePosition);
  logger_->trace("    FFT batch row ({} total): {}", batchRows_, pass_.g2s->currentRow);
  logger_->trace("    Samples needed for this FFT row: {}", pass_.g2s->fftSampNeeded);
  logger_->trace("    Start time for this FFT batch: {}", pass_.g2s->StartTime().to_string());
}

void Tiler0::checkGroupFilesUnchanged(uint64_t groupIndex) const {
  // The reader's file names line up with the identities pinned when the group was formed; any file
  // that changed since then throws.
  const std::vector<std::string>& files = reader_->filenames();
  for (size_t i = 0; i < files.size(); ++i) {
    require_same_raw_file(files[i], groupIdentities_[groupIndex][i], raw_file_identity(files[i]),
                          "while stage 1 was using it");
  }
}

// --- Checkpoints ---

void Tiler0::saveCheckpoint(const Level0CheckpointInfo& info) {
  // The save hits "stage1.tdc_written" between the collection file and the checkpoint.
  saveLevel0Checkpoint(metadata_, readerPlace(), groupIdentities_, tileWriter_, iqWriter_,
                       powerScratch_, iqScratch_, batchRows_, info, logger_);
  // Counted only after the save returned.
  if (progress_) progress_->checkpoints.fetch_add(1);
  hook_points::hit("stage1.checkpoint_saved");
}

void Tiler0::saveIntraPassCheckpoint() {
  const Level0CheckpointInfo here{
      .groupIndex = groupIndex_,
      .firstActiveFreqInd = firstActiveFreqInd_,
      .tilesPerPass = passTiles_,
      .timeIndex = pass_.timeIndex,
      .progress = progress_ ? progress_->progress.load() : 0.0,
      .sampleIndex = pass_.sampleIndex,
      .batchFileIndex = pass_.g2s->batch_file_index,
      .batchBlockIndex = pass_.g2s->header.block_index,
      .batchSampleShift = pass_.g2s->sampleShift,
      .activeLowHz = pass_.lowHz,
      .activeChannelCount = pass_.channelCount,
      .readerFileIndex = static_cast<uint64_t>(readerPlace().fileIndex),
      .readerBlockIndex = static_cast<uint64_t>(readerPlace().blockIndex),
  };
  // Outside a replay every tile row change saves a checkpoint.
  if (!pass_.replaying()) {
    saveCheckpoint(here);
    return;
  }
  const Level0CheckpointInfo& target = *pass_.replayTarget;
  // During a replay, rows before the target pass silently. The first row at or past it must match
  // the saved place exactly, or the run throws.
  if (here.timeIndex < target.timeIndex) return;  // not there yet
  if (!same_resume_point(here, target)) {
    throw std::runtime_error(fmt::format("Replay does not meet the checkpoint: {}, checkpoint {}",
                                         resume_point_text(here), resume_point_text(target)));
  }
  // On a match the saved progress is restored, since addProgress is off during replays. The replay
  // then ends, so later rows save tiles and checkpoints as usual; the existing checkpoint already
  // stands for this row.
  logger_->info("Replay reached the checkpoint at tile row {}", pass_.timeIndex);
  if (progress_) progress_->progress.store(target.progress);
  pass_.replayTarget.reset();
}

GuppiReaderPlace Tiler0::readerPlace() const {
  // The read-ahead's place, which can lag the reader by one block, is preferred; with no
  // read-ahead, the reader is asked directly.
  return readPlace_ ? *readPlace_ : GuppiReaderPlace::of(*reader_);
}

void Tiler0::endPass() {
  // Drops are counted per pass; the group keeps the largest count.
  groupDropped_ = std::max(groupDropped_, pass_.dropped);
  // The reader may stand a block beyond the last one taken: readPlace_ stays until it moves.
  if (pass_.readAhead) spareBlock_ = pass_.readAhead->finish();
  if (pass_.plane) tilePool_ = pass_.plane->takePool();
  if (pass_.iqPlane) iqTilePool_ = pass_.iqPlane->takePool();
  // Resets every pass field, replay target and planes included.
  pass_ = Pass{};
}

void Tiler0::addProgress(double delta) {
  // Rows replayed after a resume were already counted before the checkpoint, so they add nothing.
  if (progress_ && !pass_.replaying()) progress_->add_progress(delta);
}

}  // namespace tolvane
