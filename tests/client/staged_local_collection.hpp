#pragma once
// A copy of the staged collection (IQ on, two tones), listed and loaded by a real local backend,
// with the Explorer's settings in a scratch share. Renderers and portals open audio sinks, so SDL's
// disk driver writes into a scratch folder of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "explorer_test_support.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane::test {

class StagedLocalCollection : public ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    audio_dir_ = std::make_unique<testing::ScratchDir>("audio");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("TOLVANE_AUDIO_DISK_DIR", audio_dir_->str().c_str(), 1);
    data_ = std::make_unique<testing::ScratchDir>("data");
    staged_ = testing::copy_staged_collection(data_->path() / "public");
    local_ = std::make_unique<testing::RealLocalBackend>(data_->path(), false);
    ASSERT_EQ(local_->query(), BackendStatus::FINISHED);
    local_->load(staged_.id);
    collection_ = local_->client->get_collection(staged_.id);
  }
  void TearDown() override {
    local_.reset();
    ::unsetenv("SDL_AUDIODRIVER");
    ::unsetenv("TOLVANE_AUDIO_DISK_DIR");
    ExplorerSettings::TearDown();
  }

  std::unique_ptr<testing::ScratchDir> audio_dir_, data_;
  testing::StagedCollection staged_;
  std::unique_ptr<testing::RealLocalBackend> local_;
  std::shared_ptr<TolCollection> collection_;
};

}  // namespace tolvane::test
