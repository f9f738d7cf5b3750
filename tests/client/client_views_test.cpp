// The main view's decisions without a window: collection rows, tag labels, clicks, the queue of
// finished loads, the status popups, the error popup's actions and the invalid-files headings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "explorer_test_support.hpp"
#include "support/fake_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/client_views.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/formatting.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane {
namespace {

using testing::CapturingLogger;
using testing::FakeBackend;
using testing::make_collection;
using tolvane_plugins::PortalBounds;
namespace cv_ = client_views;

// Arguments run time range in seconds, frequency range in Hz, then power range in dB, as with
// viewable below: here 1 s by 1 MHz, -5..5 dB. The tests use it as a tag's bounds and as a loaded
// region's bounds. Its frequency top of 2 MHz differs from every listed collection's 1.1 GHz.
const PortalBounds kTagBounds(10.0, 11.0, 1.0e6, 2.0e6, -5.0, 5.0);

// Real portals need the settings (their renderer's folder, colour map, time direction).
class ClientViews : public test::ExplorerSettings {};

// A listed collection that a portal can show: 60 s x 100 MHz, -10..30 dB.
std::shared_ptr<TolCollection> viewable(const std::string& id) {
  // The helper's collection gets its bounds replaced on the next line, so a portal opened on it
  // has a non-empty range.
  auto c = make_collection(id);
  // Time 100..160 s and 1.0..1.1 GHz. The Clicks test checks the 160 s end to tell a full-bounds
  // load from a tag load.
  c->metadata->bounds = PortalBounds(100.0, 160.0, 1.0e9, 1.1e9, -10.0, 30.0);
  return c;
}

// Matches the maker that take_loaded_regions calls for each finished region; the failing_maker
// lambda below has the same shape. Both sizes are fixed at 480 x 400 because no window exists.
std::shared_ptr<SpectralPortal> make_portal(std::shared_ptr<TolCollection> collection,
                                            std::shared_ptr<BaseBackendClient> backend,
                                            const PortalBounds& bounds) {
  return std::make_shared<SpectralPortal>(std::move(collection), std::move(backend),
                                          ImVec2(480, 400), ImVec2(480, 400), bounds);
}

// A backend listing c1..c3, queried.
std::shared_ptr<FakeBackend> listed_backend(const std::string& name = "fake") {
  // The test fixture is queried and then waited on, so get_tdcs already holds c1..c3 when a test
  // starts.
  auto fake = FakeBackend::create({.name = name});
  auto c1 = viewable("c1");
  // Only c1 has a description; it shows in the portal title checked later ("Disk - Object one -
  // c1").
  c1->metadata->description = "Object one";
  fake->set_listing({c1, viewable("c2"), viewable("c3")});
  fake->query_tdcs();
  fake->wait_for_query();
  return fake;
}

// Default bounds are an empty PortalBounds.
void load(FakeBackend& fake, const std::string& id, PortalBounds bounds = {}) {
  // A failed ASSERT here returns only from this helper, so the calling test goes on and reports
  // later failures too.
  ASSERT_TRUE(fake.load_collection(std::make_shared<CollectionROI>(id, bounds)));
  fake.wait_for_load();
}

// Of the constructor's arguments, the three booleans become the "Yes", "No", "Yes" cells. The tile
// size 64 x 32 and the values 1.0e6 and 3.0 feed the last two cells.
TEST_F(ClientViews, CollectionRowCells) {
  // Resolutions are 1.0e6 / 64 = 15625 Hz and 3.0 / 32 = 0.09375 s, which prints as "0.094 sec".
  TDCMetadata m({}, true, false, true, 0, 64, 32, TileSize{64, 32}, 1.0e6, 3.0);
  m.basename = "blc00_guppi_1";
  m.description = "Voyager 1";
  // The centre frequency (8.4e9 + 8.42e9) / 2 gives "8410.000 MHz". The duration 1012.5 - 1000
  // gives "12.500 sec".
  m.bounds = PortalBounds(1000.0, 1012.5, 8.4e9, 8.42e9, 0, 0);
  m.freqSpanText = "20.000 MHz";
  m.dateText = "2020-01-02";
  m.timeText = "03:04:05 AM";
  // The row is a fixed 12-cell array. The span, date and time cells pass the metadata's ready-made
  // text through unchanged.
  const auto cells = cv_::collection_row(m);
  const std::array<std::string, 12> expected = {"blc00_guppi_1",
                                                "Voyager 1",
                                                "8410.000 MHz",
                                                "20.000 MHz",
                                                "2020-01-02",
                                                "03:04:05 AM",
                                                "12.500 sec",
                                                "Yes",
                                                "No",
                                                "Yes",
                                                format_frequency(1.0e6 / 64),
                                                "0.094 sec"};
  EXPECT_EQ(cells, expected);
  // A tile size of zero (a damaged record) leaves the resolutions empty instead of dividing.
  m.tileSize = TileSize{0, 0};
  // Cells 10 and 11 are the frequency and time resolution columns.
  EXPECT_EQ(cv_::collection_row(m)[10], "");
  EXPECT_EQ(cv_::collection_row(m)[11], "");
}

TEST_F(ClientViews, TagLabelsStayInsideTheTaxonomyAndLeaveTheTagAlone) {
  Strings strings;
  // Two primary labels with two secondary labels each. The middle field of every entry is left
  // empty.
  strings.primary_labels = {{"Natural", "", {{"Pulsar", ""}, {"Other natural", ""}}},
                            {"Unknown", "", {{"Narrowband", ""}, {"Unclassified", ""}}}};
  struct Case {
    int64_t primary, secondary;
    std::string want_primary, want_secondary;
  };
  // Traced rules: -1 picks the last entry at its level, e.g. (-1, -1) gives Unknown / Unclassified
  // and (0, -1) gives Other natural. Any other negative or too-large index gives "". An unknown
  // primary also empties the secondary, as (99, 0) and (-2, 0) show.
  const Case cases[] = {
      {0, 1, "Natural", "Other natural"},
      {-1, -1, "Unknown", "Unclassified"},
      {0, -1, "Natural", "Other natural"},
      {99, 0, "", ""},
      {0, 99, "Natural", ""},
      {-2, 0, "", ""},
      {1, -5, "Unknown", ""},
  };
  for (const auto& c : cases) {
    const auto labels = cv_::tag_labels(strings, c.primary, c.secondary);
    EXPECT_EQ(labels.primary, c.want_primary) << c.primary << "," << c.secondary;
    EXPECT_EQ(labels.secondary, c.want_secondary) << c.primary << "," << c.secondary;
  }
  // A tag that already holds the -1 ids, to show the lookup resolves -1 without writing the
  // resolved index back into the tag.
  Tag tag("t1", "fake", "c1", kTagBounds, -1, -1, "u", "d", 0);
  cv_::tag_labels(strings, tag.primary_id, tag.secondary_id);
  EXPECT_EQ(tag.primary_id, -1);
  EXPECT_EQ(tag.secondary_id, -1);
  // With no labels there is no last entry for -1 to pick, so the result is empty instead of an
  // out-of-range read.
  EXPECT_TRUE(cv_::tag_labels(Strings{}, -1, -1).primary.empty());  // no taxonomy at all
}

// The backend tabs stand in the order of the names they show, not of the map's keys (digests of
// the names, which put "lab2" before "lab").
TEST_F(ClientViews, BackendTabsStandInTheOrderOfTheirNames) {
  std::map<std::string, std::shared_ptr<BaseBackendClient>> backends;
  for (const char* name : {"lab2", "lab", "Zeta", "archive", "Lab"}) {
    // Each key is the MD5 hex of its backend's name, like the map the view receives.
    backends[crypto::md5_hex(name)] = testing::FakeBackend::create({.name = name});
  }
  // The order check means something only if key order differs from name order; this assertion
  // proves that for these names.
  ASSERT_LT(crypto::md5_hex("lab2"), crypto::md5_hex("lab")) << "the keys' own order";
  std::vector<std::string> names;
  for (const auto& [key, backend] : cv_::backend_tab_order(backends)) {
    // Reordering keeps each key paired with its own backend.
    EXPECT_EQ(key, crypto::md5_hex(backend->name));
    names.push_back(backend->name);
  }
  // The order ignores case, so "Zeta" comes after "archive" though 'Z' sorts before 'a' in bytes.
  // "Lab" and "lab" tie when case is ignored; here "Lab" comes first, as byte order gives. "lab"
  // precedes "lab2" as its prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"archive", "Lab", "lab", "lab2", "Zeta"}));
}

TEST_F(ClientViews, FinishedRegionsBecomePortalsOldestFirst) {
  CapturingLogger log;
  auto fake = listed_backend("Disk");
  load(*fake, "c1");
  load(*fake, "c2", kTagBounds);
  PortalMap portals;
  std::mutex mutex;
  // A false result means no region error. Both finished loads are consumed in one call.
  EXPECT_FALSE(cv_::take_loaded_regions(fake, portals, mutex, make_portal, *log.get()));
  ASSERT_EQ(portals.size(), 2u);
  // The backend first: a tab cuts a long title at its end, and two backends may hold one
  // collection.
  EXPECT_EQ(portals.at("c1")->get_title(), "Disk - Object one - c1");
  // Each portal keeps the backend it was loaded from, which close_portals later relies on.
  EXPECT_EQ(portals.at("c1")->get_backend_client(), fake);
  // The loaded region is what the portal shows first.
  EXPECT_EQ(portals.at("c2")->current_bounds(), kTagBounds);
  std::shared_ptr<CollectionROI> roi;
  // Taking the regions emptied the backend's queue of finished loads.
  EXPECT_FALSE(fake->get_loaded_roi(roi));
  EXPECT_TRUE(log.contains("debug Creating portal for c1 -> c1"));
}

TEST_F(ClientViews, AFailedRegionHoldsLaterOnesUntilOk) {
  CapturingLogger log;
  auto fake = listed_backend();
  // The first load fails with this text; the next line restores success before c2 loads.
  fake->set_load_outcome(FakeBackend::LoadOutcome::FAIL, "Digest mismatch");
  load(*fake, "c1");
  fake->set_load_outcome(FakeBackend::LoadOutcome::SUCCEED);
  load(*fake, "c2");
  PortalMap portals;
  std::mutex mutex;
  // Two frames show the error is repeated, not consumed. popped stays false because c1's region is
  // still at the head of the queue, and c2 waits behind it with no portal made.
  for (int frame = 0; frame < 2; ++frame) {
    auto error = cv_::take_loaded_regions(fake, portals, mutex, make_portal, *log.get());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->collection_id, "c1");
    EXPECT_EQ(error->text, "Digest mismatch");
    EXPECT_FALSE(error->popped);
    EXPECT_TRUE(portals.empty());
  }
  auto error = cv_::take_loaded_regions(fake, portals, mutex, make_portal, *log.get());
  // Acknowledging a region the take did not pop removes it from the queue. Only then can c2 be
  // reached on the next call.
  cv_::acknowledge_region_error(*fake, *error);
  EXPECT_FALSE(cv_::take_loaded_regions(fake, portals, mutex, make_portal, *log.get()));
  EXPECT_EQ(portals.count("c2"), 1u);
  EXPECT_EQ(portals.count("c1"), 0u);
  // "OK" dropped c1's sets: it can be loaded again.
  EXPECT_TRUE(fake->load_collection(std::make_shared<CollectionROI>("c1", PortalBounds{})));
  fake->wait_for_load();
}

