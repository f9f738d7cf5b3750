// The local backend with hash checks on: collection files checked against their central digests
// (the public cloud backend in the slot, against the loopback services), index and chunk digests.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "cloud/cloud_test_env.hpp"
#include "common/settings/config_test_support.hpp"
#include "support/cloud_collections.hpp"
#include "support/collection_builder.hpp"
#include "support/staged_collection.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/local_collection_records.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::CentralItem;
using testing::CollectionFile;
using testing::ScratchDir;

// Each test gets a scratch data directory, the loopback services, a public backend already logged
// in and in the slot, and a local backend client over the scratch directory with hash checks on.
class LocalBackendHashes : public ::testing::Test {
 protected:
  // The services load before the login, because the login goes through them; the local client is
  // built last, once the public backend that holds the central digests is in place.
  void SetUp() override {
    register_explorer_loggers();
    create_loggers();
    services = cloud_test::Services::load();
    public_backend = testing::login_public_backend();
    LocalBackendConfig config("hashed", scratch.str(), true);
    local = std::make_unique<LocalBackendClient>(std::make_shared<LocalAuthenticator>("hashed"),
                                                 config);
  }
  // Teardown runs in reverse: the local client goes first, then the public backend handle, then
  // the slot is emptied.
  void TearDown() override {
    local.reset();
    public_backend.reset();
    testing::clear_public_backend();
  }

  // Joining the query worker before reading the status means the caller sees the final outcome,
  // not a status still in progress.
  BackendStatus query() {
    local->query_tdcs();
    local->join_query_worker();
    return local->get_query_status();
  }
  // Returns the ROI the load produced, or null if none was produced; a false return from
  // load_collection is recorded as a failure naming the id, but the worker is still joined.
  std::shared_ptr<CollectionROI> load(const std::string& id) {
    auto roi = std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds());
    EXPECT_TRUE(local->load_collection(roi)) << id;
    local->join_load_collection_worker();
    std::shared_ptr<CollectionROI> out;
    // Popping the ROI means a later load in the same test reads its own ROI, not this one.
    if (local->get_loaded_roi(out)) local->pop_loaded_roi();
    return out;
  }
  // A set, so the comparisons do not depend on listing order.
  std::set<std::string> ids() {
    std::set<std::string> out;
    for (const auto& [id, c] : local->get_tdcs()) out.insert(id);
    return out;
  }

  ScratchDir scratch;
  // The folder under the data root where the tests build and publish their collections.
  fs::path pub = scratch.path() / "public";
  cloud_test::Services services;
  std::shared_ptr<AwsBackendClient> public_backend;
  // Reset in TearDown before the public backend it checks against.
  std::unique_ptr<LocalBackendClient> local;
};

