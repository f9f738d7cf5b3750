#pragma once
// Files larger than a limit cannot be written for one scope (the process's RLIMIT_FSIZE): a write
// reaching beyond it fails with EFBIG after writing what fits, SIGXFSZ being ignored meanwhile. A
// full disk as a test can have it, for every file the process writes.
#include <sys/resource.h>

#include <csignal>

namespace tolvane::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &before_);
    signal_before_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = before_;
    lower.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, signal_before_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*signal_before_)(int) = SIG_DFL;
};

}  // namespace tolvane::testing