TEST_F(ClientViews, ARegionWithoutItsCollectionOrPortalIsDroppedWithTheError) {
  CapturingLogger log;
  auto fake = listed_backend();
  load(*fake, "c1");
  load(*fake, "c2");
  load(*fake, "c3");
  // With c1's sets gone the collection lookup fails. This differs from a failed load: the region
  // is already off the queue when the error returns.
  fake->remove_collection_sets("c1");  // no longer loaded: get_collection throws
  PortalMap portals;
  std::mutex mutex;
  auto error = cv_::take_loaded_regions(fake, portals, mutex, make_portal, *log.get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->collection_id, "c1");
  // popped is true, so the acknowledgement below must not pop again; otherwise c2 would be lost
  // without an error.
  EXPECT_TRUE(error->popped);
  EXPECT_FALSE(error->text.empty());
  EXPECT_TRUE(log.contains("error Could not open collection c1"));
  // The acknowledgement does not take c2 off the queue a second time.
  cv_::acknowledge_region_error(*fake, *error);
  // A maker that throws makes the take return its message as c2's error, and c2 gets no portal.
  auto failing_maker = [](auto, auto, const PortalBounds&) -> std::shared_ptr<SpectralPortal> {
    throw std::runtime_error("no portal today");
  };
  error = cv_::take_loaded_regions(fake, portals, mutex, failing_maker, *log.get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->collection_id, "c2");
  EXPECT_EQ(error->text, "no portal today");
  cv_::acknowledge_region_error(*fake, *error);
  // After c2's error is acknowledged, only c3 is left and it becomes the single portal.
  EXPECT_FALSE(cv_::take_loaded_regions(fake, portals, mutex, make_portal, *log.get()));
  EXPECT_EQ(portals.size(), 1u);
  EXPECT_EQ(portals.count("c3"), 1u);
}

