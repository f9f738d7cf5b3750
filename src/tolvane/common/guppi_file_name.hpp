#pragma once
// The one rule for names of raw GUPPI recordings. A name reaches the file system from outside (an
// archive list's download link, a collection file, a checkpoint), so it must be a plain name of
// the downloads folder: the downloads folder's counts, the collection file's list of recordings,
// the download path and the stages that open them all go through this check. Pure; any thread.
#include <cstddef>
#include <string_view>

namespace tolvane {

// The longest name a file system takes for one path component.
constexpr size_t kMaxGuppiFileNameBytes = 255;

// True for a plain GUPPI raw file name: valid UTF-8, 1 to 255 bytes, not "." or "..", no "/" or
// "\", no control character (below 0x20, or 0x7f), and matching
// "^blc.*_guppi_.*\.raw(\.partial)?$" (so a URL's query string fails). Linear in the name's
// length.
bool is_guppi_file_name(std::string_view name);

}  // namespace tolvane
