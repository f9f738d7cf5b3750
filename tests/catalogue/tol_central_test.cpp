// The catalogue without its window, in local-only mode: the query thread and its request rules,
// the local list query and the catalogue it builds (order, sums, bounds, the downloaded and
// earlier-job marks), the next-collection selection (neighbour rule, switch, estimates) and the
// start button's rule. Lists are written into a temporary share directory.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue_test_support.hpp"
#include "common/settings/config_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/local_collection_records.hpp"
#include "tolvane/server/tol_central.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::oda_record;

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    share = scratch.path() / "share";
    tolvane_test::local_only_settings(share);
    auto lock = Config::edit_lock();
    auto c = Config::config_struct();
    c->tolvane_public_local = "require";
    c->local_backends.at(0).data_directory = (scratch.path() / "data").string();
    c->local_backends.at(0).enable = true;
    // A second, disabled backend: its downloads count too.
    LocalBackendConfig other = c->local_backends.at(0);
    other.name = "other";
    other.enable = false;
    other.data_directory = (scratch.path() / "other").string();
    c->local_backends.push_back(other);
    c->current_local_backend = 0;
    fs::create_directories(scratch.path() / "data" / "downloads");
    fs::create_directories(scratch.path() / "data" / "prep");
    fs::create_directories(scratch.path() / "other" / "downloads");
  }

  std::unique_ptr<TolCentral> make_central() {
    auto central = std::make_unique<TolCentral>(nullptr);
    return central;
  }

  // Runs the default query and waits for the thread to be idle again.
  void query(TolCentral& central) {
    central.request_default_query();
    ASSERT_TRUE(central.wait_until_idle(60s));
  }

  std::shared_ptr<ODAObjectList> objects(TolCentral& central) {
    std::lock_guard lock(central.oda_objects_mutex);
    return central.oda_objects;
  }

  // A collection left in `prep` of the active backend whose recordings are `names`; its key in
  // the local record store when `register_key`.
  std::string leave_prep_collection(const std::vector<std::string>& names, bool register_key) {
    std::vector<IQFileEntry> entries;
    for (const auto& n : names) entries.push_back({n, crypto::md5_hex(n)});
    auto m = std::make_shared<TDCMetadata>(entries, true, false, false, 0, 1024, 0,
                                           TileSize{1024, 512}, 2929.6875, 0.1);
    m->uuid = generate_uuid();
    m->version = kCollectionFormatVersion;
    const fs::path store_dir =
        register_key ? LocalCollectionRecords::default_directory() : scratch.path() / "elsewhere";
    LocalCollectionRecords store(store_dir, spdlog::default_logger());
    gen_and_save_encryption_key(store, m->basename, prep().string(), m, spdlog::default_logger());
    return m->basename;
  }

  fs::path prep() const { return scratch.path() / "data" / "prep"; }

  testing::ScratchDir scratch;
  fs::path share;
  testing::CatalogueLog log;
};