TEST_F(ClientViews, Clicks) {
  CapturingLogger log;
  auto fake = listed_backend();
  PortalMap portals;
  std::mutex mutex;
  const auto tdcs = fake->get_tdcs();

  // While a load runs: the warning only.
  fake->hold_loads();
  ASSERT_TRUE(fake->load_collection(std::make_shared<CollectionROI>("c3", PortalBounds{})));
  cv_::click_collection(*fake, *tdcs.at("c1")->metadata, portals, *log.get());
  Tag tag("t1", "fake", "c2", kTagBounds, 0, 0, "u", "d", 0);
  cv_::click_tag(*fake, "c2", tag, portals, *log.get());
  EXPECT_TRUE(log.contains("warning Cannot open collection while loading"));
  EXPECT_TRUE(log.contains("warning Cannot select tag while loading"));
  fake->release_loads();
  fake->wait_for_load();
  // One worker run means the two refused clicks started no load of their own.
  EXPECT_EQ(fake->load_worker_runs(), 1);

  // A collection with a portal: its bounds are requested, nothing is loaded.
  EXPECT_FALSE(cv_::take_loaded_regions(fake, portals, mutex, make_portal, *log.get()));
  cv_::click_collection(*fake, *tdcs.at("c3")->metadata, portals, *log.get());
  // The run count is still 1: clicking a collection that already has a portal queues no load.
  EXPECT_EQ(fake->load_worker_runs(), 1);
  portals.at("c3")->request_bounds(kTagBounds);
  // The portal is moved to 2 MHz at the top, away from the collection's 1.1 GHz. The click on the
  // next line can then be seen restoring the full bounds.
  EXPECT_NE(portals.at("c3")->current_bounds().freq_max, tdcs.at("c3")->metadata->bounds.freq_max);
  cv_::click_collection(*fake, *tdcs.at("c3")->metadata, portals, *log.get());
  EXPECT_EQ(portals.at("c3")->current_bounds(), tdcs.at("c3")->metadata->bounds);
  EXPECT_TRUE(log.contains("debug Requesting bounds for portal c3"));

  // A tag without a portal: a load at the tag's bounds.
  cv_::click_tag(*fake, "c2", tag, portals, *log.get());
  fake->wait_for_load();
  std::shared_ptr<CollectionROI> roi;
  ASSERT_TRUE(fake->get_loaded_roi(roi));
  EXPECT_EQ(roi->collection_id, "c2");
  EXPECT_EQ(roi->bounds.time_min, kTagBounds.time_min);
  EXPECT_EQ(roi->bounds.freq_max, kTagBounds.freq_max);
  EXPECT_TRUE(log.contains("debug Creating new portal for tag c2:t1"));

  // A collection without a portal: a load of its full bounds.
  fake->pop_loaded_roi();
  cv_::click_collection(*fake, *tdcs.at("c1")->metadata, portals, *log.get());
  fake->wait_for_load();
  ASSERT_TRUE(fake->get_loaded_roi(roi));
  EXPECT_EQ(roi->collection_id, "c1");
  // 160 s is the collection's own end, set in viewable, not the tag's 11 s.
  EXPECT_EQ(roi->bounds.time_max, 160.0);
}

