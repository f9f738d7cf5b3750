#pragma once
// Names and paths of a collection's files. Every component that opens a collection file builds
// its path here. The plain forms touch nothing; the make_ forms first create the parent
// directory (and its missing ancestors) and throw std::filesystem::filesystem_error when that
// fails. Stateless; any thread.
#include <cstdint>
#include <string>

namespace tolvane {

// The format's limit for one file: a chunk ends at or before this byte of its data file, and no
// collection file, checkpoint or index record's chunk is taken whole beyond it (flatbuffers
// address less than 2^31 bytes).
inline constexpr uint64_t kMaxStoredFileBytes = 2147483647ULL;

// Subdirectory of a collection's directory that holds stage-1 fragments until they are merged.
inline constexpr const char* kFragmentedDir = "fragmented";

std::string checkpoint_path(const std::string& dir, const std::string& basename);  // {}.chk
std::string tdc_path(const std::string& dir, const std::string& basename);         // {}.tdc
std::string uuid_path(const std::string& dir, const std::string& basename);        // {}.uuid
std::string tdm_path(const std::string& dir, const std::string& basename, bool fragmented);
std::string iqm_path(const std::string& dir, const std::string& basename, bool fragmented);
std::string tds_path(const std::string& dir, const std::string& basename, uint64_t n,
                     bool fragmented);  // {}-{n}.tds
std::string iqs_path(const std::string& dir, const std::string& basename, uint64_t n,
                     bool fragmented);  // {}-{n}.iqs

std::string make_checkpoint_path(const std::string& dir, const std::string& basename);
std::string make_tdc_path(const std::string& dir, const std::string& basename);
std::string make_tdm_path(const std::string& dir, const std::string& basename, bool fragmented);
std::string make_iqm_path(const std::string& dir, const std::string& basename, bool fragmented);
std::string make_tds_path(const std::string& dir, const std::string& basename, uint64_t n,
                          bool fragmented);
std::string make_iqs_path(const std::string& dir, const std::string& basename, uint64_t n,
                          bool fragmented);

}  // namespace tolvane