TEST_F(Catalogue, LocalListGivesObjectsByNameAndFilesInListOrderWithTheirSums) {
  testing::write_oda_list(
      share / kOdaListFileName,
      {oda_record("B", 900, 50, 10, 18, 100), oda_record("A", 950, 0, 10, 20, 1),
       oda_record("A", 900, 100, 30, 18, 10), oda_record("A", 900, 0, 10, 18, 5),
       oda_record("B", 800, 40, 5, 10, 200)});
  auto central = make_central();
  EXPECT_EQ(objects(*central), nullptr);  // nothing queued by the constructor
  query(*central);
  const auto list = objects(*central);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  const ODAObject& a = *(*list)[0];
  const ODAObject& b = *(*list)[1];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(b.name, "B");
  EXPECT_EQ(a.num_files, 3u);
  EXPECT_EQ(a.total_bytes, 16u);
  EXPECT_EQ(b.total_bytes, 300u);
  // A: 900 MHz at 0 s (list index 3), at 100 s (index 2), then 950 MHz (index 1).
  std::vector<uint64_t> order;
  for (const auto& f : *a.files) order.push_back(f->index);
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_DOUBLE_EQ(a.time_min, 0);
  EXPECT_DOUBLE_EQ(a.time_max, 130);
  EXPECT_DOUBLE_EQ(a.freq_min, 891);
  EXPECT_DOUBLE_EQ(a.freq_max, 960);
  EXPECT_DOUBLE_EQ(b.time_min, 40);
  EXPECT_DOUBLE_EQ(b.time_max, 60);
  EXPECT_DOUBLE_EQ(b.freq_min, 795);
  EXPECT_DOUBLE_EQ(b.freq_max, 909);
  // The objects hold the query's records, not copies.
  EXPECT_EQ(a.files->begin()->get()->object, "A");
  EXPECT_EQ(central->query_in_progress(), QueryType::IDLE);
}

TEST_F(Catalogue, MarksDownloadedAndUnfinishedEarlierJobsOnly) {
  testing::write_oda_list(share / kOdaListFileName,
                          {oda_record("A", 900, 0, 10, 18, 1, "blc00_guppi_1_0001.raw"),
                           oda_record("A", 900, 10, 10, 18, 1, "blc00_guppi_1_0002.raw"),
                           oda_record("A", 900, 20, 10, 18, 1, "blc00_guppi_1_0003.raw"),
                           oda_record("A", 900, 30, 10, 18, 1, "blc00_guppi_1_0004.raw")});
  // Downloaded: 0001 in the disabled backend's downloads (a .raw only; other endings are not).
  std::ofstream(scratch.path() / "other" / "downloads" / "blc00_guppi_1_0001.raw") << "x";
  std::ofstream(scratch.path() / "data" / "downloads" / "blc00_guppi_1_0004.raw.part") << "x";
  // Earlier jobs: 0002 in a prep collection with its key; 0003 in one without a key; 0004 in a
  // finished one (its UUID file moved to public).
  leave_prep_collection({"blc00_guppi_1_0002.raw"}, true);
  const std::string no_key = leave_prep_collection({"blc00_guppi_1_0003.raw"}, false);
  const std::string done = leave_prep_collection({"blc00_guppi_1_0004.raw"}, true);
  fs::create_directories(scratch.path() / "data" / "public");
  fs::rename(prep() / (done + ".uuid"), scratch.path() / "data" / "public" / (done + ".uuid"));

  auto central = make_central();
  query(*central);
  const auto list = objects(*central);
  ASSERT_TRUE(list && list->size() == 1);
  std::vector<std::pair<bool, bool>> marks;  // (downloaded, in_previous_job) in start order
  for (const auto& f : *list->front()->files) marks.emplace_back(f->downloaded, f->in_previous_job);
  EXPECT_EQ(marks, (std::vector<std::pair<bool, bool>>{
                       {true, false}, {false, true}, {false, false}, {false, false}}));
  EXPECT_TRUE(log.contains("debug Failed to load encryption key for " +
                           (prep() / (no_key + ".tdc")).string()));
  EXPECT_TRUE(log.contains("debug Failed to load encryption key for " +
                           (prep() / (done + ".tdc")).string()));
  EXPECT_TRUE(log.contains("info populate_oda_objects: prep_dir " +
                           (scratch.path() / "other" / "prep").string() + " does not exist"));
}

