#pragma once
// One FFTW single-precision plan: `rows` forward, unscaled complex DFTs of `length` points over
// contiguous rows, out of place. Plans are made with FFTW_ESTIMATE on scratch arrays, so the
// choice of algorithm never depends on timing and every run of the program computes the same
// bits; they are executed on FftwBuffer arrays, which have the alignment the plan was made for.
//
// FFTW's planner is not thread-safe: creating and destroying plans takes the process's planner
// lock (fftw_planner.hpp).
// Executing a plan needs no lock and may happen on several threads at once (on different arrays).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane {

struct DftPlanParams {
  int64_t length = 0;  // points per transform
  int64_t rows = 0;    // transforms per call, one per row
  bool operator==(const DftPlanParams&) const = default;
};

// An array of complex floats allocated by FFTW, aligned for its SIMD code. Move-only.
class FftwBuffer {
 public:
  FftwBuffer() = default;
  explicit FftwBuffer(size_t count);  // zero-filled
  ~FftwBuffer();
  FftwBuffer(FftwBuffer&& o) noexcept;
  FftwBuffer& operator=(FftwBuffer&& o) noexcept;
  FftwBuffer(const FftwBuffer&) = delete;
  FftwBuffer& operator=(const FftwBuffer&) = delete;

  std::complex<float>* data() { return data_; }
  const std::complex<float>* data() const { return data_; }
  size_t size() const { return size_; }
  std::complex<float>& operator[](size_t i) { return data_[i]; }
  const std::complex<float>& operator[](size_t i) const { return data_[i]; }

 private:
  std::complex<float>* data_ = nullptr;
  size_t size_ = 0;
};

class DftPlan {
 public:
  // Throws std::runtime_error for a length or row count below 1 or beyond FFTW's int range, and
  // when FFTW cannot make the plan.
  explicit DftPlan(const DftPlanParams& params);
  ~DftPlan();
  DftPlan(const DftPlan&) = delete;
  DftPlan& operator=(const DftPlan&) = delete;

  const DftPlanParams& params() const { return params_; }
  // Transforms `in` into `out` (distinct FftwBuffer-aligned arrays of length × rows elements).
  void execute(const std::complex<float>* in, std::complex<float>* out) const;

 private:
  DftPlanParams params_;
  void* plan_ = nullptr;  // fftwf_plan, kept opaque so that callers need not include fftw3.h
};

// Runs `plan` from `src` into `dst`; throws std::runtime_error unless both buffers hold exactly
// length × rows elements and are distinct.
void applyPlan(const std::shared_ptr<DftPlan>& plan, const FftwBuffer& src, FftwBuffer* dst);

}  // namespace tolvane
