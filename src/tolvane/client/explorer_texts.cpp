#include "tolvane/client/explorer_texts.hpp"

#include <cstddef>
#include <string>

#include "tolvane/common/ui/help_windows.hpp"

namespace tolvane {

extern const unsigned char explorer_usage_md[];
extern const std::size_t explorer_usage_md_size;
extern const unsigned char explorer_open_source_md[];
extern const std::size_t explorer_open_source_md_size;

namespace {

std::string_view view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string_view explorer_usage_text() { return view(explorer_usage_md, explorer_usage_md_size); }

std::string_view explorer_open_source_text() {
  static const std::string text =
      std::string(view(explorer_open_source_md, explorer_open_source_md_size)) + "\n" +
      std::string(licence_texts());
  return text;
}

}  // namespace tolvane
