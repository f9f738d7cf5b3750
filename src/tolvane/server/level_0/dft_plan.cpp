/*
 * Wraps FFTW single-precision batches: FftwBuffer owns fftwf_malloc'd, zero-filled arrays, and
 * DftPlan builds one plan of `rows` transforms of `length` points, each row contiguous and the
 * next starting `length` elements later. Plans are created and destroyed under the shared planner
 * mutex. Execution takes no lock but refuses arrays whose FFTW alignment differs from that of
 * fftwf_malloc'd ones. applyPlan adds the size and distinctness checks that FftwBuffer makes
 * possible.
 */
#include "tolvane/server/level_0/dft_plan.hpp"

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <fftw3.h>
#include <fmt/format.h>

#include "tolvane/common/fftw_planner.hpp"

namespace tolvane {

namespace {

// std::complex<float> is stored as two floats, real then imaginary, which is the layout of
// fftwf_complex.
fftwf_complex* as_fftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }

}  // namespace

// --- FftwBuffer ---

FftwBuffer::FftwBuffer(size_t count) : size_(count) {
  // A zero count keeps data_ null without calling fftwf_malloc, and the destructor then frees
  // nothing.
  if (count == 0) return;
  data_ = static_cast<std::complex<float>*>(fftwf_malloc(count * sizeof(std::complex<float>)));
  if (data_ == nullptr) throw std::bad_alloc();
  std::memset(static_cast<void*>(data_), 0, count * sizeof(std::complex<float>));
}

FftwBuffer::~FftwBuffer() {
  if (data_ != nullptr) fftwf_free(data_);
}

// The moved-from buffer is left null with size 0, so its destructor frees nothing.
FftwBuffer::FftwBuffer(FftwBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

FftwBuffer& FftwBuffer::operator=(FftwBuffer&& o) noexcept {
  if (this != &o) {
    // The self-assignment check matters: freeing data_ when o is *this would free the array about
    // to be kept.
    if (data_ != nullptr) fftwf_free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

// --- DftPlan ---

DftPlan::DftPlan(const DftPlanParams& params) : params_(params) {
  // FFTW takes int sizes, so each value and their product must fit in int. For example, 65536 rows
  // of 65536 points gives 2^32, which is rejected. Each value is capped at INT_MAX first, so the
  // int64 product cannot overflow.
  if (params.length < 1 || params.rows < 1 || params.length > INT_MAX || params.rows > INT_MAX ||
      params.length * params.rows > INT_MAX) {
    throw std::runtime_error(fmt::format("DFT plan of {} rows of {} points is out of range",
                                         params.rows, params.length));
  }
  const int n = static_cast<int>(params.length);
  const int howmany = static_cast<int>(params.rows);
  const size_t count = static_cast<size_t>(params.length * params.rows);
  // Scratch arrays: planning may write to them, and their alignment is what the plan assumes.
  FftwBuffer in(count);
  FftwBuffer out(count);
  // The lock is declared after the scratch buffers, so it is released before they are freed.
  std::lock_guard lock(fftw_planner_mutex());
  fftwf_plan plan =
      fftwf_plan_many_dft(1, &n, howmany, as_fftw(in.data()), nullptr, 1, n, as_fftw(out.data()),
                          nullptr, 1, n, FFTW_FORWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  if (plan == nullptr) {
    throw std::runtime_error(
        fmt::format("FFTW could not plan {} rows of {} points", params.rows, params.length));
  }
  plan_ = plan;
}

DftPlan::~DftPlan() {
  if (plan_ != nullptr) {
    // Destruction also goes through the planner, so it takes the same lock as creation.
    std::lock_guard lock(fftw_planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  }
}

void DftPlan::execute(const std::complex<float>* in, std::complex<float>* out) const {
  // The plan was made on freshly allocated arrays; SIMD codelets rely on the same alignment.
  auto* in_f = as_fftw(const_cast<std::complex<float>*>(in));
  // fftwf_alignment_of is 0 for fftwf_malloc'd arrays like the scratch ones the plan was made on.
  // Any other value throws.
  if (fftwf_alignment_of(reinterpret_cast<float*>(in_f)) != 0 ||
      fftwf_alignment_of(reinterpret_cast<float*>(out)) != 0) {
    throw std::runtime_error("DftPlan::execute: arrays not aligned as FftwBuffer arrays are");
  }
  // FFTW_PRESERVE_INPUT: the input is only read, whatever the signature says.
  fftwf_execute_dft(static_cast<fftwf_plan>(plan_), as_fftw(const_cast<std::complex<float>*>(in)),
                    as_fftw(out));
}

void applyPlan(const std::shared_ptr<DftPlan>& plan, const FftwBuffer& src, FftwBuffer* dst) {
  if (!plan || dst == nullptr) throw std::runtime_error("applyPlan: no plan or no output");
  const auto& p = plan->params();
  const size_t count = static_cast<size_t>(p.length * p.rows);
  // For example, a plan of 4 rows of 1024 points needs exactly 4096 elements in each buffer.
  if (src.size() != count || dst->size() != count) {
    throw std::runtime_error(
        fmt::format("applyPlan: buffers of {} and {} elements for a plan of {} x {}", src.size(),
                    dst->size(), p.rows, p.length));
  }
  // The plan was made out of place, so passing one array as both input and output is refused.
  if (src.data() == dst->data()) throw std::runtime_error("applyPlan: the plan is out of place");
  plan->execute(src.data(), dst->data());
}

}  // namespace tolvane