// A record without its key (damaged by hand or by a crash of another tool) skips that collection
// like a missing key; the query still builds the catalogue.
TEST_F(Catalogue, ARecordWithoutItsKeySkipsOnlyThatCollection) {
  testing::write_oda_list(share / kOdaListFileName,
                          {oda_record("A", 900, 0, 10, 18, 1, "blc00_guppi_1_0001.raw"),
                           oda_record("A", 900, 10, 10, 18, 1, "blc00_guppi_1_0002.raw")});
  const std::string damaged = leave_prep_collection({"blc00_guppi_1_0001.raw"}, true);
  leave_prep_collection({"blc00_guppi_1_0002.raw"}, true);
  // The record of the first collection loses its key (metadata without "encryption_key").
  const auto uuid_bytes = testing::read_bytes(prep() / (damaged + ".uuid"));
  std::string uuid(uuid_bytes.begin(), uuid_bytes.end());
  while (!uuid.empty() && std::isspace(static_cast<unsigned char>(uuid.back()))) uuid.pop_back();
  int rewritten = 0;
  for (const auto& entry : fs::directory_iterator(LocalCollectionRecords::default_directory())) {
    if (entry.path().filename().string().find(uuid) == std::string::npos) continue;
    const auto bytes = testing::read_bytes(entry.path());
    auto item = nlohmann::json::parse(bytes.begin(), bytes.end());
    ASSERT_EQ(item.at("metadata").at("M").erase("encryption_key"), 1u);
    std::ofstream(entry.path(), std::ios::trunc) << item.dump();
    ++rewritten;
  }
  ASSERT_EQ(rewritten, 1);

  auto central = make_central();
  query(*central);
  const auto list = objects(*central);
  ASSERT_TRUE(list && list->size() == 1);
  std::vector<bool> previous;
  for (const auto& f : *list->front()->files) previous.push_back(f->in_previous_job);
  EXPECT_EQ(previous, (std::vector<bool>{false, true}));
  EXPECT_TRUE(log.contains("debug Failed to load encryption key for " +
                           (prep() / (damaged + ".tdc")).string()));
}

TEST_F(Catalogue, FailedQueriesLeaveTheCatalogueAndAnEmptyListGivesAnEmptyOne) {
  auto central = make_central();
  query(*central);
  const std::string path = (share / kOdaListFileName).string();
  EXPECT_TRUE(log.contains("error " + path + " doesn't exist. Cannot perform query"));
  EXPECT_EQ(objects(*central), nullptr);

  testing::write_oda_list(path, {});
  query(*central);
  ASSERT_NE(objects(*central), nullptr);
  EXPECT_TRUE(objects(*central)->empty());

  // A list that fails verification keeps the previous catalogue.
  const auto before = objects(*central);
  std::ofstream(path, std::ios::trunc) << "not a list at all";
  query(*central);
  EXPECT_TRUE(log.contains("error Could not verify " + path));
  EXPECT_EQ(objects(*central), before);
}

// The query reads the list as every other reader does: entries whose texts cannot be used are
// skipped by name, and what is not a list file is refused before anything is allocated for it.
TEST_F(Catalogue, UnusableEntriesAreSkippedAndADirectoryIsRefusedAsAList) {
  const std::string path = (share / kOdaListFileName).string();
  auto bad_object = oda_record("A", 900, 10, 10);
  bad_object.object = "A\xff";
  auto bad_md5 = oda_record("A", 900, 20, 10);
  bad_md5.md5_sum = std::string(32, '\xff');
  auto long_link = oda_record("A", 900, 30, 10);
  long_link.download_link = "http://" + std::string(50000, 'h') + "/blc00_guppi_1.raw";
  testing::write_oda_list(path, {oda_record("A", 900, 0, 10), bad_object, bad_md5, long_link});
  auto central = make_central();
  query(*central);
  const auto list = objects(*central);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(list->front()->files->size(), 1u);
  EXPECT_TRUE(log.contains("Skipping entry 1 of the archive list: its object is not valid UTF-8"));
  EXPECT_TRUE(log.contains("Skipping entry 2 of the archive list: its md5_sum is not valid UTF-8"));
  EXPECT_TRUE(log.contains("Skipping entry 3 of the archive list: its download_link holds"));

  // A directory in the list's place: a clear failure, the catalogue kept.
  fs::remove(path);
  fs::create_directory(path);
  query(*central);
  EXPECT_TRUE(log.contains("error Failed to read " + path));
  EXPECT_FALSE(log.contains("Exception in handle_queries"));
  EXPECT_EQ(objects(*central), list);
}

