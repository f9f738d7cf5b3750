#pragma once
// Small pieces shared by the local and HTTP login pages and authenticators.
#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace tolvane {

// create_child_logger(parent, suffix), or the parent's registry logger (the default logger when
// none) where the loggers were not created (tests, tools).
std::shared_ptr<spdlog::logger> child_logger_or_parent(const std::string& parent,
                                                       const std::string& suffix);

// Copies `text` into the text field `buffer` of `size` bytes, always terminated. A text that does
// not fit is cut before the last whole UTF-8 character that fits.
void copy_to_buffer(char* buffer, size_t size, const std::string& text);

}  // namespace tolvane
