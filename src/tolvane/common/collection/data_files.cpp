/*
 * Builds a collection's file paths from a directory and a basename. The tdm, iqm, tds and iqs
 * paths go under the fragmented subdirectory when asked; the checkpoint, tdc and uuid paths never
 * do. Each make_ variant returns the same path as its plain form after creating the parent
 * directory, with create_directories throwing on failure.
 */
#include "tolvane/common/collection/data_files.hpp"

#include <filesystem>

#include <fmt/format.h>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Example: join("/data", true, "abc.tdm") gives "/data/fragmented/abc.tdm", and with false it
// gives "/data/abc.tdm".
std::string join(const std::string& dir, bool fragmented, const std::string& name) {
  fs::path p(dir);
  if (fragmented) p /= kFragmentedDir;
  return (p / name).string();
}

std::string ensure_parent(const std::string& path) {
  const auto parent = fs::path(path).parent_path();
  // A bare relative name has an empty parent, so nothing is created. An existing parent is left
  // alone.
  if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
  return path;
}

}  // namespace

std::string checkpoint_path(const std::string& dir, const std::string& basename) {
  return join(dir, false, basename + ".chk");
}
std::string tdc_path(const std::string& dir, const std::string& basename) {
  return join(dir, false, basename + ".tdc");
}
std::string uuid_path(const std::string& dir, const std::string& basename) {
  return join(dir, false, basename + ".uuid");
}
std::string tdm_path(const std::string& dir, const std::string& basename, bool fragmented) {
  return join(dir, fragmented, basename + ".tdm");
}
std::string iqm_path(const std::string& dir, const std::string& basename, bool fragmented) {
  return join(dir, fragmented, basename + ".iqm");
}
std::string tds_path(const std::string& dir, const std::string& basename, uint64_t n,
                     bool fragmented) {
  // Segment files number by n: tds_path("/d", "abc", 3, false) gives "/d/abc-3.tds".
  return join(dir, fragmented, fmt::format("{}-{}.tds", basename, n));
}
std::string iqs_path(const std::string& dir, const std::string& basename, uint64_t n,
                     bool fragmented) {
  return join(dir, fragmented, fmt::format("{}-{}.iqs", basename, n));
}

std::string make_checkpoint_path(const std::string& dir, const std::string& basename) {
  // The parent is created before the path is returned, so a file can be opened at it directly.
  return ensure_parent(checkpoint_path(dir, basename));
}
std::string make_tdc_path(const std::string& dir, const std::string& basename) {
  return ensure_parent(tdc_path(dir, basename));
}
std::string make_tdm_path(const std::string& dir, const std::string& basename, bool fragmented) {
  return ensure_parent(tdm_path(dir, basename, fragmented));
}
std::string make_iqm_path(const std::string& dir, const std::string& basename, bool fragmented) {
  return ensure_parent(iqm_path(dir, basename, fragmented));
}
std::string make_tds_path(const std::string& dir, const std::string& basename, uint64_t n,
                          bool fragmented) {
  return ensure_parent(tds_path(dir, basename, n, fragmented));
}
std::string make_iqs_path(const std::string& dir, const std::string& basename, uint64_t n,
                          bool fragmented) {
  return ensure_parent(iqs_path(dir, basename, n, fragmented));
}

}  // namespace tolvane
