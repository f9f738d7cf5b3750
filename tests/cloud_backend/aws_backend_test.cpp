// The public cloud backend against the loopback services: the list of collections from "TDC",
// loads of published collections (the builder's and the real one of the stage_collection
// fixture), chunk reads, central digests, tags, and the probe tool. Each case runs in a process of
// its own and starts from an empty "TDC".
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud/cloud_test_env.hpp"
#include "support/cloud_collections.hpp"
#include "support/collection_builder.hpp"
#include "support/staged_collection.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using cloud::AttributeMap;
using cloud::AttributeValue;
using testing::CentralItem;
using testing::CollectionFile;
using testing::ScratchDir;

// The label expected on a load whose .tdm digest does not match; AChangedIndexFailsTheLoad
// compares it in full.
constexpr const char* kTdmMismatch =
    "Hash mismatch for .tdm file. This could be due to a corrupted file or a bug in the code. "
    "Please report this error to the developers.";

// Formats as 32 lowercase hex digits, zero-padded: hex_id(7) gives twenty zeros then c0ffee000007,
// the collect_id in the golden Tag item below.
std::string hex_id(int n) { return fmt::format("{:032x}", 0xc0ffee000000ULL + n); }

// Each case gets fresh loggers, a capture sink whose contains() the tests query for log lines, an
// emptied TDC table and a logged-in public backend.
class CloudBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    register_explorer_loggers();
    create_loggers();
    capture = std::make_shared<cloud_test::CaptureSink>();
    // The sink is added before the services load and the login, so log lines from the login and
    // from every later worker can be checked.
    add_upload_sink(capture);
    services = cloud_test::Services::load();
    // Only the TDC table is reset; the data bucket keeps earlier objects, which is why each
    // builder collection uses a seed of its own.
    testing::reset_tdc_table();
    backend = testing::login_public_backend();
  }
  void TearDown() override {
    // The fixture's pointer is dropped before the public backend is cleared;
    // ConstructionAndTeardown clears first and then drops.
    backend.reset();
    testing::clear_public_backend();
  }

  // Waits up to 60 seconds for the status to leave LOADING, then returns the status as it stands;
  // on a timeout that is still LOADING, which fails any FINISHED or FAILED assertion.
  static BackendStatus wait_query(AwsBackendClient& b) {
    cloud_test::wait_for([&] { return b.get_query_status() != BackendStatus::LOADING; },
                         std::chrono::seconds(60));
    return b.get_query_status();
  }
  // Starts a list scan on the fixture's backend and blocks until it ends or the wait runs out.
  BackendStatus query() {
    backend->query_tdcs();
    return wait_query(*backend);
  }
  // Loads a listed collection; the region that came out of the queue (null when none did).
  std::shared_ptr<CollectionROI> load(const std::string& id) {
    auto roi = std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds());
    EXPECT_TRUE(backend->load_collection(roi)) << id;
    // Joining the worker makes the load synchronous, so the loaded queue has already been filled
    // when it is checked.
    backend->join_load_collection_worker();
    std::shared_ptr<CollectionROI> out;
    // The region is popped after it is read, so the next load in the same case starts with an
    // empty queue.
    if (backend->get_loaded_roi(out)) backend->pop_loaded_roi();
    return out;
  }
  // A backend whose DynamoDB client points at a closed port (endpoints are fixed at login).
  std::shared_ptr<AwsBackendClient> backend_without_dynamodb() {
    ::setenv("AWS_ENDPOINT_URL_DYNAMODB", cloud_test::local_url(cloud_test::closed_port()).c_str(),
             1);
    // The variable set just before points DynamoDB at a closed port, and this login fixes the
    // endpoints, so every DynamoDB request from this authenticator's clients fails.
    auto auth = std::make_shared<AnonAwsAuthenticator>(
        "Unreachable", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
    auth->login(AnonAwsCredentials{}, YAML::Node());
    // The login has to end before services.use() restores the environment; otherwise the clients
    // could pick up the reachable endpoint.
    EXPECT_TRUE(cloud_test::wait_for([&] { return auth->get_login_state() == kLoggedIn; },
                                     std::chrono::seconds(60)))
        << "the login did not end";
    services.use();  // the next logins reach DynamoDB again
    return std::make_shared<AwsBackendClient>(auth);
  }
  // A list item of a builder collection's metadata, under another uuid and basename.
  static AttributeMap list_item(const TDCMetadata& meta, const std::string& uuid,
                                const std::string& basename, const char* version = "2") {
    // Starts from the builder's list metadata, then overrides basename and uuid so many items can
    // share one built collection; a null version leaves the attribute out, which the "none" case
    // of ListsOnlyVersionTwoAndLater uses.
    AttributeMap m = testing::list_metadata(meta);
    m["basename"] = AttributeValue::S(basename);
    m["uuid"] = AttributeValue::S(uuid);
    AttributeMap item{{"uuid", AttributeValue::S(uuid)}, {"metadata", AttributeValue::M(m)}};
    if (version != nullptr) item["version"] = AttributeValue::N(version);
    return item;
  }

  std::shared_ptr<cloud_test::CaptureSink> capture;
  cloud_test::Services services;
  std::shared_ptr<AwsBackendClient> backend;
};