TEST_F(Catalogue, DefaultQueryFollowsTheModeExactly) {
  struct Case {
    std::string mode;
    std::string served;  // the "Got query request" value, or empty when nothing is queued
  };
  for (const Case& c : std::vector<Case>{
           {"require", "4"}, {"allow", "4"}, {"prevent", "5"}, {"Prevent", ""}, {"", ""}}) {
    SCOPED_TRACE(c.mode);
    Config::config_struct()->tolvane_public_local = c.mode;
    auto central = make_central();
    log.clear();
    central->request_default_query();
    if (c.served.empty()) {
      EXPECT_EQ(central->query_in_progress(), QueryType::IDLE);
      {
        std::lock_guard lock(central->query_mutex);
        EXPECT_TRUE(central->pending_queries.empty());
      }
      EXPECT_TRUE(log.contains(
          "warning Invalid value for server.local. Must be one of require, allow, prevent"));
    }
    ASSERT_TRUE(central->wait_until_idle(60s));
    EXPECT_EQ(log.contains("handle_queries: Got query request " + c.served), !c.served.empty());
  }
}

TEST_F(Catalogue, SmallerKindIsServedFirstAndS3KindFailsWithoutLogin) {
  testing::write_oda_list(share / kOdaListFileName, {oda_record("A", 900, 0, 10)});
  auto central = make_central();
  {
    std::lock_guard lock(central->query_mutex);
    central->pending_queries.insert(static_cast<int>(QueryType::OPEN_DATA_ARCHIVE_S3_FBS));
    central->pending_queries.insert(static_cast<int>(QueryType::OPEN_DATA_ARCHIVE_LOCAL_FBS));
  }
  central->query_cv.notify_all();
  ASSERT_TRUE(central->wait_until_idle(60s));
  const size_t four = log.find("Got query request 4");
  const size_t five = log.find("Got query request 5");
  ASSERT_NE(four, std::string::npos);
  ASSERT_NE(five, std::string::npos);
  EXPECT_LT(four, five);
  EXPECT_TRUE(log.contains("error s3_md5sum failed: Not logged in!"));
  EXPECT_TRUE(log.contains("error download_s3_to_file: Failed to download " +
                           std::string(kOdaListKey) + ": Not logged in!"));
  // The local list's catalogue stays.
  EXPECT_NE(objects(*central), nullptr);
}

TEST_F(Catalogue, DestructionWaitsForTheRunningQuery) {
  std::vector<OpenDataArchiveFile> records;
  for (int i = 0; i < 20000; ++i) records.push_back(oda_record("A", 900 + i % 7, i, 1.0));
  testing::write_oda_list(share / kOdaListFileName, records);
  auto central = make_central();
  central->request_default_query();
  // Destroyed once the worker runs: the catalogue is still built and published first.
  {
    std::unique_lock lock(central->query_mutex);
    central->query_cv.wait(lock, [&] { return central->current_query != QueryType::IDLE; });
  }
  central.reset();
  const size_t done = log.find("query_open_data_archive_local_fbs_worker complete.");
  const size_t joined = log.find("TolCentral destructor: joined thread");
  ASSERT_NE(done, std::string::npos);
  ASSERT_NE(joined, std::string::npos);
  EXPECT_LT(done, joined);
}

// --- Selection ---