TEST_F(ClientViews, ClosingAPortalFreesTheSetsOnItsOwnBackend) {
  CapturingLogger log;
  auto first = listed_backend("one");
  auto second = listed_backend("two");
  load(*first, "c1");
  load(*second, "c2");
  PortalMap portals;
  std::mutex mutex;
  cv_::take_loaded_regions(first, portals, mutex, make_portal, *log.get());
  cv_::take_loaded_regions(second, portals, mutex, make_portal, *log.get());
  // Closing c1 removes its portal and drops c1's sets on the backend the portal holds. The second
  // backend's c2 stays loaded.
  cv_::close_portals(portals, mutex, {"c1"});
  EXPECT_EQ(portals.count("c1"), 0u);
  EXPECT_THROW(first->get_collection("c1"), std::out_of_range);
  EXPECT_NO_THROW(second->get_collection("c2"));
  // Closing an id with no portal throws out_of_range rather than being skipped.
  EXPECT_THROW(cv_::close_portals(portals, mutex, {"c1"}), std::out_of_range);
}

TEST_F(ClientViews, StatusPopupsOpenOnAChangeAndPortalsWaitForIdle) {
  CapturingLogger log;
  auto fake = FakeBackend::create({.name = "fake"});
  fake->set_listing({viewable("c1")});
  // Holding queries leaves the query in LOADING for the first poll.
  fake->hold_queries();
  fake->query_tdcs();
  // A started query counts no change here (as in the local and cloud backends): no popup.
  auto step = cv_::poll_status(*fake, "key1", *log.get());
  EXPECT_FALSE(step.open_loading_list);
  EXPECT_FALSE(step.create_portals);
  EXPECT_EQ(step.query, BackendStatus::LOADING);
  fake->release_queries();
  fake->wait_for_query();
  step = cv_::poll_status(*fake, "key1", *log.get());
  EXPECT_EQ(step.query, BackendStatus::FINISHED);  // the loading popup closes on this
  // create_portals is true only while nothing is loading on this backend; the load below turns it
  // off.
  EXPECT_TRUE(step.create_portals);

  fake->hold_loads();
  ASSERT_TRUE(fake->load_collection(std::make_shared<CollectionROI>("c1", PortalBounds{})));
  step = cv_::poll_status(*fake, "key1", *log.get());
  // The popup flag is raised once, on the change into a load. The second poll during the same load
  // does not raise it again.
  EXPECT_TRUE(step.open_loading_collection);
  EXPECT_FALSE(step.create_portals);
  EXPECT_FALSE(cv_::poll_status(*fake, "key1", *log.get()).open_loading_collection);
  fake->release_loads();
  fake->wait_for_load();
  // Once the held load finishes, the view may create portals again.
  EXPECT_TRUE(cv_::poll_status(*fake, "key1", *log.get()).create_portals);
}

