/*
 * Serves the Explorer's built-in help and open-source texts from byte arrays linked into the
 * program.
 */
#include "tolvane/client/explorer_texts.hpp"

#include <cstddef>
#include <string>

#include "tolvane/common/ui/help_windows.hpp"

namespace tolvane {

extern const unsigned char explorer_usage_md[];
extern const std::size_t explorer_usage_md_size;
extern const unsigned char explorer_open_source_md[];
extern const std::size_t explorer_open_source_md_size;

std::string_view explorer_usage_text() {
  return embedded_text(explorer_usage_md, explorer_usage_md_size);
}

std::string_view explorer_open_source_text() {
  // The notices are built on the first call and held in a function-local static, so the returned
  // view stays valid after the call.
  static const std::string text =
      open_source_notices(embedded_text(explorer_open_source_md, explorer_open_source_md_size));
  return text;
}

}  // namespace tolvane
