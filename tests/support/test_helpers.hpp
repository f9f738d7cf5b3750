#pragma once
// Small helpers shared by every test program: a logger whose lines can be inspected, whole-file
// byte reads and writes, and running a command-line tool. ScratchDir comes with them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "support/scratch_dir.hpp"

namespace tolvane::testing {

// A sink that keeps the lines it is given; writers and readers both take its lock.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// A logger at trace level that keeps its lines ("warning text", level name then message) in
// memory. Threads may log through it while another reads the lines: both take the sink's lock.
// `name` is the logger's name (what spdlog::get finds once it is registered).
class CapturingLogger {
 public:
  explicit CapturingLogger(const std::string& name = "capture") {
    sink_ = std::make_shared<LineSink>();
    sink_->set_pattern("%l %v");
    logger_ = std::make_shared<spdlog::logger>(name, sink_);
    logger_->set_level(spdlog::level::trace);
  }
  const std::shared_ptr<spdlog::logger>& get() const { return logger_; }
  std::string text() const { return sink_->text(); }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<LineSink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; returns its standard output, with trailing blanks and newlines removed.
inline std::string run_command(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int rc = pclose(p);
  if (status) *status = rc;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace tolvane::testing
