#pragma once
// The Engine's texts compiled into the program: the "How to use" help, the agreement, the support
// paragraph with its contact links (build settings), the open-source notices with their licences
// (the About header and the shared windows are in common/ui/help_windows.hpp).
#include <string>
#include <string_view>

#include "tolvane/common/ui/help_windows.hpp"  // about_header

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

inline constexpr const char* kEngineVersion = kTolvaneVersion;
inline constexpr const char* kEngineDate = kTolvaneDate;

}  // namespace tolvane