// The four collections cover each outcome: published with its true digest, published with a wrong
// central digest, never published, and published with a corrupt index. Only the first may be
// listed.
TEST_F(LocalBackendHashes, OnlyCollectionsWithTheirCentralDigestAndAnIntactIndexAreListed) {
  auto good = testing::build_collection(pub, {.seed = 301});
  auto wrong = testing::build_collection(pub, {.seed = 302});
  auto unknown = testing::build_collection(pub, {.seed = 303});
  // Byte 5 of the tile index is flipped at build time, so the index no longer matches the digest
  // its collection names, and the collection is invalid even though it is published.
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
  // Renaming instead of deleting lets the index be put back byte for byte before the next step.
  fs::rename(iqm, iqm + ".away");
  auto roi = load(good.id);
  ASSERT_TRUE(roi);
  // The load fails, but an ROI is still handed back, with the reason in its label.
  EXPECT_EQ(local->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label,
            "Failed to calculate hash for .iqm file. This could be due to a corrupt file or a bug "
            "in the code. Please report this error to the developers.");
  fs::rename(iqm + ".away", iqm);

  // One byte of the tile index changed.
  const std::string tdm = good.path(CollectionFile::TDM);
  auto bytes = testing::read_bytes(tdm);
  // XOR is its own inverse, so applying the same flip again further down restores the exact
  // original bytes.
  bytes[3] ^= 0x01;
  testing::write_bytes(tdm, bytes);
  // Dropping the collection's sets makes the next load read the files again.
  local->remove_collection_sets(good.id);
  roi = load(good.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(local->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label,
            "hash mismatch for .tdm file. This could be due to a corrupted file or a bug in the "
            "code. Please report this error to the developers.");
  bytes[3] ^= 0x01;
  testing::write_bytes(tdm, bytes);

  // With both indexes restored, the load must finish and every chunk must read back as the bytes
  // the builder recorded under its key.
  local->remove_collection_sets(good.id);
  load(good.id);
  ASSERT_EQ(local->get_load_status(), BackendStatus::FINISHED);
  std::vector<uint8_t> out;
  for (const auto& e : *local->get_iqm(good.id)) {
    local->get_iq(good.id, e, out);
    EXPECT_EQ(out, good.iqs_chunks.at(e->key_string()));
  }
  // Of the chunks in data file 0, first has the lowest start byte and last the highest; they must
  // differ so that damaging one leaves the other intact.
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
  // Inverting every bit of the chunk's first byte breaks its digest, so the read gives back
  // nothing rather than the bad bytes.
  data[first->startByte] ^= 0xff;
  testing::write_bytes(tds0, data);
  local->get_tds(good.id, first, out);
  EXPECT_TRUE(out.empty());
  // Cutting the file one byte short of the last chunk's end leaves that chunk incomplete, and that
  // read also gives back nothing.
  fs::resize_file(tds0, last->startByte + last->sizeBytes - 1);
  local->get_tds(good.id, last, out);
  EXPECT_TRUE(out.empty());
}

// The real collection of the stage runner, in a copy of its data directory, read with hash checks
// against its published central digest: every chunk is the byte slice its index entry names, and
// the probe's bytes are dd's.
TEST_F(LocalBackendHashes, StagedCollectionReadsAsItsFilesSliceForSlice) {
  const auto staged = testing::copy_staged_collection(pub);
  testing::publish(pub, staged.id, {.list_item = false});
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  ASSERT_EQ(ids(), std::set<std::string>{staged.id});
  const auto roi = load(staged.id);
  ASSERT_TRUE(roi);
  ASSERT_EQ(local->get_load_status(), BackendStatus::FINISHED);

  // Reads the whole file on every call and copies the range [start, start+size). For example,
  // start 100 and size 24 gives bytes 100 to 123.
  const auto slice = [](const std::string& file, uint64_t start, uint64_t size) {
    const auto bytes = testing::read_bytes(file);
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(start),
                                bytes.begin() + static_cast<long>(start + size));
  };
  const auto tdm = local->get_tdm(staged.id);
  EXPECT_EQ(tdm->size(), fs::file_size(pub / (staged.id + ".tdm")) / 88);
  std::vector<uint8_t> chunk;
  for (const auto& e : *tdm) {
    local->get_tds(staged.id, e, chunk);
    ASSERT_EQ(chunk,
              slice(tds_path(pub.string(), staged.id, e->file, false), e->startByte, e->sizeBytes))
        << e->key_string();
    // Besides matching the file slice, each chunk's BLAKE3 digest must equal the hash stored in
    // its index entry.
    crypto::Digest digest;
    crypto::blake3_digest(chunk.data(), chunk.size(), digest);
    ASSERT_EQ(digest, e->hash) << e->key_string();
  }
  ASSERT_TRUE(local->iq_enabled(staged.id));
  const auto iqm = local->get_iqm(staged.id);
  EXPECT_EQ(iqm->size(), fs::file_size(pub / (staged.id + ".iqm")) / 88);
  for (const auto& e : *iqm) {
    local->get_iq(staged.id, e, chunk);
    ASSERT_EQ(chunk,
              slice(iqs_path(pub.string(), staged.id, e->file, false), e->startByte, e->sizeBytes))
        << e->key_string();
  }

  // The checks against the probe process need b3sum; without it the test is skipped, but only
  // after the in-process checks above have passed.
  if (!testing::have_tool("b3sum")) GTEST_SKIP() << "b3sum not installed";
  services.use();
  const std::string data = scratch.str();
  // The probe cases use one tile chunk, taken from the middle of the tile index, and the last IQ
  // entry.
  const auto& t = *std::next(tdm->begin(), static_cast<long>(tdm->size() / 2));
  const auto& q = *iqm->rbegin();
  const struct {
    std::string command;
    std::string file;
    uint64_t start, size;
    std::string digest;
  } cases[] = {
      {fmt::format("chunk {} {} {} {} {}", staged.id, t->ti, t->fi, t->tz, t->fz),
       tds_path(pub.string(), staged.id, t->file, false), t->startByte, t->sizeBytes,
       crypto::bytes32_to_hex(t->hash)},
      {fmt::format("iq {} {} {} {} {}", staged.id, q->ti, q->fi, q->fes, q->ci),
       iqs_path(pub.string(), staged.id, q->file, false), q->startByte, q->sizeBytes,
       crypto::bytes32_to_hex(q->hash)},
  };
  for (const auto& c : cases) {
    // Each case runs with and without the hashes flag, and both runs must print exactly the bytes
    // dd cuts from the data file.
    for (const char* hashes : {"--hashes", ""}) {
      const fs::path out = scratch.path() / "probe.out";
      int status = -1;
      testing::run_command(fmt::format("{} local {} {} {} > {}", TOLVANE_BACKEND_PROBE, data,
                                       hashes, c.command, out.string()),
                           &status);
      // With no file names, b3sum prints only the digest, so the probe output and the dd output
      // compare as plain strings.
      const std::string probe = testing::run_command("b3sum --no-names " + out.string());
      const std::string dd = testing::run_command(
          fmt::format("dd if={} bs=1 skip={} count={} status=none | b3sum --no-names", c.file,
                      c.start, c.size));
      EXPECT_EQ(status, 0) << c.command << " " << hashes;
      EXPECT_EQ(probe, dd) << c.command << " " << hashes;
      // A BLAKE3 digest is 32 bytes, or 64 hex characters, so the first 64 characters of b3sum's
      // output must equal the index entry's hash.
      EXPECT_EQ(probe.substr(0, 64), c.digest) << c.command;
    }
  }

  // A tag file saved through the probe lands in the collection's tag folder.
  const auto tag =
      std::make_shared<Tag>("0123abcd-0000-4000-8000-00000000cafe", "test", staged.id,
                            tolvane_plugins::PortalBounds(), 1, 2, "user", "a tone", 5);
  const fs::path tag_file = scratch.path() / "new.tdt";
  // The probe's save-tag command reads the tag back from this flatbuffer file.
  testing::write_bytes(tag_file.string(), tag->to_flatbuffer());
  int status = -1;
  const std::string written = testing::run_command(
      fmt::format("{} local {} save-tag {}", TOLVANE_BACKEND_PROBE, data, tag_file.string()),
      &status);
  // The tag should be stored in the collection's folder under the data root, named by its UUID
  // with the .tdt extension.
  const fs::path expected = pub / staged.id / "0123abcd-0000-4000-8000-00000000cafe.tdt";
  EXPECT_EQ(status, 0);
  // The probe prints the path it wrote, and the file holds the same flatbuffer bytes.
  EXPECT_EQ(written, expected.string());
  EXPECT_EQ(testing::read_bytes(expected.string()), tag->to_flatbuffer());
}