// The stored item of this tag is compared with the golden JSON in SavedTagIsItemFileAndKnownTag,
// so any change to these values must change that JSON too.
std::shared_ptr<Tag> make_tag(const std::string& collect_id, const std::string& uuid) {
  // The frequency bounds 8.0e9 and 8.0001e9 appear in the golden item as 8000000000 and
  // 8000100000.
  auto tag = std::make_shared<Tag>(
      uuid, "Tolvane Public", collect_id,
      tolvane_plugins::PortalBounds(1700000000.5, 1700000010.25, 8.0e9, 8.0001e9, -3.5, 20.0), 2, 1,
      "anonymous", "narrow line", 1700000123456);
  tag->updated_at_ms = 1700000123999;
  tag->up_votes = 4;
  tag->down_votes = 1;
  tag->net_votes = 3;
  TagComment comment;
  comment.uuid = "c0000000-0000-4000-8000-000000000001";
  comment.tag_uuid = uuid;
  comment.comment = "seen it too";
  comment.username = "anonymous";
  comment.created_at_ms = 1700000200000;
  comment.up_votes = 1;
  tag->comments.push_back(comment);
  return tag;
}

// --- The list ---

TEST_F(CloudBackend, ListsOnlyVersionTwoAndLater) {
  ScratchDir scratch;
  const auto meta = testing::build_collection(scratch.path()).metadata;
  // Four items, with version 1, no version, version 2 and version 3; only the last two are
  // expected in the list.
  const std::pair<const char*, const char*> versions[] = {
      {"v1", "1"}, {"none", nullptr}, {"v2", "2"}, {"v3", "3"}};
  int n = 0;
  for (const auto& [name, version] : versions) {
    // Each item gets hex_id(n) as its basename, so no two share a basename and none is dropped as
    // a duplicate.
    testing::put_list_item(list_item(*meta, name, hex_id(n++), version));
  }
  // Before any query the status is IDLE.
  EXPECT_EQ(backend->get_query_status(), BackendStatus::IDLE);
  ASSERT_EQ(query(), BackendStatus::FINISHED) << backend->get_query_error();
  int32_t changes = 0;
  // The optional out-parameter gives the change count: 1 after one finished scan, and
  // AFailedScanKeepsTheListAndSaysWhy shows that a failed scan leaves it unchanged.
  backend->get_query_status(&changes);
  EXPECT_EQ(changes, 1);
  std::set<std::string> uuids;
  // The list is keyed by basename, and each entry's key is checked against its own metadata.
  for (const auto& [id, c] : backend->get_tdcs()) {
    EXPECT_EQ(id, c->metadata->basename);
    uuids.insert(c->uuid);
  }
  EXPECT_EQ(uuids, (std::set<std::string>{"v2", "v3"}));
  EXPECT_TRUE(capture->contains("query_tdcs_worker found 2 items"));
}

TEST_F(CloudBackend, FollowsEveryPageAndRefusesAQueryWhileOneRuns) {
  ScratchDir scratch;
  const auto meta = testing::build_collection(scratch.path()).metadata;
  // 250 items, with uuids u000 to u249 and distinct basenames.
  for (int i = 0; i < 250; ++i) {
    testing::put_list_item(list_item(*meta, fmt::format("u{:03}", i), hex_id(i)));
  }
  backend->query_tdcs();
  // A second call while the worker runs is refused and logged, not queued.
  backend->query_tdcs();  // the worker is still reading pages
  EXPECT_TRUE(capture->contains("query_tdcs already in progress"));
  ASSERT_EQ(wait_query(*backend), BackendStatus::FINISHED) << backend->get_query_error();
  EXPECT_EQ(backend->get_tdcs().size(), 250u);  // three pages of at most 100
  EXPECT_TRUE(capture->contains("query_tdcs_worker found 250 items"));
}

// Both items have the basename hex_id(1), so only one of them can remain in the list, which is
// keyed by basename.
TEST_F(CloudBackend, OfTwoItemsWithOneBasenameTheLaterIsListed) {
  ScratchDir scratch;
  const auto meta = testing::build_collection(scratch.path()).metadata;
  testing::put_list_item(list_item(*meta, "first", hex_id(1)));
  testing::put_list_item(list_item(*meta, "second", hex_id(1)));
  // The order the scan yields them in decides.
  auto auth = std::dynamic_pointer_cast<AnonAwsAuthenticator>(backend->authenticator);
  // A raw scan of TDC returns both items in scan order; the test expects the one that comes second
  // to replace the first.
  auto raw = auth->get_dynamodb_client()->scan({"TDC", {}, 100, {}});
  ASSERT_TRUE(raw) << raw.error().describe();
  ASSERT_EQ(raw.result().items.size(), 2u);
  const std::string later = raw.result().items[1].at("uuid").text();
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  const auto listed = backend->get_tdcs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->second->uuid, later);
}

