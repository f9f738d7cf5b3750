// The local backend over builder collections in scratch folders: the scan's verdicts, loads,
// chunk reads, tags and the query worker's life. Checks with the central digest need the public
// cloud backend and live with the cloud tests.
#include "tolvane/client/backends/local_backend_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/collection_builder.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::build_collection;
using testing::CollectionFile;
using Backend = testing::RealLocalBackend;
using testing::ScratchDir;

// Every path under dir, recursively. Comparing two walks shows whether anything was created or
// removed, though not whether contents changed.
std::set<std::string> walk(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

std::shared_ptr<Tag> make_tag(const std::string& uuid, const std::string& collect_id) {
  return std::make_shared<Tag>(uuid, "test", collect_id, tolvane_plugins::PortalBounds(), 1, 2,
                               "user", "a whistle", 5);
}

// A well-formed lower-case UUID. Its upper-case spelling is refused further down.
constexpr const char* kTagUuid = "0123abcd-0000-4000-8000-00000000beef";

TEST(LocalBackend, EmptyAndMissingPublicFolders) {
  ScratchDir scratch;
  fs::create_directories(scratch.path() / "public");
  // The second argument turns hash checks off here; the tests that pass true are the hash-check
  // ones.
  Backend empty(scratch.path(), false);
  EXPECT_EQ(empty.query(), BackendStatus::FINISHED);
  EXPECT_TRUE(empty->get_tdcs().empty());
  EXPECT_TRUE(empty->get_invalid_tdcs().empty());
  EXPECT_TRUE(empty->get_all_tags().empty());

  Backend missing(scratch.path() / "nothing", false);
  // The error names <root>/public, so the backend looks for the public folder under the root it is
  // given.
  EXPECT_EQ(missing.query(), BackendStatus::FAILED);
  EXPECT_EQ(
      missing->get_query_error(),
      "Root directory " + (scratch.path() / "nothing" / "public").string() + " does not exist");
}

// Collections end up listed (good), invalid (data files or index missing) or neither (the
// mismatched stem and the x.TDC copy). Only the first two sets are kept; the ignored ones are just
// logged.
TEST(LocalBackend, ScanSortsCollectionsIntoListedInvalidAndIgnored) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 1, .with_iq = true});
  auto no_tds =
      build_collection(pub, {.seed = 2, .leave_out = {CollectionFile::TDS0, CollectionFile::TDS1}});
  auto no_tdm = build_collection(pub, {.seed = 3, .leave_out = {CollectionFile::TDM}});
  auto moved = build_collection(pub, {.seed = 4, .tdc_stem = "elsewhere"});
  // A second copy of the good collection file under an upper-case extension and another stem. The
  // checks below show it is neither listed nor invalid.
  fs::copy_file(good.path(CollectionFile::TDC), pub / "x.TDC");

  Backend b(scratch.path(), false);
  EXPECT_EQ(b.query(), BackendStatus::FINISHED);
  EXPECT_EQ(b.ids(), std::set<std::string>{good.id});
  EXPECT_EQ(b->get_invalid_tdcs(), (std::set<std::string>{no_tds.id, no_tdm.id}));
  EXPECT_TRUE(b.logged("Matching .tds file not found for " + no_tds.id + ". Skipping."));
  EXPECT_TRUE(b.logged("Matching .tdm file not found for " + no_tdm.id + ". Skipping"));
  EXPECT_TRUE(b.logged("Filename doesn't match id. Skipping it. elsewhere vs " + moved.id));
  EXPECT_TRUE(b->iq_enabled(good.id));
}