// Collections made by the Engine in local-only mode have no item in the cloud table; their item,
// with its digest, is in the Engine's local record store of the share directory.
class LocalOnlyCollections : public LocalBackendHashes {
 protected:
  // The share directory must exist and Config must be created before the base SetUp. The assertion
  // confirms that Config took its share path from TOLVANE_SHARE, which the share_env member set
  // when the fixture was constructed.
  void SetUp() override {
    fs::create_directories(scratch.path() / "share");
    Config::create_instance();
    ASSERT_EQ(Config::share_path(), scratch.path() / "share");
    LocalBackendHashes::SetUp();
  }
  // Config is destroyed after the base teardown, in reverse order of setup.
  void TearDown() override {
    LocalBackendHashes::TearDown();
    Config::destroy_instance();
  }
  // The item as the Engine leaves it: registered at the start of the job, replaced at its end
  // by the final item carrying "plain_tdc_hash".
  void record(const TDCMetadata& metadata) {
    // The records live in the default directory, which is resolved under the share path configured
    // for this fixture.
    LocalCollectionRecords records(LocalCollectionRecords::default_directory(), nullptr);
    // Putting and then updating the item mirrors a job's start and end, leaving the final item in
    // place.
    ASSERT_EQ(put_collection_item(records, metadata).status, RecordStatus::OK);
    ASSERT_EQ(update_collection_item(records, metadata).status, RecordStatus::OK);
  }