TEST_F(CloudBackend, SkipsItemsTheReadersCannotUse) {
  ScratchDir scratch;
  const auto meta = testing::build_collection(scratch.path()).metadata;
  // Each case names an item by its uuid and gives an edit to its metadata that the reader must
  // reject.
  struct Bad {
    const char* uuid;
    void (*change)(AttributeMap&);
  };
  const Bad bad[] = {
      {"no-grid-hz", [](AttributeMap& m) { m.erase("gridHz"); }},
      // The store refuses N texts such as "abc" or "1e999" (TdcItem tests their conversion); a
      // text where a number belongs and an int32 overflow reach the reader.
      {"grid-text", [](AttributeMap& m) { m["gridHz"] = AttributeValue::S("abc"); }},
      {"tile-huge", [](AttributeMap& m) { m["tileHeight"] = AttributeValue::N("3000000000"); }},
      {"tile-zero", [](AttributeMap& m) { m["tileWidth"] = AttributeValue::N("0"); }},
      {"grid-negative", [](AttributeMap& m) { m["gridSec"] = AttributeValue::N("-2"); }},
      {"path-basename", [](AttributeMap& m) { m["basename"] = AttributeValue::S("../x"); }},
  };
  int n = 0;
  for (const Bad& b : bad) {
    // Distinct basenames hex_id(0) to hex_id(5) keep a bad item from shadowing another bad item or
    // the good one.
    AttributeMap item = list_item(*meta, b.uuid, hex_id(n++));
    // The metadata map is copied out, edited and stored back under "metadata" before the item is
    // put.
    AttributeMap m = item.at("metadata").map();
    b.change(m);
    item["metadata"] = AttributeValue::M(m);
    testing::put_list_item(item);
  }
  // hex_id(99) lies outside the bad items' basenames, so the good item stands on its own.
  testing::put_list_item(list_item(*meta, "good", hex_id(99)));
  ASSERT_EQ(query(), BackendStatus::FINISHED) << backend->get_query_error();
  const auto listed = backend->get_tdcs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->second->uuid, "good");
  for (const Bad& b : bad) {
    // Every bad item is logged by its uuid; two of the reasons are then checked word for word.
    EXPECT_TRUE(capture->contains(std::string("skipping item ") + b.uuid)) << b.uuid;
  }
  // 3000000000 is above the int32 maximum of 2147483647, so stoi throws out_of_range and its
  // message becomes the reason.
  EXPECT_TRUE(capture->contains("skipping item tile-huge: stoi argument out of range"));
  EXPECT_TRUE(capture->contains("skipping item path-basename: basename \"../x\""));
}

TEST_F(CloudBackend, AFailedScanKeepsTheListAndSaysWhy) {
  ScratchDir scratch;
  const auto meta = testing::build_collection(scratch.path()).metadata;
  testing::put_list_item(list_item(*meta, "kept", hex_id(1)));
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  int32_t changes = 0;
  backend->get_query_status(&changes);
  ASSERT_EQ(changes, 1);

  // With the table gone, the next scan fails with ResourceNotFoundException.
  testing::delete_tdc_table();
  EXPECT_EQ(query(), BackendStatus::FAILED);
  EXPECT_EQ(backend->get_query_error().rfind(
                "Error loading list of collections: ResourceNotFoundException: ", 0),
            0u)
      << backend->get_query_error();
  // The failed scan leaves the change count at 1 and keeps the earlier list.
  backend->get_query_status(&changes);
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(backend->get_tdcs().size(), 1u);
  EXPECT_EQ(backend->get_tdcs().begin()->second->uuid, "kept");
  EXPECT_TRUE(capture->contains("query_tdcs_worker scan failed: "));
}

// --- Loads and chunks ---
// The data bucket keeps what every case of the run published: each builder collection here has a
// seed of its own, so no case finds another's objects.

