#pragma once
// The names raw GUPPI recordings are kept under: "^blc.*_guppi_.*\.raw(\.partial)?$", matched
// against the whole name. The one check of it for the downloads folder's counts, the collection
// file's list of recordings and the stages that open them. Stateless; any thread.
#include <string>

namespace tolvane {

// Whether `name` matches the pattern.
bool is_guppi_file_name(const std::string& name);

// Whether `name` is a plain file name that matches the pattern: valid UTF-8, no directory part
// (no '/' or '\'). Names that come from stored files or the network must pass this before they
// are joined to a folder.
bool is_plain_guppi_file_name(const std::string& name);

}  // namespace tolvane
