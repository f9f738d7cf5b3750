#pragma once
// Texts in which times and frequencies are shown to the user. Stateless; any thread.
#include <string>

namespace tolvane {

// Times are seconds since 1970 UTC, truncated to whole seconds.
std::string format_date(double t);          // "%x", e.g. 03/14/23
std::string format_time(double t);          // "%r", e.g. 01:02:03 PM
std::string format_utc_datetime(double t);  // "2023-03-14 13:02:03 UTC"
// Hz, kHz, MHz or GHz with three decimals; the unit is chosen before rounding.
std::string format_frequency(double f);

}  // namespace tolvane