TEST_F(ClientViews, DisableAndRemoveAFailedBackend) {
  CapturingLogger log;
  auto failing = FakeBackend::create({.name = "bad"});
  // The query fails with this text. poll_status then raises the list-error popup and logs under
  // the key passed in ("bad").
  failing->set_query_error("Connection refused");
  failing->query_tdcs();
  failing->wait_for_query();
  auto step = cv_::poll_status(*failing, "bad", *log.get());
  EXPECT_TRUE(step.open_list_error);
  EXPECT_TRUE(log.contains("debug error loading list of collections for bad"));
  EXPECT_EQ(failing->get_query_error(), "Connection refused");

  // After disabling, the backend reports FINISHED with no popup flags, so the view stops showing
  // its error.
  cv_::disable_backend(*failing);
  EXPECT_EQ(failing->is_enabled(), 0);
  step = cv_::poll_status(*failing, "bad", *log.get());
  EXPECT_EQ(step.query, BackendStatus::FINISHED);
  EXPECT_FALSE(step.open_list_error || step.open_loading_list || step.open_loading_collection);

  // Remove: stopped, joined and erased; the other entry and an open portal are untouched.
  auto good = listed_backend("good");
  // The same backend is made to list and load c9 so a portal exists on it before removal.
  failing->set_query_error("");
  failing->set_listing({viewable("c9")});
  failing->query_tdcs();
  failing->wait_for_query();
  load(*failing, "c9");
  PortalMap portals;
  std::mutex mutex;
  cv_::take_loaded_regions(failing, portals, mutex, make_portal, *log.get());
  std::map<std::string, std::shared_ptr<BaseBackendClient>> backends = {{"bad", failing},
                                                                        {"good", good}};
  // Removing takes only the "bad" entry out of the map. The portal keeps its own reference to the
  // removed backend.
  cv_::remove_backend(backends, "bad");
  EXPECT_EQ(backends.size(), 1u);
  EXPECT_EQ(backends.count("good"), 1u);
  EXPECT_EQ(portals.at("c9")->get_backend_client(), failing);
  // The removed backend refuses new loads.
  EXPECT_FALSE(failing->load_collection(std::make_shared<CollectionROI>("c9", PortalBounds{})));
}