// Without the public backend (and here without settings, so without local records either) the
// hash checks skip every collection: none has a digest to be checked against.
TEST(LocalBackend, HashChecksWithoutThePublicBackendSkipWhatNoRecordCovers) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto no_uuid = build_collection(pub, {.seed = 5, .leave_out = {CollectionFile::UUID}});
  auto unrecorded = build_collection(pub, {.seed = 6});
  // With hash checks on, both collections end up invalid. Only one is counted as unchecked for
  // want of the public backend: the one with its UUID file is the one that has no digest.
  Backend b(scratch.path(), true);
  EXPECT_EQ(b.query(), BackendStatus::FINISHED);
  EXPECT_TRUE(b->get_tdcs().empty());
  EXPECT_EQ(b->get_invalid_tdcs(), (std::set<std::string>{no_uuid.id, unrecorded.id}));
  EXPECT_EQ(b->unchecked_without_public_backend(), 1u);
  EXPECT_TRUE(b.logged("No digest to check " + unrecorded.id + " against"));
}

TEST(LocalBackend, ARootWithReferencesIsExpanded) {
  ScratchDir scratch;
  auto good = build_collection(scratch.path() / "data" / "public", {.seed = 7});
  ::setenv("TOLVANE_TEST_ROOT", scratch.str().c_str(), 1);
  Backend b(scratch.path(), false, "${TOLVANE_TEST_ROOT}/data");
  ::unsetenv("TOLVANE_TEST_ROOT");
  EXPECT_EQ(b->get_root(), (scratch.path() / "data" / "public").string());
  EXPECT_EQ(b.query(), BackendStatus::FINISHED);
  EXPECT_EQ(b.ids(), std::set<std::string>{good.id});
}

TEST(LocalBackend, LoadsAndReadsEveryChunkWithAndWithoutHashes) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 8, .with_iq = true});
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);
  // The returned region's label holds the failure text when the load fails, so it is printed if
  // the status is wrong.
  auto roi = b.load(good.id);
  ASSERT_EQ(b->get_load_status(), BackendStatus::FINISHED) << roi->label;
  auto tdm = b->get_tdm(good.id);
  auto iqm = b->get_iqm(good.id);
  ASSERT_EQ(tdm->size(), good.tdm.size());
  ASSERT_EQ(iqm->size(), good.iqm.size());
  // One buffer is reused for every read. Comparing the whole vector shows each read replaces the
  // previous contents instead of leaving a longer chunk's tail behind.
  std::vector<uint8_t> out;
  for (const auto& e : *tdm) {
    b->get_tds(good.id, e, out);
    EXPECT_EQ(out, good.tds_chunks.at(e->key_string()));
  }
  for (const auto& e : *iqm) {
    b->get_iq(good.id, e, out);
    EXPECT_EQ(out, good.iqs_chunks.at(e->key_string()));
  }
}

// The assemblers' reads run beside rescans and tag writes (also the case the ThreadSanitizer build
// runs): every chunk read stays whole and every saved tag stays recorded.
TEST(LocalBackend, ChunkReadsRunBesideRescansAndTagWrites) {
  ScratchDir scratch;
  auto good = build_collection(scratch.path() / "public", {.seed = 9});
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);
  b.load(good.id);
  ASSERT_EQ(b->get_load_status(), BackendStatus::FINISHED);
  const auto tdm = b->get_tdm(good.id);

  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  // Four readers each read every chunk 40 times. Mismatches go into an atomic counter, so the
  // readers never share unguarded state.
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::vector<uint8_t> out;
      for (int r = 0; r < 40; ++r) {
        for (const auto& e : *tdm) {
          b->get_tds(good.id, e, out);
          wrong += out != good.tds_chunks.at(e->key_string());
        }
      }
    });
  }
  std::set<std::string> saved;
  // Each round starts a rescan, saves a tag while it may still be running, then joins the worker.
  // Joining means the next query_tdcs starts a new scan instead of hitting one already in
  // progress.
  for (int r = 0; r < 6; ++r) {
    b->query_tdcs();
    const std::string uuid = generate_uuid();
    EXPECT_TRUE(b->save_tag(make_tag(uuid, good.id)));
    saved.insert(uuid);
    b->join_query_worker();
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // A last full query must find all six tags on disk: no rescan lost a tag saved beside it.
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);
  std::set<std::string> found;
  for (const auto& [uuid, tag] : b->get_tags(good.id)) found.insert(uuid);
  EXPECT_EQ(found, saved);
}