class Selection : public Catalogue {
 protected:
  // An object of `records` (indexes in order) selected in `central`.
  std::vector<std::shared_ptr<OpenDataArchiveFile>> select(
      TolCentral& central, const std::vector<OpenDataArchiveFile>& records) {
    auto object = std::make_shared<ODAObject>();
    object->name = records.front().object;
    object->files = std::make_shared<ODAFileSet>();
    std::vector<std::shared_ptr<OpenDataArchiveFile>> out;
    for (size_t i = 0; i < records.size(); ++i) {
      auto r = std::make_shared<OpenDataArchiveFile>(records[i]);
      r->index = i;
      object->files->insert(r);
      out.push_back(r);
    }
    {
      std::lock_guard lock(central.oda_objects_mutex);
      central.oda_objects = std::make_shared<ODAObjectList>(ODAObjectList{object});
    }
    EXPECT_TRUE(central.select_object(object->name));
    return out;
  }

  static std::vector<bool> neighbours(const std::vector<std::shared_ptr<OpenDataArchiveFile>>& f) {
    std::vector<bool> out;
    for (const auto& r : f) out.push_back(r->is_neighbor);
    return out;
  }
};

TEST_F(Selection, NeighbourRuleTable) {
  struct Case {
    const char* what;
    std::vector<OpenDataArchiveFile> others;  // after the item (index 0)
    std::vector<bool> expected;               // is_neighbor of the others
  };
  const OpenDataArchiveFile item = oda_record("A", 180, 100, 100);
  const std::vector<Case> cases = {
      {"adjacent band",
       {oda_record("A", 198, 100, 100), oda_record("A", 201, 100, 100)},
       {true, false}},
      {"continuation in time",
       {oda_record("A", 180, 0, 100), oda_record("A", 180, 200, 100),
        oda_record("A", 180, 300, 100)},
       {true, true, false}},
      {"band overlaps, time misses the middle", {oda_record("A", 190, 0, 105)}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto central = make_central();
    std::vector<OpenDataArchiveFile> records{item};
    records.insert(records.end(), c.others.begin(), c.others.end());
    auto files = select(*central, records);
    EXPECT_EQ(neighbours(files), std::vector<bool>(files.size(), true));  // the selection's rule
    EXPECT_EQ(central->plot_axis_flags, kPlotAxisFitFlags);
    EXPECT_EQ(central->add_to_next_collection(files[0]), nullptr);
    EXPECT_TRUE(log.contains("next collection object is empty. Setting to A"));
    std::vector<bool> got = neighbours(files);
    EXPECT_TRUE(got.front());  // a file of the collection is its own neighbour
    got.erase(got.begin());
    EXPECT_EQ(got, c.expected);
  }
}

// Neighbour passes counted at their hook point while `body` runs.
template <typename Body>
int count_neighbour_passes(Body body) {
  int passes = 0;
  hook_points::install([&](std::string_view) { ++passes; }, {"catalogue.neighbour_pass"});
  body();
  hook_points::install({}, {});
  return passes;
}

// The window's way to a collection: the chosen rows' "Add" clicked in table order, round after
// round, each adding its recording only while the row shows it as a neighbour (a grey row does
// nothing), until a round adds nothing.
void click_rows_until_settled(TolCentral& central,
                              const std::vector<std::shared_ptr<OpenDataArchiveFile>>& rows) {
  for (bool added = true; added;) {
    added = false;
    for (const auto& row : rows) {
      if (row->in_next_collection || !row->is_neighbor) continue;
      ASSERT_EQ(central.add_to_next_collection(row), nullptr);
      added = true;
    }
  }
}

TEST_F(Selection, TheJobsRecordingsAreThoseTheWindowLetsAUserAdd) {
  struct Case {
    const char* what;
    std::vector<OpenDataArchiveFile> records;
    std::vector<size_t> chosen;  // given to the job, the first starting the collection
    std::optional<std::vector<size_t>> left_out;  // none: whatever the window leaves out
  };
  std::vector<OpenDataArchiveFile> grid;  // bands at 180 and 198 MHz adjacent, 300 MHz apart
  for (double f : {180.0, 198.0, 300.0}) {
    for (int k = 0; k < 20; ++k) grid.push_back(oda_record("A", f, 100.0 * k, 100));
  }
  std::vector<size_t> sparse;  // the bands' every seventh recording, and one more at 198 MHz
  for (size_t i = 0; i < grid.size(); ++i) {
    if (i % 7 == 0 || i == 45) sparse.push_back(i);
  }
  const std::vector<Case> cases = {
      // The demo's recordings: two after each other at 1500 MHz, one at 1520 MHz at the time of
      // the first, which the window shows "Not Allowed".
      {"another band, too far",
       {oda_record("A", 1500, 0, 100, 11.71875), oda_record("A", 1500, 100, 100, 11.71875),
        oda_record("A", 1520, 0, 100, 11.71875)},
       {0, 1, 2},
       std::vector<size_t>{2}},
      {"the adjacent band at the same time",
       {oda_record("A", 1500, 0, 100, 11.71875), oda_record("A", 1500, 100, 100, 11.71875),
        oda_record("A", 1511.71875, 0, 100, 11.71875)},
       {0, 1, 2},
       std::vector<size_t>{}},
      // 216 MHz reaches only 198 MHz, which is given after it: the order given does not matter.
      {"a chain of bands, given out of order",
       {oda_record("A", 180, 0, 100), oda_record("A", 198, 0, 100), oda_record("A", 216, 0, 100)},
       {0, 2, 1},
       std::vector<size_t>{}},
      {"a gap in time at one frequency",
       {oda_record("A", 180, 0, 100), oda_record("A", 180, 100, 100),
        oda_record("A", 180, 200, 100)},
       {0, 2},
       std::vector<size_t>{2}},
      {"an isolated first recording keeps the others out",
       {oda_record("A", 180, 0, 100), oda_record("A", 180, 100, 100), oda_record("A", 500, 0, 100)},
       {2, 0, 1},
       std::vector<size_t>{0, 1}},
      {"sparse choices over three bands", grid, sparse, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto window = make_central();
    auto rows = select(*window, c.records);
    std::vector<std::shared_ptr<OpenDataArchiveFile>> clicked;
    for (size_t i : c.chosen) clicked.push_back(rows[i]);
    click_rows_until_settled(*window, clicked);

    auto job = make_central();
    auto files = select(*job, c.records);
    std::vector<std::shared_ptr<OpenDataArchiveFile>> items;
    for (size_t i : c.chosen) items.push_back(files[i]);
    AddAllOutcome outcome;
    EXPECT_EQ(count_neighbour_passes([&] { outcome = job->add_all_to_next_collection(items); }), 1);
    EXPECT_EQ(outcome.other_target, nullptr);

    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(files[i]->in_next_collection, rows[i]->in_next_collection) << i;
    }
    EXPECT_EQ(neighbours(files), neighbours(rows));
    std::vector<size_t> left_out, window_left_out;
    for (const auto& f : outcome.not_neighbours) left_out.push_back(f->index);
    for (size_t i : c.chosen) {
      if (!rows[i]->in_next_collection) window_left_out.push_back(i);
    }
    EXPECT_EQ(left_out, window_left_out);
    if (c.left_out) {
      EXPECT_EQ(left_out, *c.left_out);
    }
    EXPECT_EQ(job->next_collection.size() + left_out.size(), c.chosen.size());
    EXPECT_DOUBLE_EQ(job->next_collection_estimate_gb, window->next_collection_estimate_gb);
  }
}

TEST_F(Selection, AddingThousandsOfFilesRunsOneNeighbourPass) {
  // 3,000 recordings: the 180 MHz ones added; their 198 MHz neighbours taken at the same time
  // become neighbours, the 300 MHz band does not.
  std::vector<OpenDataArchiveFile> records;
  for (double f : {180.0, 198.0, 300.0}) {
    for (int k = 0; k < 1000; ++k) records.push_back(oda_record("A", f, 100.0 * k, 100));
  }
  auto central = make_central();
  auto files = select(*central, records);
  const std::vector<std::shared_ptr<OpenDataArchiveFile>> items(files.begin(),
                                                                files.begin() + 1000);
  const int passes = count_neighbour_passes([&] {
    const AddAllOutcome outcome = central->add_all_to_next_collection(items);
    EXPECT_EQ(outcome.other_target, nullptr);
    EXPECT_TRUE(outcome.not_neighbours.empty());
  });
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(central->next_collection.size(), 1000u);
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(files[i]->in_next_collection, i < 1000) << i;
    ASSERT_EQ(files[i]->is_neighbor, i < 2000) << i;
  }
}