TEST_F(ClientViews, ThumbnailsThatCannotBeUploadedAreSkippedOnce) {
  CapturingLogger log;
  int uploads = 0;
  // Each real upload hands out 100 plus the upload count, so the first texture is 101.
  auto upload = [&uploads](const cv::Mat&, unsigned int& texture) { texture = ++uploads + 100; };
  cv_::ThumbnailUploads thumbnails;
  auto empty = std::make_shared<Tag>("t-empty", "fake", "c1", kTagBounds, 0, 0, "u", "d", 0);
  auto rgb = std::make_shared<Tag>("t-rgb", "fake", "c1", kTagBounds, 0, 0, "u", "d", 0);
  // A 3-channel image is not uploaded and yields texture 0, like a tag with no thumbnail at all;
  // only the 4-channel thumbnail below is uploaded.
  rgb->thumbnail = cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
  auto good = std::make_shared<Tag>("t-good", "fake", "c1", kTagBounds, 0, 0, "u", "d", 0);
  good->thumbnail = cv::Mat(8, 8, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  // Three frames: the good tag reuses its texture (one upload in total), and the two skipped tags
  // are not retried.
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(thumbnails.texture_for(empty, *log.get(), upload), 0u);
    EXPECT_EQ(thumbnails.texture_for(rgb, *log.get(), upload), 0u);
    EXPECT_EQ(thumbnails.texture_for(good, *log.get(), upload), 101u);
  }
  EXPECT_EQ(uploads, 1);
  auto count = [&log](const std::string& needle) {
    const std::string text = log.text();
    size_t n = 0;
    // Searching again from at + 1 counts every occurrence, overlapping ones included.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  // Each skipped tag is logged once, not once per frame.
  EXPECT_EQ(count("Tag t-empty"), 1u);
  EXPECT_EQ(count("Tag t-rgb"), 1u);
  // An upload that throws (no GL on this thread) is logged once too.
  auto other = std::make_shared<Tag>("t-other", "fake", "c1", kTagBounds, 0, 0, "u", "d", 0);
  other->thumbnail = good->thumbnail;
  auto throwing = [](const cv::Mat&, unsigned int&) { throw std::runtime_error("no context"); };
  // A throwing upload also yields 0. The second call shows it is not retried and not logged again.
  EXPECT_EQ(thumbnails.texture_for(other, *log.get(), throwing), 0u);
  EXPECT_EQ(thumbnails.texture_for(other, *log.get(), throwing), 0u);
  EXPECT_EQ(count("no context"), 1u);
}

TEST_F(ClientViews, ThumbnailTexturesOfReplacedTagsAreDeleted) {
  int uploads = 0;
  // Textures are 201, 202, … in upload order; remove records what would be deleted.
  auto upload = [&uploads](const cv::Mat&, unsigned int& texture) { texture = ++uploads + 200; };
  std::vector<unsigned int> deleted;
  auto remove = [&deleted](unsigned int texture) { deleted.push_back(texture); };
  CapturingLogger log;
  cv_::ThumbnailUploads thumbnails;
  const auto tag = [] {
    auto t = std::make_shared<Tag>("t-1", "fake", "c1", kTagBounds, 0, 0, "u", "d", 0);
    t->thumbnail = cv::Mat(8, 8, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    return t;
  };
  auto first = tag();
  EXPECT_EQ(thumbnails.texture_for(first, *log.get(), upload), 201u);
  // The tag holding texture 201 is still alive, so nothing is freed.
  EXPECT_EQ(thumbnails.release_unused(remove), 0u);  // still held
  // Three rescans, each replacing the tag by a new one of the same uuid.
  for (int scan = 0; scan < 3; ++scan) {
    // The old tag object is destroyed here. The new one with the same uuid gets its own upload
    // (202, 203, 204), and release_unused frees the previous texture each time.
    first = tag();
    thumbnails.texture_for(first, *log.get(), upload);
    EXPECT_EQ(thumbnails.release_unused(remove), 1u);
  }
  EXPECT_EQ(deleted, (std::vector<unsigned int>{201, 202, 203}));
  first.reset();
  // Dropping the last tag frees 204, its texture.
  EXPECT_EQ(thumbnails.release_unused(remove), 1u);
  EXPECT_EQ(deleted.back(), 204u);
}

TEST_F(ClientViews, InvalidFileHeadingsByBackendKind) {
  // A function-local static runs the registration only once per process, even if the test runs
  // repeatedly.
  static const bool loggers = [] {
    register_explorer_loggers();
    create_loggers();
    return true;
  }();
  (void)loggers;
  const testing::ScratchDir scratch;
  const auto dir = scratch.path();
  std::filesystem::create_directories(dir / "public");
  auto local =
      std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>("disk"),
                                           LocalBackendConfig("disk", dir.string(), false));
  auto http = std::make_shared<HttpBackendClient>(
      std::make_shared<HttpAuthenticator>("mirror"),
      HttpBackendConfig(false, "127.0.0.1", 8080, "", false, 1000));
  auto aws = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
      "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"}));
  auto fake = FakeBackend::create({.name = "other"});
  // Local backends show their name and root folder, HTTP backends their name and base URL, the
  // anonymous cloud backend its display name alone, and other kinds "Backend <name>:".
  EXPECT_EQ(cv_::invalid_tdc_heading(*local), "Local Backend disk: " + local->get_root());
  EXPECT_EQ(cv_::invalid_tdc_heading(*http), "HTTP Backend mirror: " + http->get_base_url());
  EXPECT_EQ(cv_::invalid_tdc_heading(*aws), "Tolvane Public");
  EXPECT_EQ(cv_::invalid_tdc_heading(*fake), "Backend other:");

  auto a = listed_backend("a");
  auto b = listed_backend("b");
  auto c = listed_backend("c");
  // An empty valid listing plus two files that failed to open.
  a->set_listing({}, {"old1.tdc", "old2.tdc"});
  a->query_tdcs();
  a->wait_for_query();
  c->set_listing({}, {"old3.tdc"});
  c->query_tdcs();
  c->wait_for_query();
  std::map<std::string, std::shared_ptr<BaseBackendClient>> backends = {
      {"1", a}, {"2", b}, {"3", c}};
  // Only backends with invalid files get a section, so b is left out. Sections follow the map's
  // key order, "1" before "3".
  const auto sections = cv_::invalid_tdc_sections(backends);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].first, "Backend a:");
  EXPECT_EQ(sections[0].second, (std::set<std::string>{"old1.tdc", "old2.tdc"}));
  EXPECT_EQ(sections[1].first, "Backend c:");
  // With every list cleared there is nothing to show.
  for (auto& [key, backend] : backends) backend->clear_invalid_tdcs();
  EXPECT_TRUE(cv_::invalid_tdc_sections(backends).empty());
}

