#pragma once
// The Explorer's texts compiled into the program: the "How to use" help and the open-source
// notices (its components, then the licence texts both programs share).
#include <string_view>

namespace tolvane {

// The built-in help text: Markdown sections under "#" headings.
std::string_view explorer_usage_text();
// The components the Explorer links or ships with their licences, followed by the licence texts
// (one level-1 heading each).
std::string_view explorer_open_source_text();

}  // namespace tolvane
