/*
 * Gives a logger that falls back to the parent's registry logger when create_child_logger throws a
 * runtime_error, and copies text into a fixed buffer without cutting a UTF-8 character.
 */
#include "tolvane/client/backends/login_support.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tolvane/common/loggers.hpp"

namespace tolvane {

std::shared_ptr<spdlog::logger> child_logger_or_parent(const std::string& parent,
                                                       const std::string& suffix) {
  try {
    return create_child_logger(parent, suffix);
  } catch (const std::runtime_error&) {
    return get_logger(parent);
  }
}

void copy_to_buffer(char* buffer, size_t size, const std::string& text) {
  if (size == 0) return;
  // Example: "aé" is the bytes 61 C3 A9. With size 3, n starts at 2, text[2] is A9, a continuation
  // byte, so n drops to 1 and "a" is copied.
  size_t n = std::min(text.size(), size - 1);
  if (n < text.size()) {
    // Step back over continuation bytes (10xxxxxx) so no character is cut in two.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace tolvane
