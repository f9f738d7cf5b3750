/*
 * Writes the built-in fonts into a share directory, leaving alone each font whose file already
 * holds identical bytes. write_embedded_fonts walks embedded_fonts() in order, asks file_holds
 * whether the target matches, and otherwise hands the bytes to write_file_replacing with the
 * "Config" logger; the overload without arguments uses Config::share_path().
 */
#include "tolvane/common/settings/embedded_fonts.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/config_file_write.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

bool file_holds(const fs::path& path, std::span<const unsigned char> bytes) {
  std::error_code ec;
  // A missing file, a non-regular file, a file of another length or any status error counts as
  // different, before anything is read.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != bytes.size() || ec) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.size() == bytes.size() &&
         std::equal(bytes.begin(), bytes.end(),
                    reinterpret_cast<const unsigned char*>(content.data()));
}

}  // namespace

void write_embedded_fonts(const fs::path& share_directory) {
  auto logger = get_logger("Config");
  for (const EmbeddedFont& font : embedded_fonts()) {
    const fs::path target = share_directory / font.file_name;
    if (file_holds(target, font.bytes)) {
      continue;
    }
    // Any mismatch, including a missing file, is replaced; the bytes are only viewed as chars
    // here, never copied.
    write_file_replacing(
        target,
        std::string_view(reinterpret_cast<const char*>(font.bytes.data()), font.bytes.size()),
        *logger);
  }
}

void write_embedded_fonts() { write_embedded_fonts(Config::share_path()); }

}  // namespace tolvane