TEST_F(Selection, AddingAllWithAFileOfAnotherObjectChangesNothing) {
  auto central = make_central();
  auto files = select(*central, {oda_record("A", 180, 0, 100), oda_record("A", 180, 100, 100)});
  auto b = std::make_shared<OpenDataArchiveFile>(oda_record("B", 180, 0, 100));
  EXPECT_EQ(central->add_all_to_next_collection({files[0], b, files[1]}).other_target, b);
  EXPECT_TRUE(central->next_collection.empty());
  EXPECT_EQ(central->next_collection_object, "");
  EXPECT_FALSE(files[0]->in_next_collection);
  // With a collection of A, a list of B files comes back at its first file.
  ASSERT_EQ(central->add_to_next_collection(files[0]), nullptr);
  EXPECT_EQ(central->add_all_to_next_collection({b}).other_target, b);
  EXPECT_EQ(central->next_collection.size(), 1u);
  EXPECT_EQ(central->add_all_to_next_collection({}).other_target, nullptr);
  EXPECT_EQ(central->next_collection.size(), 1u);
}

TEST_F(Selection, RemovingTheLastFileAndSwitchingObjects) {
  auto central = make_central();
  auto files = select(*central, {oda_record("A", 180, 0, 100), oda_record("A", 500, 0, 100)});
  ASSERT_EQ(central->add_to_next_collection(files[0]), nullptr);
  EXPECT_FALSE(files[1]->is_neighbor);
  central->remove_from_next_collection(files[0]);
  EXPECT_TRUE(central->next_collection.empty());
  EXPECT_EQ(central->next_collection_object, "");
  EXPECT_FALSE(files[0]->in_next_collection);
  EXPECT_EQ(neighbours(files), (std::vector<bool>{true, true}));

  // A file of object B offered to an A collection comes back; "Yes" makes it the collection.
  ASSERT_EQ(central->add_to_next_collection(files[0]), nullptr);
  auto b = std::make_shared<OpenDataArchiveFile>(oda_record("B", 180, 0, 100));
  EXPECT_EQ(central->add_to_next_collection(b), b);
  EXPECT_EQ(central->next_collection.size(), 1u);  // unchanged
  EXPECT_EQ(central->next_collection_object, "A");
  central->switch_next_collection_object(b);
  ASSERT_EQ(central->next_collection.size(), 1u);
  EXPECT_EQ(*central->next_collection.begin(), b);
  EXPECT_EQ(central->next_collection_object, "B");
  EXPECT_TRUE(b->in_next_collection);
  EXPECT_FALSE(files[0]->in_next_collection);
}

