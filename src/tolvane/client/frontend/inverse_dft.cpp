#include "tolvane/client/frontend/inverse_dft.hpp"

#include <algorithm>
#include <climits>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>

#include <fftw3.h>
#include <fmt/format.h>

#include "tolvane/common/fftw_planner.hpp"

namespace tolvane {

namespace {

fftwf_complex* as_fftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }

struct FftwFree {
  void operator()(std::complex<float>* p) const { fftwf_free(p); }
};
using FftwRow = std::unique_ptr<std::complex<float>, FftwFree>;

FftwRow fftw_row(size_t count) {
  auto* p = static_cast<std::complex<float>*>(fftwf_malloc(count * sizeof(std::complex<float>)));
  if (p == nullptr) throw std::bad_alloc();
  return FftwRow(p);
}

}  // namespace

InverseDft::InverseDft(int length) : length_(length) {
  const auto count = static_cast<size_t>(length);
  // Scratch rows: planning may write to them, and their alignment is what the plan assumes.
  const FftwRow in = fftw_row(count);
  const FftwRow out = fftw_row(count);
  fftwf_plan plan = fftwf_plan_dft_1d(length, as_fftw(in.get()), as_fftw(out.get()), FFTW_BACKWARD,
                                      FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  if (plan == nullptr) {
    throw std::runtime_error(
        fmt::format("FFTW could not plan an inverse DFT of {} points", length));
  }
  plan_ = plan;
}

InverseDft::~InverseDft() {
  std::lock_guard lock(fftw_planner_mutex());
  fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

std::shared_ptr<const InverseDft> InverseDft::of_length(int length) {
  if (length < 1) {
    throw std::runtime_error(fmt::format("inverse DFT of {} points", length));
  }
  // Most recently used first. A plan dropped from the list lives on while a caller holds it; it
  // is destroyed (under the mutex, by its destructor) when the last holder lets go.
  static std::list<std::shared_ptr<const InverseDft>> plans;
  std::shared_ptr<const InverseDft> evicted;
  std::lock_guard lock(fftw_planner_mutex());
  const auto found = std::find_if(plans.begin(), plans.end(),
                                  [&](const auto& p) { return p->length() == length; });
  if (found != plans.end()) {
    plans.splice(plans.begin(), plans, found);
    return plans.front();
  }
  plans.push_front(std::shared_ptr<const InverseDft>(new InverseDft(length)));
  if (plans.size() > kMaxPlans) {
    // Not destroyed while the mutex is held here: after the lock guard, as `evicted` goes.
    evicted = std::move(plans.back());
    plans.pop_back();
  }
  auto result = plans.front();
  return result;
}

void InverseDft::execute(const std::complex<float>* in, std::complex<float>* out) const {
  // FFTW_PRESERVE_INPUT: the input is only read, whatever the signature says.
  fftwf_execute_dft(static_cast<fftwf_plan>(plan_), as_fftw(const_cast<std::complex<float>*>(in)),
                    as_fftw(out));
}

InverseDft::Rows InverseDft::scratch_rows(int length) {
  thread_local FftwRow in, out;
  thread_local size_t capacity = 0;
  const auto count = static_cast<size_t>(std::max(length, 1));
  if (count > capacity) {
    in.reset();
    out.reset();
    in = fftw_row(count);
    out = fftw_row(count);
    capacity = count;
  }
  return {in.get(), out.get()};
}

}  // namespace tolvane
