#pragma once
// The one real collection of a test run, made by the ctest fixture stage_collection (make_guppi
// and the stage runner, as scripts/demo does): 4 channels of a synthetic recording with two tones,
// IQ tiles on, 60 kHz bins, the whole zoom pyramid, in TOLVANE_STAGE_COLLECTION_DIR/public.
// Only test suites whose names begin with "Staged" get the fixture (tests/CMakeLists.txt). The
// fixture's folder is shared by every test of the run: copy it before changing anything.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tolvane::testing {

struct StagedCollection {
  std::filesystem::path public_dir;  // the folder with the collection's files
  std::string id;                    // the collection id (the stem of its files)
};

// The fixture's collection, read only. Throws when the fixture has not run.
inline StagedCollection staged_collection() {
  const std::filesystem::path dir = std::filesystem::path(TOLVANE_STAGE_COLLECTION_DIR) / "public";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".tdc") return {dir, entry.path().stem().string()};
  }
  throw std::runtime_error("No staged collection in " + dir.string() +
                           ": run the test through ctest (fixture stage_collection)");
}

// A private copy of the collection's files in `dest` (created when missing).
inline StagedCollection copy_staged_collection(const std::filesystem::path& dest) {
  const StagedCollection source = staged_collection();
  std::filesystem::create_directories(dest);
  for (const auto& entry : std::filesystem::directory_iterator(source.public_dir)) {
    std::filesystem::copy(entry.path(), dest / entry.path().filename(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }
  return {dest, source.id};
}

}  // namespace tolvane::testing
