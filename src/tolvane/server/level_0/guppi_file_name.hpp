#pragma once
// The one rule for names of raw recordings. A name reaches the file system from outside (an
// archive list's download link, a collection file, a checkpoint), so it must be a plain name of
// the downloads folder: the stage-1 input path, the download path and the collection's file
// entries all go through this check. Pure; any thread.
#include <string_view>

namespace tolvane {

// True for a plain GUPPI raw file name: not empty, not "." or "..", no "/" or "\", no control
// character (below 0x20, or 0x7f), and matching "^blc.*_guppi_.*\.raw(\.partial)?$" (so a URL's
// query string fails).
bool is_guppi_file_name(std::string_view name);

}  // namespace tolvane