// Without hash checks a changed chunk is handed out as stored; a data file cut short is refused.
TEST(LocalBackend, ChangedAndShortChunksWithoutHashes) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 9});
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);
  b.load(good.id);
  ASSERT_EQ(b->get_load_status(), BackendStatus::FINISHED);
  // The lowest- and highest-starting chunks in data file 1. They must differ, so that flipping the
  // first chunk and cutting the last never touch the same entry.
  std::shared_ptr<TolMetadatum> first, last;
  for (const auto& e : *b->get_tdm(good.id)) {
    if (e->file != 1) continue;
    if (!first || e->startByte < first->startByte) first = e;
    if (!last || e->startByte > last->startByte) last = e;
  }
  ASSERT_TRUE(first && last && first != last);

  const std::string tds1 = good.path(CollectionFile::TDS1);
  auto bytes = testing::read_bytes(tds1);
  // The first byte of the first chunk is flipped on disk. With no hash check, the read hands back
  // exactly the stored bytes, flip included.
  bytes[first->startByte] ^= 0xff;
  testing::write_bytes(tds1, bytes);
  std::vector<uint8_t> out;
  b->get_tds(good.id, first, out);
  auto expected = good.tds_chunks.at(first->key_string());
  expected[0] ^= 0xff;
  EXPECT_EQ(out, expected);

  // The file is cut one byte short of the last chunk's end. With the last chunk at byte 1000 and
  // 200 bytes long, the file becomes 1199 bytes, and the log reads "chunk of 200 bytes at byte
  // 1000 lies beyond the 1199 bytes of <path>".
  fs::resize_file(tds1, last->startByte + last->sizeBytes - 1);
  b->get_tds(good.id, last, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(b.logged(
      fmt::format("get_tds: chunk of {} bytes at byte {} lies beyond the {} bytes of {}",
                  last->sizeBytes, last->startByte, last->startByte + last->sizeBytes - 1, tds1)));
}

TEST(LocalBackend, DamagedIndexEntriesAreRefusedBeforeAnythingIsAllocated) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 12, .with_iq = true});
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);
  b.load(good.id);
  ASSERT_EQ(b->get_load_status(), BackendStatus::FINISHED);
  const auto first = *b->get_tdm(good.id)->begin();
  const auto first_iq = *b->get_iqm(good.id)->begin();
  struct Case {
    uint64_t start;
    uint64_t size;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // A gigabyte, more than memory, wrapping past the end, and more than a chunk may hold.
  const Case cases[] = {{0, uint64_t{1} << 30},
                        {0, uint64_t{1} << 50},
                        {first->startByte, max},
                        {max - 2, 16},
                        {0, kMaxChunkBytes + 1}};
  for (const Case& c : cases) {
    // Each case copies the real first entry and changes only its range, so the file and keys stay
    // valid.
    auto entry = std::make_shared<TolMetadatum>(*first);
    entry->startByte = c.start;
    entry->sizeBytes = c.size;
    // out starts non-empty, so an empty result shows it was cleared. A capacity under 1 MiB shows
    // nothing was reserved for the claimed size.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_NO_THROW(b->get_tds(good.id, entry, out)) << c.size;
    EXPECT_TRUE(out.empty()) << c.size;
    EXPECT_LT(out.capacity(), size_t{1} << 20) << c.size;
    auto iq = std::make_shared<IQMetadatum>(*first_iq);
    iq->startByte = c.start;
    iq->sizeBytes = c.size;
    EXPECT_NO_THROW(b->get_iq(good.id, iq, out)) << c.size;
    EXPECT_TRUE(out.empty()) << c.size;
  }
  // The 2^50-byte case is refused through the same beyond-the-file check that logs, with start 0.
  EXPECT_TRUE(
      b.logged(fmt::format("get_tds: chunk of {} bytes at byte 0 lies beyond", uint64_t{1} << 50)));
  std::vector<uint8_t> out;
  // A null entry must not throw. Reading the real entry afterwards shows the refusals left the
  // backend able to read.
  EXPECT_NO_THROW(b->get_tds(good.id, nullptr, out));
  // The undamaged entry still reads.
  b->get_tds(good.id, first, out);
  EXPECT_EQ(out, good.tds_chunks.at(first->key_string()));
}

