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
  // samples up to fftSamp, batch rows below currentRow, which are all the planes read). The
  // transforms' working arrays are the slots' (computeRows).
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
  std::array<size_t, 2> input_at{}, iq_at{};
  for (int p = 0; p < 2; ++p) input_at[p] = place(complex_bytes);
  const size_t spec_at = place(batch * sizeof(float));
  const size_t mask_at = place(batch);
  if (keep_iq_) {
    for (auto& at : iq_at) at = place(batch * sizeof(std::complex<float>));
  }
  memory_->pages.reserve(size);
  uint8_t* base = memory_->pages.data();
  auto complex_at = [base](size_t at) { return reinterpret_cast<std::complex<float>*>(base + at); };
  for (int p = 0; p < 2; ++p) fft_input_[p] = complex_at(input_at[p]);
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

  plan_params_ = DftPlanParams{nfft, 1};  // one row of one channel per call, in parallel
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
  // Every row of every channel is a task of its own (windowing, the transforms of both
  // polarisations, their half swap and the power), so that one channel's rows spread over the
  // threads as well as many channels do. A row's samples are the pending ones followed by the
  // block's from `pos`: row r starts r half rows into that stream, whichever row came before it.
  // The tasks go to as many slots as there are threads, each with working arrays of its own, slot
  // k taking tasks k, k + slots, ...; every row takes the same steps with the same one-row plan
  // wherever it runs, so the bits depend neither on the threads nor on the rows per call.
  const std::shared_ptr<DftPlan>& plan = plan_cache_.getPlan(plan_params_);
  const int64_t half = nfft / 2;
  const size_t half_bytes = static_cast<size_t>(half) * sizeof(std::complex<float>);
  const float* w = window_.data();
  const int64_t first_row = currentRow;
  const int64_t first_samp = fftSamp;
  const int64_t first_needed = fftSampNeeded;
  const int64_t tasks = nchan * count;
  const int64_t slots = std::min<int64_t>(std::max(1, cv::getNumThreads()), tasks);
  // Per slot: the windowed row, and the transform of each polarisation.
  const size_t row_bytes = static_cast<size_t>(nfft) * sizeof(std::complex<float>);
  const size_t slot_bytes = 3 * ((row_bytes + 63) / 64 * 64);
  memory_->slots.reserve(static_cast<size_t>(slots) * slot_bytes);
  uint8_t* slot_base = memory_->slots.data();

  // Windowing of stream samples [from, from + nfft) of channel c, polarisation p, into y: pending
  // ones first, then the block's (I and Q of every second sample, the other being the other
  // polarisation: 4 bytes apart).
  auto window_row = [&](const auto& value, int64_t c, int p, int64_t from, std::complex<float>* y) {
    const std::complex<float>* pending = fft_input_[p] + c * nfft;
    const int64_t from_pending = std::clamp<int64_t>(first_samp - from, 0, nfft);
    for (int64_t i = 0; i < from_pending; ++i) {
      const std::complex<float> x = pending[from + i];
      y[i] = std::complex<float>(x.real() * w[i], x.imag() * w[i]);
    }
    if (from_pending == nfft) return;  // a row completed by zeros reads no block
    const uint8_t* fresh = sample(p, c, pos + from + from_pending - first_samp);
    for (int64_t i = from_pending; i < nfft; ++i) {
      const uint8_t* x = fresh + 4 * (i - from_pending);
      y[i] = std::complex<float>(value(x[0]) * w[i], value(x[1]) * w[i]);
    }
  };
  // Row r of channel c with the working arrays at `slot`.
  auto row_task = [&](const auto& value, int64_t c, int64_t r, uint8_t* slot) {
    auto* y = reinterpret_cast<std::complex<float>*>(slot);
    std::array<std::complex<float>*, 2> out{};
    for (int p = 0; p < 2; ++p) {
      out[p] = reinterpret_cast<std::complex<float>*>(slot + (1 + p) * (slot_bytes / 3));
      window_row(value, c, p, r * half, y);
      plan->execute(y, out[p]);
    }
    const int64_t offset = (ascending ? c : nchan - 1 - c) * nfft;
    const int row_index = static_cast<int>(first_row + r);
    // The halves swapped, so that frequency rises from left to right.
    if (keep_iq_) {
      for (int p = 0; p < 2; ++p) {
        std::complex<float>* dst = iqRows[p].ptr<std::complex<float>>(row_index) + offset;
        std::memcpy(dst, out[p] + half, half_bytes);
        std::memcpy(dst + half, out[p], half_bytes);
      }
    }
    // Stokes I in dB.
    float* db = specRow.ptr<float>(row_index) + offset;
    auto add_power = [&](float* to, const std::complex<float>* x0, const std::complex<float>* x1) {
      for (int64_t j = 0; j < half; ++j) {
        const float p0 = x0[j].real() * x0[j].real() + x0[j].imag() * x0[j].imag();
        const float p1 = x1[j].real() * x1[j].real() + x1[j].imag() * x1[j].imag();
        to[j] = p0 + p1 + kPowerFloor;
      }
    };
    add_power(db, out[0] + half, out[1] + half);
    add_power(db + half, out[0], out[1]);
    // OpenCV's vectorised logarithm is several times faster than a scalar loop.
    cv::Mat segment(1, static_cast<int>(nfft), CV_32F, db);
    cv::log(segment, segment);
    segment *= db_factor_;
  };
  auto dispatch = [&](const auto& value) {
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(slots)),
        [&](const cv::Range& range) {
          for (int64_t k = range.start; k < range.end; ++k) {
            uint8_t* slot = slot_base + static_cast<size_t>(k) * slot_bytes;
            for (int64_t t = k; t < tasks; t += slots) row_task(value, t % nchan, t / nchan, slot);
          }
        },
        static_cast<double>(slots));
    // The second half of the last row starts the next one: stream samples from count half rows
    // on, pending ones first (a single row of more than half a row pending), then the block's.
    const int64_t next = count * half;
    const int64_t from_pending = std::clamp<int64_t>(first_samp - next, 0, half);
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(2 * nchan)),
        [&](const cv::Range& range) {
          for (int k = range.start; k < range.end; ++k) {
            const int64_t c = k / 2;
            const int p = k % 2;
            std::complex<float>* pending = fft_input_[p] + c * nfft;
            if (from_pending > 0) {
              std::memmove(pending, pending + next,
                           static_cast<size_t>(from_pending) * sizeof(std::complex<float>));
            }
            if (from_pending == half) continue;
            const uint8_t* fresh = sample(p, c, pos + next + from_pending - first_samp);
            for (int64_t i = from_pending; i < half; ++i) {
              const uint8_t* x = fresh + 4 * (i - from_pending);
              pending[i] = std::complex<float>(value(x[0]), value(x[1]));
            }
          }
        },
        static_cast<double>(2 * nchan));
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