TEST_F(CloudBackend, LoadsTheStagedCollectionChunkForChunk) {
  const auto staged = testing::staged_collection();
  // publish writes the list item unless it is given .list_item = false, as in later cases, so the
  // query lists the staged id.
  const auto published = testing::publish(staged.public_dir, staged.id);
  ASSERT_EQ(query(), BackendStatus::FINISHED) << backend->get_query_error();
  const auto roi = load(staged.id);
  ASSERT_TRUE(roi);
  // An empty label means the load reported no error.
  EXPECT_EQ(roi->label, "");
  EXPECT_EQ(backend->get_load_status(), BackendStatus::FINISHED);
  EXPECT_EQ(backend->get_collection(staged.id)->uuid, published.uuid);

  const auto tdm = backend->get_tdm(staged.id);
  // The expected record count is the .tdm file size divided by 88, the bytes of one record.
  EXPECT_EQ(tdm->size(), fs::file_size(staged.public_dir / (staged.id + ".tdm")) / 88);
  std::map<uint64_t, std::vector<uint8_t>> files;
  std::vector<uint8_t> chunk;
  // Each data file is read from disk once, when a record first names it, and every chunk must
  // equal that file's bytes from startByte up to stopByte.
  for (const auto& e : *tdm) {
    auto& file = files[e->file];
    if (file.empty()) {
      file = testing::read_bytes(tds_path(staged.public_dir.string(), staged.id, e->file, false));
    }
    backend->get_tds(staged.id, e, chunk);
    ASSERT_EQ(chunk, std::vector<uint8_t>(file.begin() + e->startByte, file.begin() + e->stopByte))
        << e->key_string();
  }
  // One chunk checked with the outside tools: the dd slice's b3sum is the record's digest.
  if (testing::have_tool("b3sum")) {
    // dd with bs=1 copies sizeBytes bytes starting at startByte, and b3sum's hex digest of them
    // must equal the record's hash.
    const auto& e = *tdm->begin();
    const std::string slice =
        fmt::format("dd if={} bs=1 skip={} count={} status=none | b3sum --no-names",
                    tds_path(staged.public_dir.string(), staged.id, e->file, false), e->startByte,
                    e->sizeBytes);
    EXPECT_EQ(testing::run_command(slice), crypto::bytes32_to_hex(e->hash));
  }

  ASSERT_TRUE(backend->iq_enabled(staged.id));
  const auto iqm = backend->get_iqm(staged.id);
  EXPECT_EQ(iqm->size(), fs::file_size(staged.public_dir / (staged.id + ".iqm")) / 88);
  // The last IQ record is read and compared with the bytes of its own .iqs file.
  const auto& e = *iqm->rbegin();
  const auto iqs =
      testing::read_bytes(iqs_path(staged.public_dir.string(), staged.id, e->file, false));
  backend->get_iq(staged.id, e, chunk);
  EXPECT_EQ(chunk, std::vector<uint8_t>(iqs.begin() + e->startByte, iqs.begin() + e->stopByte));

  // A range is exactly its bytes: 1000 to 1499 of the first data file.
  const auto& tds0 = files.at(0);
  // The ranged record below reads bytes 1000 to 1499, so the first data file must hold at least
  // 1500 bytes.
  ASSERT_GE(tds0.size(), 1500u);
  crypto::Digest digest{};
  crypto::blake3_digest(tds0.data() + 1000, 500, digest);
  // A hand-made record for 500 bytes at offset 1000 of file 0, carrying the BLAKE3 digest computed
  // just before over exactly those bytes.
  auto ranged = std::make_shared<TolMetadatum>(77, 77, 0, 0, 1000, 500, 0, digest);
  backend->get_tds(staged.id, ranged, chunk);
  EXPECT_EQ(chunk, std::vector<uint8_t>(tds0.begin() + 1000, tds0.begin() + 1500));
  // A digest that does not match leaves nothing.
  ranged->hash[0] ^= 1;
  backend->get_tds(staged.id, ranged, chunk);
  EXPECT_TRUE(chunk.empty());
  EXPECT_TRUE(capture->contains("get_tds: hash mismatch for " + staged.id));
  // The store answers "bytes=0-0" with the whole object: that is not the chunk, whatever its
  // digest says.
  crypto::blake3_digest(tds0.data(), 1, digest);
  // A one-byte range at offset 0 comes back as the whole first file, so the log reports its full
  // size rather than 1 and the chunk stays empty.
  backend->get_tds(staged.id, std::make_shared<TolMetadatum>(78, 78, 0, 0, 0, 1, 0, digest), chunk);
  EXPECT_TRUE(chunk.empty());
  EXPECT_TRUE(capture->contains(fmt::format("get_tds: {} bytes for ti(78)", tds0.size())));
}