TEST(LocalBackend, FifosAndHugeFilesInTheDataFolderBlockNothing) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 13});
  auto fifo_tdm = build_collection(pub, {.seed = 14});
  fs::remove(fifo_tdm.path(CollectionFile::TDM));
  // The index becomes a FIFO. The collection is still listed, since the scan doesn't read the
  // index, but loading it fails.
  ASSERT_EQ(::mkfifo(fifo_tdm.path(CollectionFile::TDM).c_str(), 0600), 0);
  const std::string fifo_tdc(32, 'e');
  // A FIFO named like a collection file, logged as not a regular file and put among the invalid
  // ones. The scan still finishes instead of waiting on it.
  ASSERT_EQ(::mkfifo((pub / (fifo_tdc + ".tdc")).c_str(), 0600), 0);
  // A sparse collection file of 30 GB.
  const std::string huge_tdc(32, 'd');
  { std::ofstream(pub / (huge_tdc + ".tdc"), std::ios::binary); }
  // resize_file extends the empty file to 30 GiB (32212254720 bytes) without writing data. The
  // scan must still finish and mark it invalid.
  fs::resize_file(pub / (huge_tdc + ".tdc"), uint64_t{30} << 30);

  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED) << b->get_query_error();
  EXPECT_EQ(b.ids(), (std::set<std::string>{good.id, fifo_tdm.id}));
  EXPECT_EQ(b->get_invalid_tdcs(), (std::set<std::string>{fifo_tdc, huge_tdc}));
  EXPECT_TRUE(b.logged((pub / (fifo_tdc + ".tdc")).string() + " is not a regular file"));

  // The index is a FIFO: the load fails at once.
  auto roi = std::make_shared<CollectionROI>(fifo_tdm.id, tolvane_plugins::PortalBounds());
  // load_collection accepts the request; the failure only shows once the worker is joined.
  ASSERT_TRUE(b->load_collection(roi));
  b->join_load_collection_worker();
  EXPECT_EQ(b->get_load_status(), BackendStatus::FAILED);

  // A data file replaced by a FIFO after the load: the read returns nothing at once.
  b.load(good.id);
  ASSERT_EQ(b->get_load_status(), BackendStatus::FINISHED);
  const auto entry = *b->get_tdm(good.id)->begin();
  // After a finished load, the entry's data file is swapped for a FIFO. The read comes back empty
  // and logged, without blocking.
  const std::string data =
      entry->file == 0 ? good.path(CollectionFile::TDS0) : good.path(CollectionFile::TDS1);
  fs::remove(data);
  ASSERT_EQ(::mkfifo(data.c_str(), 0600), 0);
  std::vector<uint8_t> out;
  b->get_tds(good.id, entry, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(b.logged("get_tds: " + data + " is not a regular file"));

  // With hashes the digests refuse them too (the collections that remain need the public
  // backend, which is not there: the query ends there).
  fs::remove_all(pub);
  fs::create_directories(pub);
  ASSERT_EQ(::mkfifo((pub / (fifo_tdc + ".tdc")).c_str(), 0600), 0);
  { std::ofstream(pub / (huge_tdc + ".tdc"), std::ios::binary); }
  fs::resize_file(pub / (huge_tdc + ".tdc"), uint64_t{30} << 30);
  Backend hashed(scratch.path(), true);
  ASSERT_EQ(hashed.query(), BackendStatus::FINISHED) << hashed->get_query_error();
  EXPECT_EQ(hashed->get_invalid_tdcs(), (std::set<std::string>{fifo_tdc, huge_tdc}));
}

