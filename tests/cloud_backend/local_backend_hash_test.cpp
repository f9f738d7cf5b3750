// The local backend with hash checks on: collection files checked against their central digests
// (the public cloud backend in the slot, against the loopback services), index and chunk digests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "cloud/cloud_test_env.hpp"
#include "support/cloud_collections.hpp"
#include "support/collection_builder.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/explorer_loggers.hpp"
#include "tolvane/client/local_authenticator.hpp"
#include "tolvane/client/local_backend_client.hpp"
#include "tolvane/client/tol_backend.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::CentralItem;
using testing::CollectionFile;
using testing::ScratchDir;

class LocalBackendHashes : public ::testing::Test {
 protected:
  void SetUp() override {
    register_explorer_loggers();
    create_loggers();
    services = cloud_test::Services::load();
    public_backend = testing::login_public_backend();
    LocalBackendConfig config("hashed", scratch.str(), true);
    local = std::make_unique<LocalBackendClient>(std::make_shared<LocalAuthenticator>("hashed"),
                                                 config);
  }
  void TearDown() override {
    local.reset();
    public_backend.reset();
    testing::clear_public_backend();
  }

  BackendStatus query() {
    local->query_tdcs();
    while (local->query_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return local->get_query_status();
  }
  std::shared_ptr<CollectionROI> load(const std::string& id) {
    auto roi = std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds());
    EXPECT_TRUE(local->load_collection(roi)) << id;
    local->join_load_collection_worker();
    std::shared_ptr<CollectionROI> out;
    if (local->get_loaded_roi(out)) local->pop_loaded_roi();
    return out;
  }
  std::set<std::string> ids() {
    std::set<std::string> out;
    for (const auto& [id, c] : local->get_tdcs()) out.insert(id);
    return out;
  }

  ScratchDir scratch;
  fs::path pub = scratch.path() / "public";
  cloud_test::Services services;
  std::shared_ptr<AwsBackendClient> public_backend;
  std::unique_ptr<LocalBackendClient> local;
};

TEST_F(LocalBackendHashes, OnlyCollectionsWithTheirCentralDigestAndAnIntactIndexAreListed) {
  auto good = testing::build_collection(pub, {.seed = 301});
  auto wrong = testing::build_collection(pub, {.seed = 302});
  auto unknown = testing::build_collection(pub, {.seed = 303});
  auto changed = testing::build_collection(
      pub, {.seed = 304, .flip = testing::ByteFlip{CollectionFile::TDM, 5}});
  testing::publish(pub, good.id, {.list_item = false});
  testing::publish(pub, wrong.id, {.central = CentralItem::WRONG_DIGEST, .list_item = false});
  testing::publish(pub, changed.id, {.list_item = false});
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  EXPECT_EQ(ids(), std::set<std::string>{good.id});
  EXPECT_EQ(local->get_invalid_tdcs(), (std::set<std::string>{wrong.id, unknown.id, changed.id}));
}

TEST_F(LocalBackendHashes, ChangedIndexesFailTheLoadAndChangedChunksReadAsNothing) {
  auto good = testing::build_collection(pub, {.seed = 305, .with_iq = true});
  testing::publish(pub, good.id, {.list_item = false});
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  ASSERT_EQ(ids(), std::set<std::string>{good.id});

  // The IQ index vanished after the query.
  const std::string iqm = good.path(CollectionFile::IQM);
  fs::rename(iqm, iqm + ".away");
  auto roi = load(good.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(local->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label,
            "Failed to calculate hash for .iqm file. This could be due to a corrupt file or a bug "
            "in the code. Please report this error to the developers.");
  fs::rename(iqm + ".away", iqm);

  // One byte of the tile index changed.
  const std::string tdm = good.path(CollectionFile::TDM);
  auto bytes = testing::read_bytes(tdm);
  bytes[3] ^= 0x01;
  testing::write_bytes(tdm, bytes);
  local->remove_collection_sets(good.id);
  roi = load(good.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(local->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label,
            "hash mismatch for .tdm file. This could be due to a corrupted file or a bug in the "
            "code. Please report this error to the developers.");
  bytes[3] ^= 0x01;
  testing::write_bytes(tdm, bytes);

  local->remove_collection_sets(good.id);
  load(good.id);
  ASSERT_EQ(local->get_load_status(), BackendStatus::FINISHED);
  std::vector<uint8_t> out;
  for (const auto& e : *local->get_iqm(good.id)) {
    local->get_iq(good.id, e, out);
    EXPECT_EQ(out, good.iqs_chunks.at(e->key_string()));
  }
  std::shared_ptr<TolMetadatum> first, last;
  for (const auto& e : *local->get_tdm(good.id)) {
    local->get_tds(good.id, e, out);
    EXPECT_EQ(out, good.tds_chunks.at(e->key_string()));
    if (e->file != 0) continue;
    if (!first || e->startByte < first->startByte) first = e;
    if (!last || e->startByte > last->startByte) last = e;
  }
  ASSERT_TRUE(first && last && first != last);
  const std::string tds0 = good.path(CollectionFile::TDS0);
  auto data = testing::read_bytes(tds0);
  data[first->startByte] ^= 0xff;
  testing::write_bytes(tds0, data);
  local->get_tds(good.id, first, out);
  EXPECT_TRUE(out.empty());
  fs::resize_file(tds0, last->startByte + last->sizeBytes - 1);
  local->get_tds(good.id, last, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tolvane