TEST_F(CloudBackend, ACollectionStoredElsewhereIsNotRead) {
  ScratchDir scratch;
  const auto c = testing::build_collection(scratch.path(), {.seed = 16});
  // Publishing without the list item lets the test change its provider before putting it.
  auto published = testing::publish(c.dir, c.id, {.list_item = false});
  AttributeMap meta = published.list_item.at("metadata").map();
  // With provider set to LOCAL, the load fails and the label names that provider.
  meta["provider"] = AttributeValue::S("LOCAL");
  published.list_item["metadata"] = AttributeValue::M(meta);
  testing::put_list_item(published.list_item);
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  const auto roi = load(c.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(backend->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label, "This collection is not stored in the Tolvane cloud (provider LOCAL)");
  // Still marked loaded until acknowledged: chunk reads refuse it.
  std::vector<uint8_t> chunk{1};
  backend->get_tds(c.id, *c.tdm.begin(), chunk);
  EXPECT_TRUE(chunk.empty());
  EXPECT_TRUE(capture->contains("get_tds: provider is not aws"));
}

// A backend whose login never completed gets no clients: every request counts as failed.
TEST_F(CloudBackend, WithoutClientsEveryRequestFails) {
  auto auth = std::make_shared<AnonAwsAuthenticator>(
      "Nobody", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
  // The authenticator has never logged in.
  AwsBackendClient nobody(auth);
  nobody.query_tdcs();
  EXPECT_EQ(wait_query(nobody), BackendStatus::FAILED);
  EXPECT_EQ(nobody.get_query_error(),
            "Error loading list of collections: Not logged in to the Tolvane backend");
  // A central-digest query that cannot reach the store answers with the empty text.
  EXPECT_EQ(nobody.query_central_hash("u", hex_id(1)), "");
  const auto tag = make_tag(hex_id(1), "af0c6a52-3a0d-4c1b-9f3e-2a6b8c9d0e1f");
  EXPECT_FALSE(nobody.save_tag(tag));
  EXPECT_EQ(nobody.get_tags(hex_id(1)).size(), 0u);  // stored nowhere: not listed
  EXPECT_FALSE(nobody.save_external_tag(tag));
  EXPECT_TRUE(capture->contains("Not logged in!"));
}

TEST_F(CloudBackend, ProbeChunkEqualsThePublishedFile) {
  if (!testing::have_tool("b3sum")) GTEST_SKIP() << "b3sum not installed";
  const auto staged = testing::staged_collection();
  testing::publish(staged.public_dir, staged.id);
  // The index is read straight from the published directory, so the probe is compared against the
  // files on disk, not against the backend.
  const auto tdm = loadTDM((staged.public_dir / (staged.id + ".tdm")).string(), false, 0, "");
  ASSERT_TRUE(tdm);
  // The middle record, at index size / 2.
  const auto& e = *std::next((*tdm)->begin(), static_cast<long>((*tdm)->size() / 2));
  // use() sets the environment to the loopback services, and the probe, started as a shell
  // command, inherits it.
  services.use();
  int status = 0;
  // The probe writes the chunk named by ti, fi, tz and fz; b3sum turns it into one hex line that
  // is compared with the dd slice and with the record's digest.
  const std::string probe = testing::run_command(
      fmt::format("{} aws chunk {} {} {} {} {} | b3sum --no-names", TOLVANE_BACKEND_PROBE,
                  staged.id, e->ti, e->fi, e->tz, e->fz),
      &status);
  const std::string dd = testing::run_command(fmt::format(
      "dd if={} bs=1 skip={} count={} status=none | b3sum --no-names",
      tds_path(staged.public_dir.string(), staged.id, e->file, false), e->startByte, e->sizeBytes));
  EXPECT_EQ(probe, dd);
  EXPECT_EQ(probe, crypto::bytes32_to_hex(e->hash));
}

TEST_F(CloudBackend, WithoutIqNoIqIndexIsRead) {
  ScratchDir scratch;
  // Built without IQ files; after the load, get_iqm must throw out_of_range and no "got iqm" line
  // may be logged.
  const auto c = testing::build_collection(scratch.path(), {.seed = 13, .with_iq = false});
  testing::publish(c.dir, c.id);
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  const auto roi = load(c.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(backend->get_load_status(), BackendStatus::FINISHED);
  EXPECT_EQ(backend->get_tdm(c.id)->size(), c.tdm.size());
  EXPECT_THROW(backend->get_iqm(c.id), std::out_of_range);
  EXPECT_FALSE(capture->contains("got iqm"));
}

TEST_F(CloudBackend, AChangedIndexFailsTheLoad) {
  ScratchDir scratch;
  // A ByteFlip of TDM at 5 changes one byte of the index, so its digest no longer matches.
  const auto c = testing::build_collection(
      scratch.path(),
      {.seed = 12, .with_iq = true, .flip = testing::ByteFlip{CollectionFile::TDM, 5}});
  testing::publish(c.dir, c.id);
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  const auto roi = load(c.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(backend->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label, kTdmMismatch);
  // A failed load keeps no index, so get_tdm throws.
  EXPECT_THROW(backend->get_tdm(c.id), std::out_of_range);
  EXPECT_TRUE(
      capture->contains("Hash mismatch for " + c.id + ".tdm during load_collection_worker"));
}

TEST_F(CloudBackend, AMissingIndexFailsUntilItIsPublished) {
  ScratchDir scratch;
  const auto c = testing::build_collection(scratch.path(), {.seed = 11, .with_iq = true});
  // Everything but the .tdm is published, so the first load fails with NoSuchKey.
  testing::publish(c.dir, c.id, {.skip_suffixes = {".tdm"}});
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  auto roi = load(c.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(backend->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label.rfind("Error getting .tdm file: NoSuchKey: ", 0), 0u) << roi->label;

  // A failed collection stays marked loaded until this acknowledgement, which clears it so the
  // retry below runs a new load.
  backend->remove_collection_sets(c.id);  // the window's acknowledgement
  // Publishing again adds the missing .tdm.
  testing::publish(c.dir, c.id);
  roi = load(c.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(roi->label, "");
  EXPECT_EQ(backend->get_load_status(), BackendStatus::FINISHED);
  EXPECT_EQ(backend->get_iqm(c.id)->size(), c.iqm.size());
}

TEST_F(CloudBackend, AChangedChunkReadsAsNothing) {
  ScratchDir scratch;
  const auto clean = testing::build_collection(scratch.path() / "clean", {.seed = 14});
  // The same collection with one byte of its first chunk changed, published in its place.
  const auto flipped = testing::build_collection(
      scratch.path() / "flipped", {.seed = 14, .flip = testing::ByteFlip{CollectionFile::TDS0, 3}});
  ASSERT_EQ(flipped.id, clean.id);
  testing::publish(flipped.dir, flipped.id);
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  ASSERT_TRUE(load(clean.id));
  std::vector<uint8_t> chunk{1, 2, 3};
  int read = 0;
  for (const auto& e : *backend->get_tdm(clean.id)) {
    backend->get_tds(clean.id, e, chunk);
    // Byte 3 of file 0 lies in the chunk that starts at offset 0, and that chunk must read as
    // nothing.
    if (e->file == 0 && e->startByte == 0) {
      EXPECT_TRUE(chunk.empty());
    } else {
      EXPECT_EQ(chunk, clean.tds_chunks.at(e->key_string()));
      ++read;
    }
  }
  // At least one other chunk was compared, so the loop did more than reject.
  EXPECT_GT(read, 0);
}

// --- Central digests ---

TEST_F(CloudBackend, CentralHashOrTheEmptyText) {
  ScratchDir scratch;
  // Three collections with distinct seeds: one with a full central item, one whose item lacks the
  // digest, and one with no item.
  const auto a = testing::build_collection(scratch.path(), {.seed = 21});
  const auto b = testing::build_collection(scratch.path(), {.seed = 22});
  const auto c = testing::build_collection(scratch.path(), {.seed = 23});
  const auto published = testing::publish(a.dir, a.id, {.list_item = false});
  testing::publish(b.dir, b.id, {.central = CentralItem::NO_DIGEST, .list_item = false});
  testing::publish(c.dir, c.id, {.central = CentralItem::NONE, .list_item = false});

  EXPECT_EQ(backend->query_central_hash(a.uuid, a.id), a.tdc_hash);
  EXPECT_EQ(published.tdc_hash, a.tdc_hash);
  EXPECT_EQ(backend->query_central_hash(b.uuid, b.id), "");
  EXPECT_TRUE(
      capture->contains("LocalCollectionsDebug uuid " + b.uuid + " missing plain_tdc_hash field"));
  EXPECT_EQ(backend->query_central_hash(c.uuid, c.id), "");
  EXPECT_TRUE(capture->contains("Failed find " + c.uuid + " in LocalCollectionsDebug"));

  // A backend whose DynamoDB is unreachable logs the failure and also answers with the empty text.
  const auto unreachable = backend_without_dynamodb();
  EXPECT_EQ(unreachable->query_central_hash(a.uuid, a.id), "");
  EXPECT_TRUE(capture->contains("Failed to query local collection hash"));
}

// --- Tags ---

TEST_F(CloudBackend, SavedTagIsItemFileAndKnownTag) {
  const std::string id = hex_id(7);
  const std::string uuid = "5f0c6a52-3a0d-4c1b-9f3e-2a6b8c9d0e1f";
  const auto tag = make_tag(id, uuid);
  EXPECT_TRUE(backend->save_tag(tag));
  EXPECT_TRUE(capture->contains("AwsBackendClient::save_tag success"));

  auto auth = std::dynamic_pointer_cast<AnonAwsAuthenticator>(backend->authenticator);
  auto item = auth->get_dynamodb_client()->get_item("Tag", {{"uuid", AttributeValue::S(uuid)}});
  ASSERT_TRUE(item && item.result().has_value());
  const nlohmann::json golden = nlohmann::json::parse(R"({
    "uuid": {"S": "5f0c6a52-3a0d-4c1b-9f3e-2a6b8c9d0e1f"},
    "backend_name": {"S": "Tolvane Public"},
    "collect_id": {"S": "00000000000000000000c0ffee000007"},
    "tag_bounds": {"M": {
      "time": {"M": {"min": {"N": "1700000000.5"}, "max": {"N": "1700000010.25"}}},
      "freq": {"M": {"min": {"N": "8000000000"}, "max": {"N": "8000100000"}}},
      "power": {"M": {"min": {"N": "-3.5"}, "max": {"N": "20"}}}}},
    "primary_id": {"N": "2"},
    "secondary_id": {"N": "1"},
    "username": {"S": "anonymous"},
    "description": {"S": "narrow line"},
    "created_at_ms": {"N": "1700000123456"},
    "updated_at_ms": {"N": "1700000123999"},
    "deleted_at_ms": {"N": "0"},
    "version": {"N": "0"},
    "up_votes": {"N": "4"},
    "down_votes": {"N": "1"},
    "net_votes": {"N": "3"},
    "comments": {"L": [{"M": {
      "uuid": {"S": "c0000000-0000-4000-8000-000000000001"},
      "tag_uuid": {"S": "5f0c6a52-3a0d-4c1b-9f3e-2a6b8c9d0e1f"},
      "primary_id": {"N": "0"}, "secondary_id": {"N": "0"},
      "comment": {"S": "seen it too"}, "username": {"S": "anonymous"},
      "created_at_ms": {"N": "1700000200000"}, "updated_at_ms": {"N": "0"},
      "deleted_at_ms": {"N": "0"}, "version": {"N": "0"},
      "up_votes": {"N": "1"}, "down_votes": {"N": "0"}, "net_votes": {"N": "0"}}}]}
  })");
  // The store keeps numbers in their shortest form; the request wrote them with six decimals.
  EXPECT_EQ(cloud::to_json(*item.result()), golden) << cloud::to_json(*item.result()).dump(1);
  // tag_to_item shows the text that was sent before the store shortened it: 1700000000.5 went as
  // 1700000000.500000 and 20 as 20.000000.
  const auto sent = AwsBackendClient::tag_to_item(*tag).item.at("tag_bounds").map();
  EXPECT_EQ(sent.at("time").map().at("min").text(), "1700000000.500000");
  EXPECT_EQ(sent.at("power").map().at("max").text(), "20.000000");

  // The object key joins tags, the collection id and the uuid with backslashes and ends in .tdt.
  const std::string key = "tags\\" + id + "\\" + uuid + ".tdt";
  const auto keys = cloud_test::list_keys(services.s3, cloud::deployment::kTagsBucket, "tags");
  EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end());
  auto file = auth->get_s3_client()->get_object(cloud::deployment::kTagsBucket, key);
  ASSERT_TRUE(file) << file.error().describe();
  // The stored object must equal the tag's flatbuffer byte for byte.
  const auto bytes = tag->to_flatbuffer();
  EXPECT_EQ(file.result().body, std::string(bytes.begin(), bytes.end()));
  // The saved tag can also be read back through get_tags under its collection id.
  EXPECT_EQ(backend->get_tags(id).count(uuid), 1u);
}

TEST_F(CloudBackend, TagsWithoutDynamoDbAndExternalTags) {
  const std::string id = hex_id(8);
  const auto unreachable = backend_without_dynamodb();
  const auto tag = make_tag(id, "6f0c6a52-3a0d-4c1b-9f3e-2a6b8c9d0e1f");
  // On the unreachable backend the save fails and the tag is not listed.
  EXPECT_FALSE(unreachable->save_tag(tag));
  EXPECT_TRUE(capture->contains("AwsBackendClient::save_tag failed: "));
  EXPECT_EQ(unreachable->get_tags(id).count(tag->uuid), 0u);  // stored nowhere: not listed

  const auto external = make_tag(id, "7f0c6a52-3a0d-4c1b-9f3e-2a6b8c9d0e1f");
  // An external tag is written to ExternalTag and to the tag file, yet it is not among the
  // backend's own tags.
  EXPECT_TRUE(backend->save_external_tag(external));
  EXPECT_TRUE(capture->contains("AwsBackendClient::save_external_tag to db success"));
  auto auth = std::dynamic_pointer_cast<AnonAwsAuthenticator>(backend->authenticator);
  auto item = auth->get_dynamodb_client()->get_item("ExternalTag",
                                                    {{"uuid", AttributeValue::S(external->uuid)}});
  ASSERT_TRUE(item && item.result().has_value());
  EXPECT_TRUE(backend->get_all_tags().empty());
  const auto keys = cloud_test::list_keys(services.s3, cloud::deployment::kTagsBucket, "tags");
  EXPECT_NE(std::find(keys.begin(), keys.end(), "tags\\" + id + "\\" + external->uuid + ".tdt"),
            keys.end());
}

TEST_F(CloudBackend, TagsThatCannotNameTheirFileAreRefused) {
  // Three cases: a collect id with a parent step, a uuid with parent steps, and an uppercase uuid;
  // every save path must refuse each one and write no item.
  const struct {
    std::string collect_id, uuid;
  } cases[] = {
      {"../x", "8f0c6a52-3a0d-4c1b-9f3e-2a6b8c9d0e1f"},
      {hex_id(9), "../../8f0c6a52-3a0d-4c1b-9f3e-2a6b8c9d"},
      {hex_id(9), "8F0C6A52-3A0D-4C1B-9F3E-2A6B8C9D0E1F"},
  };
  auto auth = std::dynamic_pointer_cast<AnonAwsAuthenticator>(backend->authenticator);
  for (const auto& c : cases) {
    const auto tag = make_tag(c.collect_id, c.uuid);
    EXPECT_FALSE(backend->save_tag(tag)) << c.collect_id << " " << c.uuid;
    EXPECT_FALSE(backend->save_external_tag(tag));
    EXPECT_FALSE(backend->put_tag_file(tag));
    // For each uuid, both tables are checked for the absence of an item.
    for (const char* table : {"Tag", "ExternalTag"}) {
      auto item =
          auth->get_dynamodb_client()->get_item(table, {{"uuid", AttributeValue::S(c.uuid)}});
      ASSERT_TRUE(item);
      EXPECT_FALSE(item.result().has_value()) << table << " " << c.uuid;
    }
  }
  EXPECT_TRUE(capture->contains("refused tag"));
  // No key anywhere in the tags bucket may contain "..".
  for (const auto& key : cloud_test::list_keys(services.s3, cloud::deployment::kTagsBucket, "")) {
    EXPECT_EQ(key.find(".."), std::string::npos) << key;
  }
  EXPECT_TRUE(backend->get_all_tags().empty());
}

// --- Threads ---

// Chunk reads on four threads while the list is read again and tags are saved; run under
// ThreadSanitizer (-DTOLVANE_TSAN=ON) this must report nothing.
TEST_F(CloudBackend, ConcurrentReadsRescansAndTags) {
  ScratchDir scratch;
  const auto c = testing::build_collection(scratch.path(), {.seed = 15, .with_iq = true});
  testing::publish(c.dir, c.id);
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  ASSERT_TRUE(load(c.id));
  const auto tdm = backend->get_tdm(c.id);
  // Counts, across all threads, the chunk reads that differ from the built bytes.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Each of the four readers reads every chunk five times into a buffer of its own.
    readers.emplace_back([&] {
      std::vector<uint8_t> chunk;
      for (int round = 0; round < 5; ++round) {
        for (const auto& e : *tdm) {
          backend->get_tds(c.id, e, chunk);
          if (chunk != c.tds_chunks.at(e->key_string())) ++wrong;
        }
      }
    });
  }
  // Meanwhile the main thread starts a rescan, saves a tag and waits for the scan, three times;
  // the three uuids differ only in their last two hex digits.
  for (int i = 0; i < 3; ++i) {
    backend->query_tdcs();
    backend->save_tag(make_tag(c.id, fmt::format("9f0c6a52-3a0d-4c1b-9f3e-2a6b8c9d0e{:02x}", i)));
    wait_query(*backend);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // All three tags are listed once the readers have joined.
  EXPECT_EQ(backend->get_tags(c.id).size(), 3u);
}

// --- Life ---

class OtherAuthenticator : public BaseAuthenticator {
 public:
  // The authenticator reports itself logged in but is not the anonymous type, so only the
  // constructor's type check can reject it.
  OtherAuthenticator() : BaseAuthenticator("Other") {}
  void login(const BaseCredentials&, YAML::Node) override {}
  void logout() override {}
  LoginState get_login_state() override { return kLoggedIn; }
};

TEST_F(CloudBackend, ConstructionAndTeardown) {
  auto other = std::make_shared<OtherAuthenticator>();
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the runtime_error.
  EXPECT_THROW(
      {
        try {
          AwsBackendClient b(other);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "DEVELOPER ERROR. Anonymous authenticator cast failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(backend->get_provider(), Provider::AWS);
  EXPECT_TRUE(backend->check_data_hash());
  EXPECT_EQ(backend->is_secure(), 1);
  EXPECT_EQ(std::string(backend->get_display_label()),
            ICON_FA_CLOUD " " ICON_FA_CHECK " Tolvane Public");
  EXPECT_EQ(backend->get_username(), "anonymous");
  // tol_backend holds the same backend that the fixture logged in.
  EXPECT_TRUE(tol_backend == backend);
  // Both the global and the fixture's pointer are released before the destructor's log line is
  // expected.
  testing::clear_public_backend();
  backend.reset();
  EXPECT_TRUE(capture->contains("AwsBackendClient destructor complete"));
}

}  // namespace
}  // namespace tolvane