TEST(LocalBackend, ATagFolderThatCannotBeListedIsSkippedAlone) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto blocked = build_collection(pub, {.seed = 15});
  auto tagged = build_collection(pub, {.seed = 16});
  // A file where the tag folder belongs: listing it fails (as an unreadable folder does).
  std::ofstream(pub / blocked.id) << "not a folder";
  {
    // The writer lives in its own scope, so it is gone before the second backend scans the saved
    // tag from disk.
    Backend writer(scratch.path(), false);
    ASSERT_EQ(writer.query(), BackendStatus::FINISHED) << writer->get_query_error();
    ASSERT_TRUE(writer->save_tag(make_tag(kTagUuid, tagged.id)));
  }
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED) << b->get_query_error();
  // Both collections stay listed. Only the blocked one's tags are skipped, and the other one's tag
  // is still found.
  EXPECT_EQ(b.ids(), (std::set<std::string>{blocked.id, tagged.id}));
  EXPECT_EQ(b->get_tags(tagged.id).count(kTagUuid), 1u);
  EXPECT_TRUE(b.logged("Tag folder " + (pub / blocked.id).string() + " cannot be listed"));
}

// Link loops in the public folder (one named like a collection file, one where a collection's tag
// folder belongs) cost only themselves: the query ends FINISHED with the other collections.
TEST(LocalBackend, LinkLoopsInThePublicFolderCostOnlyThemselves) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 17});
  auto looped_tags = build_collection(pub, {.seed = 18});
  const std::string loop_tdc(32, 'a');
  // Relative links resolved inside the public folder: aaa…a.tdc points to aaa…a-b.tdc and back, so
  // following them never ends.
  fs::create_symlink(loop_tdc + "-b.tdc", pub / (loop_tdc + ".tdc"));
  fs::create_symlink(loop_tdc + ".tdc", pub / (loop_tdc + "-b.tdc"));
  // The looped collection's tag folder and tags_b point at each other.
  fs::create_directory_symlink(pub / "tags_b", pub / looped_tags.id);
  fs::create_directory_symlink(pub / looped_tags.id, pub / "tags_b");
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED) << b->get_query_error();
  EXPECT_EQ(b.ids(), (std::set<std::string>{good.id, looped_tags.id}));
  EXPECT_EQ(b->get_invalid_tdcs().count(loop_tdc), 1u);
  EXPECT_TRUE(b.logged("Cannot examine " + (pub / (loop_tdc + ".tdc")).string()));
  EXPECT_TRUE(b.logged("Tag folder " + (pub / looped_tags.id).string() + " cannot be examined"));
}

TEST(LocalBackend, LoadFailuresAreQueuedWithTheirTextsAndCanBeRetried) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 10, .with_iq = true});
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);

  // The index vanished after the query.
  const std::string tdm = good.path(CollectionFile::TDM);
  fs::rename(tdm, tdm + ".away");
  auto roi = b.load(good.id);
  EXPECT_EQ(b->get_load_status(), BackendStatus::FAILED);
  // rfind from position 0 returning 0 means the label starts with that prefix.
  EXPECT_EQ(roi->label.rfind("Failed to read .tdm file: ", 0), 0u) << roi->label;
  fs::rename(tdm + ".away", tdm);

  // The IQ index vanished.
  const std::string iqm = good.path(CollectionFile::IQM);
  fs::rename(iqm, iqm + ".away");
  // Each retry calls remove_collection_sets for the id before loading again. The last load, with
  // both files back, must finish.
  b->remove_collection_sets(good.id);
  roi = b.load(good.id);
  EXPECT_EQ(b->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label.rfind("Failed to read .iqm file: ", 0), 0u) << roi->label;
  fs::rename(iqm + ".away", iqm);

  b->remove_collection_sets(good.id);
  b.load(good.id);
  EXPECT_EQ(b->get_load_status(), BackendStatus::FINISHED);
}

