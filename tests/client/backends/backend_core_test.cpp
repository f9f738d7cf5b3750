// The backend interface's shared behaviour, driven through FakeBackend: load_collection's
// refusals, how every load ends, the queue, the change counters, snapshots, tags, chunk reads of
// a collection that is not loaded, the display labels, and the locks under concurrent callers.
#include "tolvane/client/backends/base_backend_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_backend.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"

namespace tolvane {
namespace {

using testing::CapturingLogger;
using testing::FakeBackend;
using testing::make_collection;
using LoadOutcome = FakeBackend::LoadOutcome;

// Each call builds a new ROI with default bounds, so tests can tell queued ROIs apart by pointer.
std::shared_ptr<CollectionROI> roi(const std::string& id) {
  return std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds());
}

// A fake that lists `ids` after one finished query, with the query's change already taken.
std::shared_ptr<FakeBackend> listed_backend(const std::vector<std::string>& ids,
                                            const std::shared_ptr<spdlog::logger>& logger = {}) {
  // Only the logger is set; every other FakeBackend option keeps its default.
  auto fake = FakeBackend::create({.logger = logger});
  std::vector<std::shared_ptr<TolCollection>> listing;
  // An id that starts with "iq" is listed with IQ enabled, so "iq1" is IQ-enabled and "c1" is not.
  for (const auto& id : ids) listing.push_back(make_collection(id, id.find("iq") == 0));
  fake->set_listing(listing);
  // The query is run and awaited so the listing is in place before the caller loads anything.
  fake->query_tdcs();
  fake->wait_for_query();
  // Reading a status through the pointer hands out its counted changes, so the caller's first
  // count starts at zero.
  int32_t changes = 0;
  fake->get_query_status(&changes);
  fake->get_load_status(&changes);
  return fake;
}

// Loads `id` and waits for the worker; the load's changes are taken.
void load_and_wait(FakeBackend& fake, const std::string& id) {
  ASSERT_TRUE(fake.load_collection(roi(id)));
  fake.wait_for_load();
  // The load's changes are read off here so that the caller's next count covers only its own call.
  int32_t changes = 0;
  fake.get_load_status(&changes);
}

// --- load_collection ---

TEST(BackendCore, LoadCollectionRefusals) {
  // Each value names the state that a case builds before the one checked load_collection call.
  enum class Setup { STOPPED, LOADING, UNKNOWN, LOADED, LOADED_THEN_REMOVED };
  struct Case {
    const char* what;
    Setup setup;
    bool accepted;
    BackendStatus status_after;
    // Refusals made before the lookup count no change, refusals made after it count two, and an
    // accepted load counts one.
    int32_t changes_after;  // load status changes counted by the call
    const char* log;
  };
  const Case cases[] = {
      {"after request_stop", Setup::STOPPED, false, BackendStatus::FINISHED, 0,
       "load_collection: request_stop"},
      {"while a load runs", Setup::LOADING, false, BackendStatus::LOADING, 0,
       "load_collection: load_collection_worker is already running"},
      {"an id the query did not list", Setup::UNKNOWN, false, BackendStatus::FINISHED, 2,
       "load_collection: unable to find tdc"},
      {"an id already loaded", Setup::LOADED, false, BackendStatus::FINISHED, 2,
       "load_collection: tdc already loaded"},
      {"after remove_collection_sets", Setup::LOADED_THEN_REMOVED, true, BackendStatus::LOADING, 1,
       "load_collection: starting worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLogger log;
    auto fake = listed_backend({"c1", "c2"}, log.get());
    // After this load "c1" is already loaded and the load status is FINISHED.
    load_and_wait(*fake, "c1");  // the status is FINISHED before every case
    // From here a started worker cannot finish, so a running load stays LOADING until
    // release_loads.
    fake->hold_loads();
    switch (c.setup) {
      case Setup::STOPPED:
        fake->request_stop();
        break;
      case Setup::LOADING: {
        // This load of "c2" stays running, and its own changes are taken so the count checked
        // below is only the refused call's.
        ASSERT_TRUE(fake->load_collection(roi("c2")));
        int32_t changes = 0;
        fake->get_load_status(&changes);
        break;
      }
      case Setup::UNKNOWN:
      case Setup::LOADED:
        break;
      case Setup::LOADED_THEN_REMOVED:
        // Removing the sets is what lets "c1" be loaded again; without it the case would be
        // refused as already loaded.
        fake->remove_collection_sets("c1");
        break;
    }
    // Only the messages logged by the checked call are matched.
    log.clear();
    // "nope" was never listed, so the lookup fails.
    const std::string id = c.setup == Setup::UNKNOWN ? "nope" : "c1";
    EXPECT_EQ(fake->load_collection(roi(id)), c.accepted);
    // Starting at -1 shows whether the call wrote a count at all.
    int32_t changes = -1;
    EXPECT_EQ(fake->get_load_status(&changes), c.status_after);
    EXPECT_EQ(changes, c.changes_after);
    EXPECT_TRUE(log.contains(c.log)) << log.text();
    // The held worker is let go so that it can end.
    fake->release_loads();
  }
}

// --- How loads end ---

TEST(BackendCore, EveryFailedLoadIsQueuedWithATextAndCanBeRetried) {
  struct Case {
    const char* what;
    const char* message;  // scripted; nullptr: the collection leaves the list instead
    const char* expected_text;
    // FAIL unless a case names another outcome, as the BAD_ALLOC case does.
    LoadOutcome outcome = LoadOutcome::FAIL;
  };
  const Case cases[] = {
      {"failure with a message", "Digest mismatch of c1.tdm", "Digest mismatch of c1.tdm"},
      {"failure without a message", "", "Failed to load collection c1"},
      {"collection left the list", nullptr,
       "Collection c1 is no longer in the list of collections"},
      // A hostile index whose memory cannot be had: a clear failure, not the end of the program.
      {"memory that cannot be had", "", "Not enough memory to load collection c1",
       LoadOutcome::BAD_ALLOC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = listed_backend({"c1"});
    // A scripted outcome makes the worker fail; without one, the failure comes from "c1" leaving
    // the list.
    if (c.message != nullptr) {
      fake->set_load_outcome(c.outcome, c.message);
    } else {
      // A query runs between load_collection and the worker's lookup.
      fake->hold_loads();
      fake->set_listing({make_collection("c2")});
    }
    // The call is accepted because "c1" is still listed when it is made.
    ASSERT_TRUE(fake->load_collection(roi("c1")));
    if (c.message == nullptr) {
      // The query finishes while the worker is held, so on release the worker's lookup sees only
      // "c2".
      fake->query_tdcs();
      fake->wait_for_query();
      fake->release_loads();
    }
    fake->wait_for_load();

    // Every failure ends as FAILED, with the text carried in the queued ROI's label.
    EXPECT_EQ(fake->get_load_status(), BackendStatus::FAILED);
    std::shared_ptr<CollectionROI> queued;
    ASSERT_TRUE(fake->get_loaded_roi(queued));
    EXPECT_EQ(queued->collection_id, "c1");
    EXPECT_EQ(queued->label, c.expected_text);
    // get_tdm reports a missing set by throwing std::out_of_range.
    EXPECT_THROW(fake->get_tdm("c1"), std::out_of_range);  // no set recorded

    // The window's "OK": the collection can be loaded again (when it is still listed).
    fake->pop_loaded_roi();
    // Popping and removing the sets together stand for the window's "OK" before a retry.
    fake->remove_collection_sets("c1");
    if (c.message != nullptr) {
      // The outcome is reset, so the retried load succeeds and records a set that get_tdm returns.
      fake->set_load_outcome(LoadOutcome::SUCCEED);
      EXPECT_TRUE(fake->load_collection(roi("c1")));
      fake->wait_for_load();
      EXPECT_EQ(fake->get_load_status(), BackendStatus::FINISHED);
      EXPECT_NE(fake->get_tdm("c1"), nullptr);
    }
    if (c.message == nullptr) {
      EXPECT_EQ(fake->get_tdcs().count("c1"), 0u);  // the lookup inserted nothing
    }
  }
}

TEST(BackendCore, LoadsComeOutOldestFirst) {
  auto fake = listed_backend({"c1", "c2"});
  // With an empty queue get_loaded_roi returns false and leaves its argument untouched, which the
  // sentinel pointer shows.
  auto untouched = roi("sentinel");
  auto out = untouched;
  EXPECT_FALSE(fake->get_loaded_roi(out));
  EXPECT_EQ(out, untouched);

  // Two loads queue two ROIs, in the order they finished.
  load_and_wait(*fake, "c1");
  load_and_wait(*fake, "c2");
  std::shared_ptr<CollectionROI> first, again, second;
  ASSERT_TRUE(fake->get_loaded_roi(first));
  ASSERT_TRUE(fake->get_loaded_roi(again));  // reading does not take it
  EXPECT_EQ(first->collection_id, "c1");
  EXPECT_EQ(again, first);
  // A successful load queues an ROI with an empty label, unlike a failed one.
  EXPECT_TRUE(first->label.empty());
  fake->pop_loaded_roi();
  ASSERT_TRUE(fake->get_loaded_roi(second));
  EXPECT_EQ(second->collection_id, "c2");
  fake->pop_loaded_roi();
  EXPECT_FALSE(fake->get_loaded_roi(out));
  fake->pop_loaded_roi();  // an empty queue stays empty
}

// --- Statuses and counters ---

TEST(BackendCore, ChangeCountersAreHandedOutOnce) {
  CapturingLogger log;
  auto fake = FakeBackend::create({.logger = log.get()});
  fake->set_listing({make_collection("c1")});
  int32_t changes = -1;
  // Before any query the status is IDLE and there is nothing to count.
  EXPECT_EQ(fake->get_query_status(&changes), BackendStatus::IDLE);
  EXPECT_EQ(changes, 0);

  // The held query stays LOADING, so the second query_tdcs is refused and logged.
  fake->hold_queries();
  fake->query_tdcs();
  EXPECT_EQ(fake->get_query_status(), BackendStatus::LOADING);
  fake->query_tdcs();
  EXPECT_TRUE(log.contains("query_tdcs already in progress"));
  fake->release_queries();
  fake->wait_for_query();

  EXPECT_EQ(fake->get_query_status(), BackendStatus::FINISHED);  // without the pointer: kept
  EXPECT_EQ(fake->get_query_status(&changes), BackendStatus::FINISHED);
  // The finished query is handed out as one change, and the read that follows gets zero.
  EXPECT_EQ(changes, 1);
  fake->get_query_status(&changes);
  EXPECT_EQ(changes, 0);

  // A failed query keeps its text; "Disable" moves it to FINISHED without a counted change.
  fake->set_query_error("Unable to list the bucket");
  fake->query_tdcs();
  fake->wait_for_query();
  EXPECT_EQ(fake->get_query_status(&changes), BackendStatus::FAILED);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(fake->get_query_error(), "Unable to list the bucket");
  // set_query_finished moves the status to FINISHED without adding to the counter.
  fake->set_query_finished();
  EXPECT_EQ(fake->get_query_status(&changes), BackendStatus::FINISHED);
  EXPECT_EQ(changes, 0);

  // One load: LOADING and FINISHED are two changes.
  fake->set_query_error("");
  fake->query_tdcs();
  fake->wait_for_query();
  fake->get_query_status(&changes);
  ASSERT_TRUE(fake->load_collection(roi("c1")));
  fake->wait_for_load();
  EXPECT_EQ(fake->get_load_status(), BackendStatus::FINISHED);
  EXPECT_EQ(fake->get_load_status(&changes), BackendStatus::FINISHED);
  // Both of the load's changes come out on the one read that passes a pointer.
  EXPECT_EQ(changes, 2);
  fake->get_load_status(&changes);
  EXPECT_EQ(changes, 0);

  fake->request_stop();
  log.clear();
  // After request_stop, query_tdcs only logs, so the status and the counter stay as they were.
  fake->query_tdcs();
  EXPECT_TRUE(log.contains("query_tdcs stop requested"));
  EXPECT_EQ(fake->get_query_status(&changes), BackendStatus::FINISHED);
  EXPECT_EQ(changes, 0);
}

// --- Lists, sets and tags ---

TEST(BackendCore, SnapshotsDoNotChangeWhenTheListIsRebuilt) {
  auto fake = listed_backend({"c1", "c2"});
  // The next query replaces the listing with "c3" and reports "broken.tdc" as invalid.
  fake->set_listing({make_collection("c3")}, {"broken.tdc"});
  // The snapshot is taken before the rebuild and is checked after it.
  const CollectionMap before = fake->get_tdcs();
  const auto c1 = before.at("c1");
  fake->query_tdcs();
  fake->wait_for_query();

  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before.at("c1"), c1);
  EXPECT_EQ(c1->metadata->basename, "c1");  // kept alive by the snapshot
  const CollectionMap after = fake->get_tdcs();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.count("c3"), 1u);
  // The invalid names come from the last query and stay until clear_invalid_tdcs.
  EXPECT_EQ(fake->get_invalid_tdcs(), std::set<std::string>{"broken.tdc"});
  fake->clear_invalid_tdcs();
  EXPECT_TRUE(fake->get_invalid_tdcs().empty());
}

TEST(BackendCore, TagsOfAnUnknownCollectionAreAnEmptyEntryStoredTagsAreRecorded) {
  auto fake = listed_backend({"c1"});
  // Looking up the tags of "c9" leaves an empty entry for it in get_all_tags.
  EXPECT_TRUE(fake->get_tags("c9").empty());
  const TagsByCollection all = fake->get_all_tags();
  ASSERT_EQ(all.count("c9"), 1u);
  EXPECT_TRUE(all.at("c9").empty());

  // A TagMap read earlier does not change with later inserts.
  const TagMap before = fake->get_tags("c1");
  fake->insert_tag("c1", "tag-a");
  fake->insert_tag("c1", "tag-a");  // replaces
  fake->insert_tag("c1", "tag-b");
  EXPECT_TRUE(before.empty());
  EXPECT_EQ(fake->get_tags("c1").size(), 2u);
  // There are two collections: "c1" and the empty "c9" entry made by the earlier lookup.
  EXPECT_EQ(fake->get_all_tags().size(), 2u);

  // A stored tag is recorded under its collection and uuid; one the backend could not store is
  // reported and not recorded.
  auto tag = std::make_shared<Tag>("tag-c", "fake", "c1", tolvane_plugins::PortalBounds(), 0, 0,
                                   "user", "", 0);
  EXPECT_TRUE(fake->save_tag(tag));
  EXPECT_EQ(fake->get_tags("c1").at("tag-c"), tag);
  // From here save_tag reports failure, and a refused tag is not recorded.
  fake->set_save_tag_result(false);
  auto refused = std::make_shared<Tag>("tag-d", "fake", "c1", tolvane_plugins::PortalBounds(), 0, 0,
                                       "user", "", 0);
  EXPECT_FALSE(fake->save_tag(refused));
  EXPECT_EQ(fake->get_tags("c1").count("tag-d"), 0u);
  // saved_tags keeps both save_tag calls, the refused one as well, and none of the insert_tag
  // entries.
  EXPECT_EQ(fake->saved_tags().size(), 2u);
}

TEST(BackendCore, IqEnabledOfAnUnlistedCollectionIsFalseWithAWarning) {
  CapturingLogger log;
  auto fake = listed_backend({"iq1", "c1"}, log.get());
  // The flag comes from the listing; listed ids answer without a log line.
  EXPECT_TRUE(fake->iq_enabled("iq1"));
  EXPECT_FALSE(fake->iq_enabled("c1"));
  EXPECT_FALSE(log.contains("iq_enabled"));
  // An unlisted id answers false and logs a warning.
  EXPECT_FALSE(fake->iq_enabled("c9"));
  EXPECT_TRUE(log.contains("warning iq_enabled: unable to find tdc"));
}

TEST(BackendCore, RemovingSetsKeepsTheIqSetUntilTheNextLoadReplacesIt) {
  auto fake = listed_backend({"iq1"});
  load_and_wait(*fake, "iq1");
  const auto iqm = fake->get_iqm("iq1");
  const auto collection = fake->get_collection("iq1");
  ASSERT_NE(iqm, nullptr);
  EXPECT_EQ(collection->metadata->basename, "iq1");

  // Removing the sets drops the index and the collection but leaves the IQ set readable.
  fake->remove_collection_sets("iq1");
  EXPECT_THROW(fake->get_tdm("iq1"), std::out_of_range);
  EXPECT_THROW(fake->get_collection("iq1"), std::out_of_range);
  EXPECT_EQ(fake->get_iqm("iq1"), iqm);

  load_and_wait(*fake, "iq1");
  // Loading again replaces the kept IQ set with a new one.
  EXPECT_NE(fake->get_iqm("iq1"), iqm);
  EXPECT_NE(fake->get_tdm("iq1"), nullptr);
}

TEST(BackendCore, ChunkReadsOfACollectionNotLoadedAreEmptyAndNeverThrow) {
  CapturingLogger log;
  auto fake = listed_backend({"c1"}, log.get());
  // The reader fills whatever size it is asked for with 7s, so any read that reaches it can be
  // recognised.
  fake->set_chunk_reader([](const std::string&, uint64_t, uint64_t, uint64_t size, bool) {
    return std::vector<uint8_t>(size, 7);
  });
  // Out starts non-empty, so the test shows that a read of an unloaded collection clears it.
  std::vector<uint8_t> out{1, 2, 3};
  const auto tile = std::make_shared<TolMetadatum>(0, 0, 0, 0, 0, 5, 0, crypto::Digest{});
  const auto iq = std::make_shared<IQMetadatum>(0, 0, 0, 0, 0, 5, 0, crypto::Digest{});
  EXPECT_NO_THROW(fake->get_tds("c1", tile, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.contains("error get_tds: collection c1 is not loaded"));
  out = {1};
  EXPECT_NO_THROW(fake->get_iq("c1", iq, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.contains("error get_iq: collection c1 is not loaded"));
  // Unlike chunk reads, these lookups throw when the collection is not loaded.
  EXPECT_THROW(fake->get_collection("c1"), std::out_of_range);
  EXPECT_THROW(fake->get_iqm("c1"), std::out_of_range);

  load_and_wait(*fake, "c1");
  // Once the collection is loaded the read goes through the reader and gives five bytes of 7.
  fake->get_tds("c1", tile, out);
  EXPECT_EQ(out, std::vector<uint8_t>(5, 7));
}

// --- Display label ---

TEST(BackendCore, DisplayLabelBytes) {
  struct Case {
    Provider provider;
    bool hashes;
    int32_t secure;
    std::string bytes;
  };
  // Each label is glyphs joined by spaces and then the name: the provider picks the first glyph
  // and check_data_hash the one before the name, and only the HTTP cases carry a third glyph,
  // picked by secure.
  const Case cases[] = {
      {Provider::LOCAL, false, 0, "\xEF\x81\xBB \xEF\x80\x8D name"},
      {Provider::AWS, false, 1, "\xEF\x83\x82 \xEF\x80\x8D name"},
      {Provider::AWS, true, 1, "\xEF\x83\x82 \xEF\x80\x8C name"},
      {Provider::HTTP, true, 1, "\xEF\x88\xB3 \xEF\x80\xA3 \xEF\x80\x8C name"},
      {Provider::HTTP, false, 0, "\xEF\x88\xB3 \xEF\x8F\x81 \xEF\x80\x8D name"},
  };
  for (const auto& c : cases) {
    auto fake = FakeBackend::create(
        {.name = "name", .provider = c.provider, .check_data_hash = c.hashes, .secure = c.secure});
    EXPECT_EQ(std::string(fake->get_display_label()), c.bytes)
        << provider_to_string(c.provider) << " hashes " << c.hashes << " secure " << c.secure;
    // The name field keeps the name exactly as it was given.
    EXPECT_EQ(fake->name, "name");
  }
}

// --- Concurrency ---

// For 2 s four threads take snapshots, load, read and pop the queue and read chunks while a
// driver rebuilds the list and inserts tags. Run in the ThreadSanitizer build (-DTOLVANE_TSAN=ON)
// it must report nothing; a watchdog ends the program when the threads do not finish in 30 s (a
// deadlock).
TEST(BackendCore, ConcurrentCallersNeitherRaceNorDeadlock) {
  auto fake = listed_backend({"c1", "c2", "iq1"});
  // These chunk reads fill with 1s, so a read that succeeds never throws.
  fake->set_chunk_reader([](const std::string&, uint64_t, uint64_t, uint64_t size, bool) {
    return std::vector<uint8_t>(size, 1);
  });

  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  // The predicate covers spurious wakeups and a done that was set before the wait began; if it
  // times out, the program aborts.
  std::thread watchdog([&] {
    std::unique_lock lock(done_mutex);
    if (!done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
      std::fprintf(stderr, "BackendCore: callers still running after 30 s: deadlock\n");
      std::abort();
    }
  });

  // All callers and the driver stop at the same deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::atomic<long> loads{0};
  std::atomic<long> popped{0};
  auto caller = [&](int seed) {
    // "gone" is never listed, so refused loads are mixed in; each seed starts a thread on a
    // different id.
    const std::string ids[] = {"c1", "c2", "iq1", "gone"};
    const auto tile = std::make_shared<TolMetadatum>(0, 0, 0, 0, 0, 16, 0, crypto::Digest{});
    std::vector<uint8_t> bytes;
    for (int i = seed; std::chrono::steady_clock::now() < until; ++i) {
      const std::string& id = ids[i % 4];
      const CollectionMap listed = fake->get_tdcs();
      // Reading through the snapshot touches collections that the driver may be replacing at the
      // same moment.
      for (const auto& [key, c] : listed) (void)c->metadata->enableIQ;
      const TagsByCollection tags = fake->get_all_tags();
      (void)fake->get_tags(id).size();
      (void)fake->iq_enabled(id);
      if (fake->load_collection(roi(id))) loads.fetch_add(1);
      std::shared_ptr<CollectionROI> queued;
      // Popping and removing the sets together let the same id load again later instead of being
      // refused as already loaded.
      if (fake->get_loaded_roi(queued)) {
        fake->pop_loaded_roi();
        fake->remove_collection_sets(queued->collection_id);
        popped.fetch_add(1);
      }
      fake->get_tds(id, tile, bytes);
      // Whether the set exists depends on timing, so a missing one is expected and caught.
      try {
        (void)fake->get_tdm(id)->size();
      } catch (const std::out_of_range&) {
      }
      int32_t changes = 0;
      fake->get_load_status(&changes);
      fake->get_query_status(&changes);
    }
  };
  std::vector<std::thread> callers;
  // Four callers, seeded 0 to 3.
  for (int t = 0; t < 4; ++t) callers.emplace_back(caller, t);
  int round = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::shared_ptr<TolCollection>> listing{make_collection("c1"),
                                                        make_collection("iq1", true)};
    // "c2" is listed only in every other round, so loads of it alternate between accepted and
    // failed.
    if (round % 2 == 0) listing.push_back(make_collection("c2"));
    // The invalid name cycles through three values, and the tag uuids below cycle through fifty.
    fake->set_listing(listing, {"x" + std::to_string(round % 3)});
    fake->query_tdcs();
    fake->insert_tag(round % 2 == 0 ? "c1" : "iq1", "tag-" + std::to_string(round % 50));
    ++round;
    std::this_thread::yield();
  }
  // After the joins, any query or load still running is awaited before done is set.
  for (auto& t : callers) t.join();
  fake->wait_for_query();
  fake->wait_for_load();
  {
    // done is set under the mutex so that the watchdog's predicate cannot miss it.
    std::lock_guard lock(done_mutex);
    done = true;
  }
  done_cv.notify_all();
  watchdog.join();
  // Each count must be above zero, which shows the loop really loaded, popped and rebuilt.
  EXPECT_GT(loads.load(), 0);
  EXPECT_GT(popped.load(), 0);
  EXPECT_GT(round, 0);
}

// A cloud list item is outside input: the values its readers rely on are held to the collection
// file's rules before it is listed.
TEST(CloudListing, ItemsOutsideTheCollectionRulesAreRefused) {
  const auto valid = [] {
    // This item passes every rule; each case below breaks just one.
    TDCMetadata m({}, false, false, false, 0, 1024, 0, TileSize{256, 256}, 1000.0, 1.0);
    m.basename = std::string(32, 'a');
    m.maxTimeZoom = 4;
    m.maxFreqZoom = 6;
    m.bounds = tolvane_plugins::PortalBounds(1.7e9, 1.7e9 + 60, 1.4e9, 1.5e9, -10, 10);
    return m;
  };
  // An empty text means the item would be listed; any other text is the reason it is refused.
  EXPECT_EQ(AwsBackendClient::listing_problem(valid()), "");
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::function<void(TDCMetadata&)> change;
  } cases[] = {
      {"tile 4097 wide", [](TDCMetadata& m) { m.tileSize.width = 4097; }},
      {"tile 0 high", [](TDCMetadata& m) { m.tileSize.height = 0; }},
      {"zoom 63", [](TDCMetadata& m) { m.maxTimeZoom = 63; }},
      {"zoom -1", [](TDCMetadata& m) { m.maxFreqZoom = -1; }},
      {"time.min 1e125", [](TDCMetadata& m) { m.bounds.time_min = 1e125; }},
      {"time.max infinite", [inf](TDCMetadata& m) { m.bounds.time_max = inf; }},
      {"freq.min NaN", [nan](TDCMetadata& m) { m.bounds.freq_min = nan; }},
      {"reversed time", [](TDCMetadata& m) { std::swap(m.bounds.time_min, m.bounds.time_max); }},
      {"grid NaN", [nan](TDCMetadata& m) { m.gridSec = nan; }},
  };
  for (const auto& c : cases) {
    TDCMetadata m = valid();
    c.change(m);
    // Each changed item must come back with a reason.
    EXPECT_NE(AwsBackendClient::listing_problem(m), "") << c.name;
  }
  // The edges themselves are allowed.
  TDCMetadata edge = valid();
  // 4096 and 62 are accepted, so 4097 and 63 are the first values refused.
  edge.tileSize = {4096, 4096};
  edge.maxTimeZoom = 62;
  EXPECT_EQ(AwsBackendClient::listing_problem(edge), "");
}

}  // namespace
}  // namespace tolvane
