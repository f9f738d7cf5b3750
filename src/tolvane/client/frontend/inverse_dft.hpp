#pragma once
// Unscaled inverse complex DFTs of single rows on FFTW, fast for every length (the IQ extraction's
// bands are as many columns as the user's band takes, often a prime times a small factor, where a
// radix-2/3/5 transform falls back to its slow path). One plan per length, made with
// FFTW_ESTIMATE on scratch rows (so the algorithm never depends on timing and every run computes
// the same bits) and kept for the process: the most recently used kMaxPlans lengths stay.
//
// Any thread. FFTW's planner is not thread-safe: plans are made and destroyed under the process's
// planner lock (fftw_planner.hpp);
// executing one needs no lock and may happen on several threads at once, each on its own rows.
#include <complex>
#include <cstddef>
#include <memory>

namespace tolvane {

class InverseDft {
 public:
  static constexpr size_t kMaxPlans = 16;

  // The transform of `length` points, planned on first use. Throws std::runtime_error for a
  // length below 1 or one FFTW cannot plan.
  static std::shared_ptr<const InverseDft> of_length(int length);

  ~InverseDft();
  InverseDft(const InverseDft&) = delete;
  InverseDft& operator=(const InverseDft&) = delete;

  int length() const { return length_; }
  // out[n] = sum_k in[k] e^{+2 pi i k n / length}: `in` and `out` are distinct rows of length()
  // points from scratch_rows (aligned as the plan expects).
  void execute(const std::complex<float>* in, std::complex<float>* out) const;

  // Two rows of at least `length` points for the calling thread, aligned for FFTW and kept for
  // the thread's life (grow-only: 16 bytes x the longest length the thread has asked for).
  struct Rows {
    std::complex<float>* in;
    std::complex<float>* out;
  };
  static Rows scratch_rows(int length);

 private:
  explicit InverseDft(int length);

  int length_ = 0;
  void* plan_ = nullptr;  // fftwf_plan, kept opaque so that callers need not include fftw3.h
};

}  // namespace tolvane