  // Member initializers run when the fixture is constructed, so the variable is already set when
  // SetUp creates Config.
  tolvane_test::ScopedEnv share_env{"TOLVANE_SHARE", (scratch.path() / "share").string()};
};

TEST_F(LocalOnlyCollections, AreCheckedAgainstTheLocalRecordWhenTheTableHasNoItem) {
  auto made = testing::build_collection(pub, {.seed = 311});
  auto other = testing::build_collection(pub, {.seed = 312});  // its record holds another digest
  auto unrecorded = testing::build_collection(pub, {.seed = 313});
  auto damaged = testing::build_collection(pub, {.seed = 314});
  record(*made.metadata);
  auto changed = *other.metadata;
  // Sixty-four '0' characters replace the index digest, so this record disagrees with the
  // collection's own files.
  changed.tdmHash = std::string(64, '0');
  record(changed);
  record(*damaged.metadata);
  const fs::path damaged_file =
      collection_record_path(LocalCollectionRecords::default_directory(), damaged.uuid, damaged.id);
  // Two bytes of truncated JSON make the record unreadable; the query still finishes, and the
  // collection counts as invalid.
  testing::write_bytes(damaged_file.string(), {'{', '"'});

  ASSERT_EQ(query(), BackendStatus::FINISHED);
  EXPECT_EQ(ids(), std::set<std::string>{made.id});
  EXPECT_EQ(local->get_invalid_tdcs(),
            (std::set<std::string>{other.id, unrecorded.id, damaged.id}));

  // The index is still checked against the digest its collection file names.
  const std::string tdm = made.path(CollectionFile::TDM);
  auto bytes = testing::read_bytes(tdm);
  bytes[7] ^= 0x10;
  testing::write_bytes(tdm, bytes);
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(local->get_invalid_tdcs().count(made.id));
}

TEST_F(LocalOnlyCollections, AreListedWithoutACloudLogin) {
  auto made = testing::build_collection(pub, {.seed = 315});
  record(*made.metadata);
  // The slot holds a public backend whose login never completed: it has no clients.
  testing::clear_public_backend();
  public_backend.reset();
  {
    std::lock_guard lock(tol_backend_mutex);
    tol_backend = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
        "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"}));
  }
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  EXPECT_EQ(ids(), std::set<std::string>{made.id});
}