TEST_F(Selection, EstimatesFollowTheJobSwitches) {
  auto central = make_central();
  auto files = select(*central, {oda_record("A", 180, 100, 100, 18, 2000000000)});
  struct Case {
    bool download_only, iq;
    double download, estimate;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, 2.0, 30.8}, {false, true, 2.0, 45.2}, {true, true, 2.0, 2.0}}) {
    central->job_params.download_only = c.download_only;
    central->job_params.enable_iq = c.iq;
    if (central->next_collection.empty()) {
      ASSERT_EQ(central->add_to_next_collection(files[0]), nullptr);
    } else {
      central->update_next_collection_estimate();
    }
    EXPECT_NEAR(central->next_collection_download_gb, c.download, 1e-9);
    EXPECT_NEAR(central->next_collection_estimate_gb, c.estimate, 1e-9);
  }
  EXPECT_GT(central->disk_capacity_gb, 0.0);  // the data directory exists
}

TEST_F(Selection, StartRuleChoosesThePopupAndPassesInputErrorsOn) {
  auto central = make_central();
  auto files = select(*central, {oda_record("A", 180, 100, 100)});
  EXPECT_EQ(central->start_next_collection(), StartPopup::NO_FILES_SELECTED);
  EXPECT_TRUE(log.contains("info No files selected"));
  files[0]->tbin = 0.0;
  ASSERT_EQ(central->add_to_next_collection(files[0]), nullptr);
  // A sample time that is not positive: Engine::start's input check throws through.
  EXPECT_THROW(central->start_next_collection(), std::runtime_error);
  EXPECT_FALSE(central->engine.is_running());

  central->local_backend.enable = false;
  EXPECT_EQ(central->start_next_collection(), StartPopup::LOCAL_BACKEND_MISSING);
  EXPECT_TRUE(log.contains("info Local backend not enabled"));
  EXPECT_STREQ(start_popup_name(StartPopup::LOCAL_BACKEND_MISSING), "Local backend missing");
  EXPECT_STREQ(start_popup_name(StartPopup::NO_FILES_SELECTED), "No files selected");
  EXPECT_STREQ(start_popup_name(StartPopup::CANNOT_START), "Cannot start.");
  EXPECT_EQ(start_popup_name(StartPopup::NONE), nullptr);
}