TEST(LocalBackend, SavedTagsAreFoundAgainAndForeignOnesSkipped) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 12});
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);
  ASSERT_TRUE(b->save_tag(make_tag(kTagUuid, good.id)));
  EXPECT_EQ(b->get_tags(good.id).count(kTagUuid), 1u);
  // A saved tag becomes <uuid>.tdt in the folder named after its collection.
  EXPECT_TRUE(fs::exists(pub / good.id / (std::string(kTagUuid) + ".tdt")));

  // Another collection's tag and a stray file in the folder are skipped.
  auto foreign = make_tag("0123abcd-0000-4000-8000-00000000f00d", std::string(32, 'a'));
  const auto fb = foreign->to_flatbuffer();
  testing::write_bytes((pub / good.id / "0123abcd-0000-4000-8000-00000000f00d.tdt").string(), fb);
  testing::write_bytes((pub / good.id / "notes.txt").string(), fb);

  // A fresh backend has nothing in memory, so the tag it finds comes from its file.
  Backend again(scratch.path(), false);
  ASSERT_EQ(again.query(), BackendStatus::FINISHED);
  auto tags = again->get_tags(good.id);
  EXPECT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags.count(kTagUuid), 1u);
  EXPECT_TRUE(again.logged("Tag collect_id doesn't match basename. Skipping it."));
  EXPECT_TRUE(again.logged("Skipping non .tdt file " + (pub / good.id / "notes.txt").string()));
}

// A tag file cut short (a crash or a full disk while another program wrote it) costs that tag
// alone: the query skips each cut copy as unverifiable and leaves every file as it was.
TEST(LocalBackend, TruncatedTagFilesAreSkippedAndNothingIsLost) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 17});
  const std::vector<std::string> uuids = {"0123abcd-0000-4000-8000-0000000000a1",
                                          "0123abcd-0000-4000-8000-0000000000a2",
                                          "0123abcd-0000-4000-8000-0000000000a3"};
  {
    Backend writer(scratch.path(), false);
    ASSERT_EQ(writer.query(), BackendStatus::FINISHED) << writer->get_query_error();
    for (const auto& uuid : uuids) ASSERT_TRUE(writer->save_tag(make_tag(uuid, good.id)));
  }
  const auto whole = testing::read_bytes((pub / good.id / (uuids[0] + ".tdt")).string());
  // Keeps every cut below the whole length; the last cut is one byte short.
  ASSERT_GT(whole.size(), 24u);
  const size_t cuts[] = {4, 12, whole.size() / 2, whole.size() - 1};
  for (size_t i = 0; i < std::size(cuts); ++i) {
    // The cut copies go in under UUIDs ending c0 to c3, beside the three whole files.
    testing::write_bytes(
        (pub / good.id / fmt::format("0123abcd-0000-4000-8000-0000000000c{}.tdt", i)).string(),
        std::vector<uint8_t>(whole.begin(), whole.begin() + cuts[i]));
  }
  // Every file's bytes are recorded before the query and compared after it, to show the query
  // neither rewrote nor removed a file.
  std::map<std::string, std::vector<uint8_t>> before;
  for (const auto& e : fs::directory_iterator(pub / good.id)) {
    before[e.path().string()] = testing::read_bytes(e.path().string());
  }

  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED) << b->get_query_error();
  const auto tags = b->get_tags(good.id);
  EXPECT_EQ(tags.size(), 3u);
  for (const auto& uuid : uuids) EXPECT_EQ(tags.count(uuid), 1u) << uuid;
  const std::string log = b.log.str();
  size_t refused = 0;
  // Counts each "Could not verify Tag" line. Searching again from at + 1 finds the next one, and
  // the count must match the four cut copies.
  for (size_t at = log.find("Could not verify Tag"); at != std::string::npos;
       at = log.find("Could not verify Tag", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, std::size(cuts)) << log;
  for (const auto& [path, bytes] : before) EXPECT_EQ(testing::read_bytes(path), bytes) << path;
  // Seven files, three whole and four cut, so the query also added none.
  EXPECT_EQ(before.size(), uuids.size() + std::size(cuts));
}

