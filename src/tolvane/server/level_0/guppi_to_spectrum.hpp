#pragma once
// Turns the complex voltages of GUPPI blocks into spectrum rows: for every row it windows `nfft`
// samples of each channel and polarisation with a periodic Hann window, transforms them with an
// unscaled forward DFT, swaps the halves so that frequency rises from left to right, keeps the
// complex spectra of both polarisations (for IQ tiles) and stores Stokes I (the sum of |X|^2 over
// both polarisations) in decibels. Consecutive rows overlap by half their length. Rows collect in
// a batch of `batch_rows` that the stage-1 driver hands to the power and IQ planes.
//
// Layout of one row: `nchan` segments of `nfft` bins, always from low to high frequency: segment
// k is channel k of the block when the channels ascend, channel nchan-1-k otherwise. Bin j stands
// for the offset (j - nfft/2) * channel rate / nfft from the channel's centre.
//
// The engine's large arrays (pending samples, the batch, and per thread the windowed samples and
// DFT outputs) lie in a SpectrumMemory that the stage keeps for its run and lends to each pass's
// engine, so that a new pass touches no fresh memory. Without IQ tiles the batch keeps no complex
// spectra: the power is taken from the DFT outputs of the thread that transformed the row.
//
// Owned and driven by one thread (the job thread's stage-1 driver); no locks. The driver reads and
// writes the public counters and the header as described with each member.
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "tolvane/common/prec_time.hpp"
#include "tolvane/server/level_0/dft_plan_cache.hpp"
#include "tolvane/server/level_0/guppi_block.hpp"
#include "tolvane/server/level_0/guppi_header.hpp"
#include "tolvane/server/level_0/page_memory.hpp"

namespace tolvane {

// The arrays of spectrum engines, kept from engine to engine (grow-only): one engine at a time.
// `slots` holds the transforms' working arrays, one set per thread.
struct SpectrumMemory {
  PageMemory pages;
  PageMemory slots;
};

// What an engine keeps and where: `keepIq` keeps the batch's complex spectra in iqRows (for IQ
// tiles; without it iqRows stay empty); `memory`, when given, holds its arrays (an earlier
// engine's contents are lost), else the engine maps its own.
struct SpectrumOptions {
  bool keepIq = true;
  std::shared_ptr<SpectrumMemory> memory{};
};

class GuppiToSpectrum {
 public:
  // Throws std::runtime_error unless nfft >= 2, nfft is even, overlap == nfft / 2, nchan >= 1,
  // batch_rows >= 1 and a row (nchan * nfft) fits in an int.
  GuppiToSpectrum(int64_t nfft, int64_t overlap, int64_t nchan, int64_t batch_rows, bool ascending,
                  double row_period, double lowest_frequency, double bandwidth,
                  std::shared_ptr<spdlog::logger> logger, const SpectrumOptions& options = {});

  // Takes the next block: copies its header and places the batch in progress relative to the new
  // block (sampleShift). The block must hold `nchan` channels and two polarisations. Its samples
  // are read in place by computeRow and addSamples, so the block must not be refilled before the
  // next splitBlock (a refilled block is detected and refused).
  void splitBlock(const std::shared_ptr<GuppiBlock>& block);
  // Computes one row from the split block starting at sample `pos`, which advances by the samples
  // consumed; `batch_full` tells whether this row completed the batch (currentRow is then 0).
  void computeRow(int64_t& pos, bool& batch_full);
  // Computes `count` consecutive rows at once (as many computeRow calls would, bit for bit), each
  // row of each channel a task for the worker threads: `count` must lie within rowsAvailable(pos)
  // and the rows left in the batch. Throws std::runtime_error otherwise.
  void computeRows(int64_t& pos, int64_t count, bool& batch_full);
  // Rows that the split block holds from sample `pos` on (0 when not even the next one).
  int64_t rowsAvailable(int64_t pos) const;
  // Appends `n` samples from `pos` of the split block to the pending FFT input without computing
  // a row (end of a block).
  void addSamples(int64_t& pos, int64_t n);
  // Appends `n` zero samples to the pending FFT input (a time gap). Throws std::runtime_error when
  // they would not fit into one FFT.
  void addZeros(int64_t n);
  // The next row starts from fresh samples.
  void reset();
  // Time of the first row of the current batch.
  PrecTime StartTime() const;

  // Time samples per channel of the block last split.
  int64_t split_samples() const { return split_samples_; }

  // --- Batch, read by the planes (valid rows: [0, currentRow), or all after a full batch) ---
  cv::Mat specRow;                // batch_rows x row length, CV_32F, Stokes I in dB
  std::array<cv::Mat, 2> iqRows;  // per polarisation, batch_rows x row length, CV_32FC2 (keepIq)
  cv::Mat maskRows;               // batch_rows x row length, CV_8U, all 255

  // --- Position, read and partly set by the driver ---
  int64_t currentRow = 0;        // rows of the batch already computed
  int64_t fftSamp = 0;           // samples already in the FFT input
  int64_t fftSampNeeded = 0;     // samples still needed before the next row
  int64_t batch_file_index = 0;  // reader file index of the block where the batch began
  GuppiHeader header;            // header of the block last split (the driver may set it)
  int64_t sampleShift = 0;       // first row of the batch, in samples from that block's start

  // --- Geometry ---
  double row_period = 0.0;        // s between consecutive rows
  double lowest_frequency = 0.0;  // Hz, lower edge of the band the rows cover
  double bandwidth = 0.0;         // Hz, nchan x channel rate
  int64_t nfft = 0;
  int64_t overlap = 0;
  int64_t fft_step = 0;  // nfft - overlap
  int64_t nchan = 0;
  int64_t batch_rows = 0;
  bool ascending = true;
  int64_t npol = 2;
  std::shared_ptr<spdlog::logger> logger;

 private:
  int64_t row_length() const { return nchan * nfft; }
  // Copies `n` samples of every channel from block sample `pos` to FFT input column `fftSamp`.
  void copy_into_input(int64_t pos, int64_t n);
  // Throws unless the block last split still holds the samples it held then.
  void check_block() const;
  // I and Q bytes of sample `t` of channel `c`, polarisation `p`, of the block last split (the
  // next sample of the channel and polarisation is 4 bytes on).
  const uint8_t* sample(int p, int64_t c, int64_t t) const {
    return scalars_ + ((c * split_samples_ + t) * 2 + p) * 2;
  }

  std::shared_ptr<GuppiBlock> block_;  // the block last split, read in place
  const uint8_t* scalars_ = nullptr;
  const ScalarLevels* levels_ = nullptr;
  int64_t split_samples_ = 0;
  int64_t split_header_start_ = 0;  // where the block's header lay, to detect a refill
  int64_t split_start_sample_ = 0;
  bool keep_iq_ = true;
  std::shared_ptr<SpectrumMemory> memory_;           // holds the arrays below and the batch
  std::array<std::complex<float>*, 2> fft_input_{};  // nchan x nfft per pol, pending samples
  std::vector<float> window_;                        // nfft coefficients
  DFTPlanCache plan_cache_;
  DftPlanParams plan_params_;
  float db_factor_ = 0.0f;  // 10 / ln 10, in single precision
};

}  // namespace tolvane