// The view logic every millisecond while the backend's workers rebuild the list and add tags
// (run under the thread sanitizer build to check the locking).
TEST_F(ClientViews, ViewLogicBesideBusyWorkers) {
  CapturingLogger log;
  auto fake = listed_backend();
  std::atomic<bool> stop{false};
  // The worker keeps replacing the listing (c0..c4, always with c1) and adds tags to c1. Keys
  // repeat every 7 rounds, so tags are replaced as well as added.
  std::thread worker([&] {
    for (int i = 0; !stop.load(); ++i) {
      fake->set_listing({viewable("c" + std::to_string(i % 5)), viewable("c1")});
      fake->query_tdcs();
      fake->wait_for_query();
      fake->insert_tag("c1", "t" + std::to_string(i % 7),
                       std::make_shared<Tag>("t" + std::to_string(i), "fake", "c1", kTagBounds, 0,
                                             0, "u", "d", 0));
    }
  });
  PortalMap portals;
  std::mutex mutex;
  Strings strings;
  // Runs the view's per-frame calls for two seconds, one frame about every millisecond.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    const auto step = cv_::poll_status(*fake, "fake", *log.get());
    for (const auto& [id, collection] : fake->get_tdcs()) {
      cv_::collection_row(*collection->metadata);
      // At most one collection is clicked, and only while the backend is idle, so the loop opens
      // one portal instead of queuing loads every frame.
      if (step.create_portals && portals.empty()) {
        cv_::click_collection(*fake, *collection->metadata, portals, *log.get());
      }
    }
    for (const auto& [id, tags] : fake->get_all_tags()) {
      for (const auto& [uuid, tag] : tags) {
        // Null entries in the tag map are skipped.
        if (tag) cv_::tag_labels(strings, tag->primary_id, tag->secondary_id);
      }
    }
    if (step.create_portals) {
      if (auto error = cv_::take_loaded_regions(fake, portals, mutex, make_portal, *log.get())) {
        // Errors are acknowledged at once so a failed region cannot block the queue for the rest
        // of the run.
        cv_::acknowledge_region_error(*fake, *error);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop and join the worker first, then wait for any load the loop started, so no background work
  // outlives the backend's last use here.
  stop = true;
  worker.join();
  fake->wait_for_load();
}

}  // namespace
}  // namespace tolvane
