#pragma once
// The fixed choices of the Explorer's IQ sinks, in the order their combo boxes list them; a
// setting stores the index. Constant; any thread.
#include <array>

namespace tolvane {

// The Stokes parameter the audio sink plays.
inline constexpr std::array<const char*, 4> stokes_parameter_names = {
    "I - Total Intensity", "Q - Linear Polarization Along X-axis",
    "U - Linear Polarization Along 45-degree axis", "V - Circular Polarization"};

// The file sink's byte order, file type, sample layout and file-name choice.
inline constexpr std::array<const char*, 3> file_sink_endian_options = {"big", "little", "system"};
inline constexpr std::array<const char*, 2> file_sink_filetype_options = {"sigmf", "cf32"};
inline constexpr std::array<const char*, 1> file_sink_layout_options = {"interleaved"};
inline constexpr std::array<const char*, 2> file_sink_stem_options = {"auto", "custom"};

}  // namespace tolvane
