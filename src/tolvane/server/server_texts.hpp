#pragma once
// The Engine's texts compiled into the program: the "How to use" help, the agreement, the support
// paragraph with its contact links (build settings), the About header and the open-source notices
// with their licences.
#include <string>
#include <string_view>

namespace tolvane {

// The built-in "How to use" text: Markdown sections under "#" headings.
std::string_view usage_text();
// The end-user agreement shown on the agreement screen and in About.
std::string_view agreement_text();
// The components this build links or ships with their licences, followed by the licence texts
// (one level-1 heading each).
std::string_view open_source_text();
// The support paragraph with its three contact links.
std::string support_text();
// "# {title}\nVersion: {version}\nDate: {date}\n\n".
std::string about_header(const std::string& title);

inline constexpr const char* kEngineVersion = "2.2.0";
inline constexpr const char* kEngineDate = "2026-01-12";

}  // namespace tolvane
