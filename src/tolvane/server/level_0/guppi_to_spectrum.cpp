#include "tolvane/server/level_0/guppi_to_spectrum.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

#include "tolvane/common/window_function.hpp"

namespace tolvane {

namespace {

// Added to the power before the logarithm, so that silence gives -100 dB rather than -inf.
constexpr float kPowerFloor = 1e-10f;

// The value of a block's scalar byte: 8-bit samples converted directly, others through the
// block's levels. Both give the same floats for 8-bit samples.
struct EightBitValue {
  float operator()(uint8_t b) const { return static_cast<float>(static_cast<int8_t>(b)); }
};
struct LevelValue {
  const float* levels;
  float operator()(uint8_t b) const { return levels[b]; }
};

}  // namespace

GuppiToSpectrum::GuppiToSpectrum(int64_t nfft_, int64_t overlap_, int64_t nchan_,
                                 int64_t batch_rows_, bool ascending_, double row_period_,
                                 double lowest_frequency_, double bandwidth_,
                                 std::shared_ptr<spdlog::logger> logger_,
                                 const SpectrumOptions& options)
    : row_period(row_period_),
      lowest_frequency(lowest_frequency_),
      bandwidth(bandwidth_),
      nfft(nfft_),
      overlap(overlap_),
      fft_step(nfft_ - overlap_),
      nchan(nchan_),
      batch_rows(batch_rows_),
      ascending(ascending_),
      logger(std::move(logger_)),
      keep_iq_(options.keepIq),
      memory_(options.memory ? options.memory : std::make_shared<SpectrumMemory>()) {
  // An FFT length below 2 would make the row step 0 and the driver's row loop endless.
  if (nfft < 2 || nfft % 2 != 0) {
    throw std::runtime_error(
        fmt::format("GuppiToSpectrum: nfft must be even and at least 2, not {}", nfft));
  }
  if (overlap != nfft / 2) {
    throw std::runtime_error(
        fmt::format("GuppiToSpectrum: overlap must be nfft / 2 = {}, not {}", nfft / 2, overlap));
  }
  if (nchan < 1 || batch_rows < 1 || batch_rows > INT_MAX || nfft > INT_MAX / nchan) {
    throw std::runtime_error(fmt::format(
        "GuppiToSpectrum: {} channels x {} points in batches of {} rows is out of range", nchan,
        nfft, batch_rows));
  }
  if (!logger) logger = spdlog::default_logger();

  // The arrays, one after the other in the lent memory, each on a cache line of its own. Nothing
  // is cleared but the mask: every element of the others is written before it is read (pending
  // samples up to fftSamp, windowed samples and DFT output whole for each transform, batch rows
  // below currentRow, which are all the planes read).
  const int rows = static_cast<int>(batch_rows);
  const int length = static_cast<int>(row_length());
  const size_t count = static_cast<size_t>(row_length());
  const size_t complex_bytes = count * sizeof(std::complex<float>);
  const size_t batch = static_cast<size_t>(rows) * count;
  size_t size = 0;
  auto place = [&size](size_t bytes) {
    const size_t at = size;
    size += (bytes + 63) / 64 * 64;
    return at;
  };
  std::array<size_t, 2> input_at{}, windowed_at{}, output_at{}, scratch_at{}, iq_at{};
  for (int p = 0; p < 2; ++p) {
    input_at[p] = place(complex_bytes);
    windowed_at[p] = place(complex_bytes);
    output_at[p] = place(complex_bytes);
    if (!keep_iq_) scratch_at[p] = place(complex_bytes);
  }
  const size_t spec_at = place(batch * sizeof(float));
  const size_t mask_at = place(batch);
  if (keep_iq_) {
    for (auto& at : iq_at) at = place(batch * sizeof(std::complex<float>));
  }
  memory_->pages.reserve(size);
  uint8_t* base = memory_->pages.data();
  auto complex_at = [base](size_t at) { return reinterpret_cast<std::complex<float>*>(base + at); };
  for (int p = 0; p < 2; ++p) {
    fft_input_[p] = complex_at(input_at[p]);
    windowed_[p] = complex_at(windowed_at[p]);
    dft_output_[p] = complex_at(output_at[p]);
    if (!keep_iq_) spectra_scratch_[p] = complex_at(scratch_at[p]);
  }
  specRow = cv::Mat(rows, length, CV_32F, base + spec_at);
  maskRows = cv::Mat(rows, length, CV_8U, base + mask_at);
  maskRows.setTo(255);
  if (keep_iq_) {
    for (int p = 0; p < 2; ++p) {
      iqRows[p] = cv::Mat(rows, length, CV_32FC2, base + iq_at[p]);
    }
  }

  const cv::Mat w = make_window_matrix(static_cast<int>(nfft), 1, hann, false);
  window_.resize(static_cast<size_t>(nfft));
  for (int i = 0; i < static_cast<int>(nfft); ++i)
    window_[static_cast<size_t>(i)] = w.at<cv::Vec2f>(0, i)[0];

  plan_params_ = DftPlanParams{nfft, 1};  // one channel per call: channels run in parallel
  plan_cache_.getPlan(plan_params_);      // plan now, not in the middle of the first block
  db_factor_ = 10.0f / std::log(10.0f);
  fftSampNeeded = nfft;
}

// --- Blocks ---

void GuppiToSpectrum::splitBlock(const std::shared_ptr<GuppiBlock>& block) {
  if (!block || block->shape[0] != nchan || block->shape[2] != 2 || block->levels == nullptr ||
      block->scalars.size() != static_cast<size_t>(2 * block->sample_count())) {
    throw std::runtime_error(fmt::format(
        "GuppiToSpectrum::splitBlock: block of {} x {} x {} samples, expected {} channels and 2 "
        "polarisations",
        block ? block->shape[0] : 0, block ? block->shape[1] : 0, block ? block->shape[2] : 0,
        nchan));
  }
  const bool debug = logger->should_log(spdlog::level::debug);
  PrecTime old_time;
  if (debug && header.channel_rate > 0.0) old_time = header.sample_time(sampleShift);

  header = block->header;
  sampleShift = -(fft_step * currentRow) - fftSamp;

  if (debug) {
    const PrecTime new_time = header.sample_time(sampleShift);
    logger->debug("old={} new={} currentRow={} fft_step={} fftSamp={} sampleShift = {}",
                  old_time.to_string(), new_time.to_string(), currentRow, fft_step, fftSamp,
                  (new_time - old_time).to_double() * header.channel_rate);
  }

  block_ = block;
  scalars_ = block->scalars.data();
  levels_ = block->levels;
  split_samples_ = block->shape[1];
  split_header_start_ = block->header.header_start;
  split_start_sample_ = block->header.start_sample;
  logger->trace("Taking block {} x {} x 2", nchan, split_samples_);
}

void GuppiToSpectrum::check_block() const {
  if (!block_ || block_->scalars.data() != scalars_ || block_->shape[1] != split_samples_ ||
      block_->header.header_start != split_header_start_ ||
      block_->header.start_sample != split_start_sample_) {
    throw std::runtime_error("GuppiToSpectrum: the block was refilled or not split before use");
  }
}

void GuppiToSpectrum::copy_into_input(int64_t pos, int64_t n) {
  const ScalarLevels& value = *levels_;
  for (int p = 0; p < 2; ++p) {
    std::complex<float>* dst = fft_input_[p];
    for (int64_t c = 0; c < nchan; ++c) {
      const uint8_t* src = sample(p, c, pos);
      std::complex<float>* d = dst + c * nfft + fftSamp;
      for (int64_t i = 0; i < n; ++i) d[i] = {value[src[4 * i]], value[src[4 * i + 1]]};
    }
  }
}

// --- Rows ---

void GuppiToSpectrum::computeRow(int64_t& pos, bool& batch_full) {
  computeRows(pos, 1, batch_full);
}

int64_t GuppiToSpectrum::rowsAvailable(int64_t pos) const {
  if (pos < 0 || pos + fftSampNeeded > split_samples_) return 0;
  // The first row takes the samples still needed, every later one half a row more.
  return 1 + (split_samples_ - pos - fftSampNeeded) / (nfft / 2);
}

void GuppiToSpectrum::computeRows(int64_t& pos, int64_t count, bool& batch_full) {
  if (count < 1 || count > batch_rows - currentRow || count > rowsAvailable(pos)) {
    throw std::runtime_error(fmt::format(
        "GuppiToSpectrum::computeRows: {} rows from sample {} (needing {}) do not fit the block's "
        "{} samples or the {} rows left in the batch",
        count, pos, fftSampNeeded, split_samples_, batch_rows - currentRow));
  }
  // A row completed by zeros (a time gap) reads no samples, and the driver computes it before the
  // next block is split, while the shared block already holds that next block.
  if (fftSampNeeded > 0) check_block();
  // Each channel is worked on whole over all the rows (windowing, the carry of pending samples,
  // its own transforms, the half swap and the power of both polarisations) while its data are
  // still in the cache, and channels are spread over OpenCV's worker threads; with fewer
  // channels than threads each polarisation's transforms are a task of their own and the power
  // follows in slices of the row. Every channel takes the same steps with the same one-row plan
  // whatever the threads, so the bits do not depend on their number.
  const std::shared_ptr<DftPlan>& plan = plan_cache_.getPlan(plan_params_);
  const int64_t half = nfft / 2;
  const size_t half_bytes = static_cast<size_t>(half) * sizeof(std::complex<float>);
  const float* w = window_.data();
  const int64_t first_row = currentRow;
  const int64_t first_samp = fftSamp;
  const int64_t first_needed = fftSampNeeded;
  // Row r: its pending samples, its first fresh sample in the block and its batch row.
  auto row_samp = [&](int64_t r) { return r == 0 ? first_samp : half; };
  auto row_pos = [&](int64_t r) { return r == 0 ? pos : pos + first_needed + (r - 1) * half; };
  // Windowing, transform and half swap of channel c, polarisation p, row r (rows of one channel
  // and polarisation go in order: each carries its second half to the next).
  // `value` turns the block's scalar bytes into floats.
  auto transform = [&](const auto& value, int64_t c, int p, int64_t r) {
    const int64_t offset = (ascending ? c : nchan - 1 - c) * nfft;
    std::complex<float>* pending = fft_input_[p] + c * nfft;
    std::complex<float>* y = windowed_[p] + c * nfft;
    std::complex<float>* out = dft_output_[p] + c * nfft;
    const int64_t samp = row_samp(r);
    // Of the samples [half, nfft) that start the next row, this many are pending ones.
    const int64_t kept_pending = std::max<int64_t>(0, samp - half);
    // I and Q of every second sample (the other is the other polarisation): 4 bytes apart; none
    // when no sample is needed.
    const bool reads_block = r > 0 || first_needed > 0;
    const uint8_t* fresh = reads_block ? sample(p, c, row_pos(r)) : nullptr;
    for (int64_t i = 0; i < samp; ++i) {
      y[i] = std::complex<float>(pending[i].real() * w[i], pending[i].imag() * w[i]);
    }
    for (int64_t i = samp; i < nfft; ++i) {
      const uint8_t* x = fresh + 4 * (i - samp);
      y[i] = std::complex<float>(value(x[0]) * w[i], value(x[1]) * w[i]);
    }
    // The unwindowed second half of this row starts the next one.
    if (kept_pending > 0) {
      std::memmove(pending, pending + half,
                   static_cast<size_t>(kept_pending) * sizeof(std::complex<float>));
    }
    for (int64_t i = kept_pending; i < half; ++i) {
      const uint8_t* x = fresh + 4 * (half + i - samp);
      pending[i] = std::complex<float>(value(x[0]), value(x[1]));
    }

    plan->execute(y, out);
    // Half swap into this row of the polarisation's spectra, at the channel's segment.
    std::complex<float>* dst = spectra_row(p, first_row + r) + offset;
    std::memcpy(dst, out + half, half_bytes);
    std::memcpy(dst + half, out, half_bytes);
  };
  // Stokes I in dB of columns [from, to) of row r.
  auto power = [&](int64_t r, int64_t from, int64_t to) {
    const int row_index = static_cast<int>(first_row + r);
    const std::complex<float>* x0 = spectra_row(0, first_row + r);
    const std::complex<float>* x1 = spectra_row(1, first_row + r);
    float* db = specRow.ptr<float>(row_index);
    for (int64_t j = from; j < to; ++j) {
      const float p0 = x0[j].real() * x0[j].real() + x0[j].imag() * x0[j].imag();
      const float p1 = x1[j].real() * x1[j].real() + x1[j].imag() * x1[j].imag();
      db[j] = p0 + p1 + kPowerFloor;
    }
    // OpenCV's vectorised logarithm is several times faster than a scalar loop.
    cv::Mat segment(1, static_cast<int>(to - from), CV_32F, db + from);
    cv::log(segment, segment);
    segment *= db_factor_;
  };
  auto dispatch = [&](const auto& value) {
    const int threads = std::max(1, cv::getNumThreads());
    if (nchan >= threads) {
      cv::parallel_for_(
          cv::Range(0, static_cast<int>(nchan)),
          [&](const cv::Range& range) {
            for (int64_t c = range.start; c < range.end; ++c) {
              // Row by row, so that the power reads the spectra while they are in the cache.
              const int64_t offset = (ascending ? c : nchan - 1 - c) * nfft;
              for (int64_t r = 0; r < count; ++r) {
                transform(value, c, 0, r);
                transform(value, c, 1, r);
                power(r, offset, offset + nfft);
              }
            }
          },
          static_cast<double>(nchan));
    } else {
      // Each thread takes a slice of the row's columns for the power; the logarithm works element
      // by element, so the slicing does not change the values. Without IQ rows the spectra of one
      // row at a time pass through the scratch.
      const int64_t length = row_length();
      const int slices = static_cast<int>(std::min<int64_t>(threads, length));
      const int64_t step = keep_iq_ ? count : 1;
      for (int64_t r0 = 0; r0 < count; r0 += step) {
        const int64_t r1 = std::min(count, r0 + step);
        cv::parallel_for_(
            cv::Range(0, static_cast<int>(2 * nchan)),
            [&](const cv::Range& range) {
              for (int k = range.start; k < range.end; ++k) {
                for (int64_t r = r0; r < r1; ++r) transform(value, k / 2, k % 2, r);
              }
            },
            static_cast<double>(2 * nchan));
        cv::parallel_for_(
            cv::Range(0, slices),
            [&](const cv::Range& range) {
              for (int k = range.start; k < range.end; ++k) {
                for (int64_t r = r0; r < r1; ++r) {
                  power(r, length * k / slices, length * (k + 1) / slices);
                }
              }
            },
            static_cast<double>(slices));
      }
    }
  };
  if (levels_ == &eight_bit_levels()) {
    dispatch(EightBitValue{});
  } else {
    dispatch(LevelValue{levels_->data()});
  }
  logger->trace("specRow shape: {} x {} {}", specRow.rows, specRow.cols, specRow.channels());

  currentRow += count;
  pos += first_needed + (count - 1) * half;
  fftSamp = half;
  fftSampNeeded = half;
  batch_full = currentRow == batch_rows;
  if (batch_full) currentRow = 0;
}

void GuppiToSpectrum::addSamples(int64_t& pos, int64_t n) {
  if (n < 0 || n > fftSampNeeded || pos < 0 || pos + n > split_samples_) {
    throw std::runtime_error(fmt::format(
        "GuppiToSpectrum::addSamples: {} samples from {} do not fit (block {}, needed {})", n, pos,
        split_samples_, fftSampNeeded));
  }
  if (n == 0) return;
  check_block();
  copy_into_input(pos, n);
  fftSamp += n;
  fftSampNeeded -= n;
  pos += n;
}

void GuppiToSpectrum::addZeros(int64_t n) {
  if (fftSamp + n > nfft) {
    throw std::runtime_error(
        fmt::format("fftSamp + numZeros > nfft! {} + {} > {}", fftSamp, n, nfft));
  }
  if (n < 0) throw std::runtime_error(fmt::format("GuppiToSpectrum::addZeros: {} zeros", n));
  const size_t bytes = static_cast<size_t>(n) * sizeof(std::complex<float>);
  for (auto* buffer : fft_input_) {
    for (int64_t c = 0; c < nchan; ++c) {
      std::memset(static_cast<void*>(buffer + c * nfft + fftSamp), 0, bytes);
    }
  }
  fftSamp += n;
  fftSampNeeded -= n;
}

void GuppiToSpectrum::reset() {
  fftSamp = 0;
  fftSampNeeded = nfft;
  currentRow = 0;
}

PrecTime GuppiToSpectrum::StartTime() const { return header.sample_time(sampleShift); }

}  // namespace tolvane
