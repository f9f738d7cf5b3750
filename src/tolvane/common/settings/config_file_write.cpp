#include "tolvane/common/settings/config_file_write.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

namespace tolvane {

namespace fs = std::filesystem;

bool write_file_replacing(const fs::path& target, std::string_view bytes, spdlog::logger& logger) {
  static std::atomic<unsigned long> counter{0};
  fs::path temporary = target;
  temporary += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
  bool written = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();  // a failed flush at close (a full disk) shows only here
      written = !out.fail();
    }
  }
  std::error_code ec;
  if (written) {
    fs::rename(temporary, target, ec);
    if (!ec) {
      return true;
    }
    logger.warn("Unable to replace {}: {}", target.string(), ec.message());
  } else {
    logger.warn("Unable to write {}", temporary.string());
  }
  fs::remove(temporary, ec);
  return false;
}

}  // namespace tolvane