// The active backend's folder changed after it was chosen: Start refuses with the reason, throws
// nothing, and starts no job.
TEST_F(Selection, StartRefusesAFolderThatIsNoLongerUsable) {
  auto central = make_central();
  auto files = select(*central, {oda_record("A", 180, 100, 100)});
  ASSERT_EQ(central->add_to_next_collection(files[0]), nullptr);
  const fs::path dir = scratch.path() / "states";
  fs::create_directories(dir);
  tolvane_test::write_file(dir / "plain", "abc");
  fs::create_directory_symlink(dir / "loop_b", dir / "loop_a");
  fs::create_directory_symlink(dir / "loop_a", dir / "loop_b");
  struct Case {
    fs::path data;
    std::string refusal;  // the start of the popup's first line
  };
  const std::vector<Case> cases = {
      {dir / "plain", "The active local backend's data directory is a file:\n"},
      {dir / "loop_a", "The active local backend's data directory cannot be read:\n"},
      {dir / "plain" / "below", "The active local backend's folders cannot be made:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.string());
    {
      auto lock = Config::edit_lock();
      Config::config_struct()->local_backends.at(0).data_directory = c.data.string();
    }
    central->local_backend.data_directory = c.data.string();
    central->start_refusal.clear();
    StartPopup popup = StartPopup::NONE;
    ASSERT_NO_THROW(popup = central->start_next_collection());
    EXPECT_EQ(popup, StartPopup::LOCAL_BACKEND_MISSING);
    EXPECT_EQ(central->start_refusal.rfind(c.refusal + c.data.string(), 0), 0u)
        << central->start_refusal;
    EXPECT_FALSE(central->engine.is_running());
  }
}

TEST_F(Selection, SelectingAnUnknownObjectChangesNothing) {
  auto central = make_central();
  select(*central, {oda_record("A", 180, 100, 100)});
  {
    std::lock_guard lock(central->selection_mutex);
    central->plot_axis_flags = 0;
  }
  EXPECT_FALSE(central->select_object("B"));
  EXPECT_EQ(central->selected_object->name, "A");
  EXPECT_EQ(central->plot_axis_flags, 0);
}

}  // namespace
}  // namespace tolvane