TEST(LocalBackend, TagsThatCannotNameTheirFileAreRefused) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 13});
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);
  std::string upper = good.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const auto before = walk(scratch.path());
  // Refused cases: a path-like collection id, the listed id in upper case, a well-formed id that
  // isn't listed, a path-like tag id, and the tag id in upper case.
  struct Case {
    std::string uuid, collect_id;
  } cases[] = {
      {kTagUuid, "../../x"},
      {kTagUuid, upper},
      {kTagUuid, std::string(32, 'b')},  // well formed, not listed
      {"../u", good.id},
      {"0123ABCD-0000-4000-8000-00000000BEEF", good.id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid + " " + c.collect_id);
    EXPECT_FALSE(b->save_tag(make_tag(c.uuid, c.collect_id)));
  }
  // Equal walks show no refused save created a file or folder anywhere under the scratch root.
  EXPECT_EQ(walk(scratch.path()), before);
  EXPECT_TRUE(b->get_all_tags().empty());
  EXPECT_TRUE(b.logged("invalid collection id or tag id"));
}

TEST(LocalBackend, AFailedTagWriteLeavesNoFileAndNoRecord) {
  // root ignores the folder's permissions, so the write would succeed and the test can't fail it.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 14});
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);
  fs::create_directories(pub / good.id);
  // The tag folder allows only reading and entering, so creating the tag file in it fails.
  fs::permissions(pub / good.id, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(b->save_tag(make_tag(kTagUuid, good.id)));
  // Write access is restored before the folder is inspected.
  fs::permissions(pub / good.id, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(pub / good.id));
  EXPECT_TRUE(b->get_tags(good.id).empty());
  EXPECT_TRUE(b.logged("Failed to write " + (pub / good.id).string()));
}

// "Disable" (set_query_finished) while a scan is held: the next query_tdcs neither waits nor starts
// a second worker, and the UI-side calls answer while the scan is held. A deadlock here ends in
// the test's timeout.
TEST(LocalBackend, DisableDuringAScanNeitherBlocksNorDoublesTheWorker) {
  ScratchDir scratch;
  const fs::path pub = scratch.path() / "public";
  auto good = build_collection(pub, {.seed = 15, .with_iq = true});
  Backend b(scratch.path(), false);
  ASSERT_EQ(b.query(), BackendStatus::FINISHED);

  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false;
  // The hook at "local.scan_entry" marks the scan as held and blocks the worker until released is
  // set.
  hook_points::install(
      [&](std::string_view) {
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      },
      {"local.scan_entry"});
  b->query_tdcs();
  {
    std::unique_lock lock(m);
    // Waits until the worker is inside the hook, so everything below runs while a scan is known to
    // be held.
    cv.wait(lock, [&] { return held; });
  }
  b->set_query_finished();
  // After set_query_finished, a second query_tdcs must return at once and log that a scan is in
  // progress. It must neither wait for the held worker nor start another.
  b->query_tdcs();
  EXPECT_TRUE(b.logged("query_tdcs already in progress"));
  // The previous scan's results still answer while the new scan is held.
  EXPECT_EQ(b.ids(), std::set<std::string>{good.id});
  EXPECT_TRUE(b->iq_enabled(good.id));
  {
    std::lock_guard lock(m);
    // released is set under the lock and the waiter is notified after it, so the worker's wait
    // sees the change.
    released = true;
  }
  cv.notify_all();
  b->join_query_worker();
  // Empty hooks remove the callback, so later scans pass through without stopping.
  hook_points::install({}, {});
  EXPECT_EQ(b.query(), BackendStatus::FINISHED);
  EXPECT_EQ(b.ids(), std::set<std::string>{good.id});
}

}  // namespace
}  // namespace tolvane
