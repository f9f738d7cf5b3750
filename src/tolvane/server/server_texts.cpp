/*
 * Provides the Engine's built-in texts as views over data linked into the program. The open-source
 * notice is built once, on first use, in a function-local static, so the view it returns stays
 * valid for the whole run.
 */
#include "tolvane/server/server_texts.hpp"

#include <cstddef>
#include <string>

#include "tolvane/common/ui/eula_window.hpp"
#include "tolvane/common/ui/help_windows.hpp"

namespace tolvane {

extern const unsigned char engine_usage_md[];
extern const std::size_t engine_usage_md_size;
extern const unsigned char open_source_licenses_md[];
extern const std::size_t open_source_licenses_md_size;

std::string_view usage_text() { return embedded_text(engine_usage_md, engine_usage_md_size); }

std::string_view agreement_text() { return kEulaText; }

std::string_view open_source_text() {
  // The Engine's list of components, then the licence texts both programs share.
  static const std::string text =
      open_source_notices(embedded_text(open_source_licenses_md, open_source_licenses_md_size));
  return text;
}

std::string support_text() { return support_paragraph("Tolvane Engine"); }

}  // namespace tolvane
