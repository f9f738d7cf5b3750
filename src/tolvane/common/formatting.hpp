#pragma once
// Texts in which times and frequencies are shown to the user, and the check that a text is valid
// UTF-8 before it is shown or stored. Stateless; any thread.
#include <string>
#include <string_view>

namespace tolvane {

// Times are seconds since 1970 UTC, truncated to whole seconds.
std::string format_date(double t);          // "%x", e.g. 03/14/23
std::string format_time(double t);          // "%r", e.g. 01:02:03 PM
std::string format_utc_datetime(double t);  // "2023-03-14 13:02:03 UTC"
// Hz, kHz, MHz or GHz with three decimals; the unit is chosen before rounding.
std::string format_frequency(double f);

// Whether `text` is well-formed UTF-8: no stray continuation bytes, no truncated, overlong or
// surrogate sequences, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace tolvane