// No public backend at all (its login declined): the local records alone check the collection
// files; a collection without one is skipped and counted as waiting for the login.
TEST_F(LocalOnlyCollections, AreListedWithNoPublicBackend) {
  auto made = testing::build_collection(pub, {.seed = 316});
  auto unrecorded = testing::build_collection(pub, {.seed = 317});
  record(*made.metadata);
  testing::clear_public_backend();
  public_backend.reset();
  // The query error is printed if the query does not finish.
  ASSERT_EQ(query(), BackendStatus::FINISHED) << local->get_query_error();
  EXPECT_EQ(ids(), std::set<std::string>{made.id});
  EXPECT_EQ(local->get_invalid_tdcs(), std::set<std::string>{unrecorded.id});
  // Only the unrecorded collection has nothing to check its digest against, so it is counted as
  // waiting for the login.
  EXPECT_EQ(local->unchecked_without_public_backend(), 1u);

  // Once the unrecorded collection's file is removed, the count drops to 0, so the count is
  // rebuilt on each query rather than added to.
  fs::remove(unrecorded.path(CollectionFile::TDC));
  ASSERT_EQ(query(), BackendStatus::FINISHED);
  EXPECT_EQ(ids(), std::set<std::string>{made.id});
  EXPECT_EQ(local->unchecked_without_public_backend(), 0u);
}

// Each collection and index file is read once and its digest checked on the bytes that are then
// parsed: a file replaced right after its digest was taken (at the backend's hook point) is not
// the one used. The collection file is swapped for one with another time span, the indexes cut to
// their first half in whole records.
TEST_F(LocalOnlyCollections, AFileReplacedAfterItsDigestIsNotTheOneUsed) {
  auto made = testing::build_collection(pub, {.seed = 318, .with_iq = true});
  record(*made.metadata);
  testing::clear_public_backend();
  public_backend.reset();
  // The destructor removes the hooks even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { hook_points::install({}, {}); }
  } restore;

  const std::string tdc = made.path(CollectionFile::TDC);
  const auto tdc_bytes = testing::read_bytes(tdc);
  // The copy differs only in time_max and is saved in a separate folder; the hook then moves it
  // over the collection file right after that file's digest was taken.
  auto other = std::make_shared<TDCMetadata>(*made.metadata);
  other->bounds.time_max = 9e9;
  const fs::path other_dir = scratch.path() / "other";
  ASSERT_TRUE(saveTDC(other_dir.string(), other, spdlog::default_logger(), false));
  hook_points::install(
      [&](std::string_view) { fs::rename(tdc_path(other_dir.string(), made.id), tdc); },
      {"local.tdc_digested"});
  ASSERT_EQ(query(), BackendStatus::FINISHED) << local->get_query_error();
  ASSERT_EQ(ids(), std::set<std::string>{made.id});
  // The listed metadata keeps the original time_max, so it was parsed from the bytes that were
  // digested and not from the file that replaced them.
  EXPECT_EQ(local->get_tdcs().at(made.id)->metadata->bounds.time_max,
            made.metadata->bounds.time_max);
  // The rename swapped out the file, so its original bytes are written back before the index
  // cases.
  testing::write_bytes(tdc, tdc_bytes);

  for (const auto file : {CollectionFile::TDM, CollectionFile::IQM}) {
    const bool iq = file == CollectionFile::IQM;
    SCOPED_TRACE(iq ? "iqm" : "tdm");
    const std::string index = made.path(file);
    const auto bytes = testing::read_bytes(index);
    // Counts only whole records; requiring at least 2 makes half a count that is nonzero and short
    // of the whole. For example, 5 records are cut to 2 whole records.
    const uint64_t records = bytes.size() / kMetadatumRecordBytes;
    ASSERT_GE(records, 2u);
    hook_points::install(
        [&](std::string_view) { fs::resize_file(index, records / 2 * kMetadatumRecordBytes); },
        {iq ? "local.iqm_digested" : "local.tdm_digested"});
    local->remove_collection_sets(made.id);
    load(made.id);
    // The hook is removed right after the load, so the truncation happens only during this load.
    hook_points::install({}, {});
    ASSERT_EQ(local->get_load_status(), BackendStatus::FINISHED);
    // The loaded index still has every record, so it was parsed from the bytes read before the
    // hook cut the file.
    EXPECT_EQ(iq ? local->get_iqm(made.id)->size() : local->get_tdm(made.id)->size(), records);
    testing::write_bytes(index, bytes);
  }
}

}  // namespace
}  // namespace tolvane
