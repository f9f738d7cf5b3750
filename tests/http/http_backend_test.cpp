// The HTTP backend against the loopback nginx of the http_server fixture (ports in ports.env),
// with the public cloud backend logged in to the loopback services for the central digests. Each
// case serves its collections from a folder of its own under the fixture's document root: the
// backend's host is typed as "127.0.0.1:<port>/<folder>/" with port 80, so the base URL names the
// folder.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include "cloud/cloud_test_env.hpp"
#include "support/cloud_collections.hpp"
#include "support/collection_builder.hpp"
#include "support/hold_point.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::CentralItem;
using testing::CollectionFile;
using Clock = std::chrono::steady_clock;

const fs::path kState = TOLVANE_HTTP_STATE_DIR;

std::map<std::string, int> ports() {
  std::ifstream in(kState / "ports.env");
  std::map<std::string, int> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  }
  if (out.empty()) throw std::runtime_error("No ports.env: run the test through ctest");
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The output of a shell command, and its wait status in `status` (-1 when it did not start).
std::string run_command(const std::string& command, int& status) {
  std::string output;
  status = -1;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  status = ::pclose(pipe);
  return output;
}

class HttpBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    layer = cloud::acquire_cloud_layer();
    register_explorer_loggers();
    create_loggers();
    port = ports();
    folder = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = kState / "public" / folder;
    fs::remove_all(dir);
    fs::create_directories(dir);
    testing::login_public_backend();
  }
  void TearDown() override {
    backend.reset();
    testing::clear_public_backend();
    fs::remove_all(dir);
  }

  std::shared_ptr<HttpBackendClient> make(const char* server, bool hashes = true,
                                          bool https = false, const std::string& cacert = "",
                                          int32_t timeout_ms = 30000) {
    const std::string host = fmt::format("127.0.0.1:{}/{}/", port.at(server), folder);
    HttpBackendConfig config(https, host, https ? 443 : 80, cacert, hashes, timeout_ms);
    return std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(host), config);
  }
  static BackendStatus query(HttpBackendClient& b) {
    b.query_tdcs();
    cloud_test::wait_for([&] { return b.get_query_status() != BackendStatus::LOADING; },
                         std::chrono::seconds(90));
    return b.get_query_status();
  }
  // Loads a listed collection; the region that came out of the queue (null when none did).
  static std::shared_ptr<CollectionROI> load(HttpBackendClient& b, const std::string& id) {
    auto roi = std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds());
    EXPECT_TRUE(b.load_collection(roi)) << id;
    b.join_load_collection_worker();
    std::shared_ptr<CollectionROI> out;
    if (b.get_loaded_roi(out)) b.pop_loaded_roi();
    return out;
  }
  testing::BuiltCollection build(testing::CollectionSpec spec,
                                 CentralItem central = CentralItem::DIGEST) {
    auto c = testing::build_collection(dir, spec);
    testing::publish(dir, c.id, {.central = central, .list_item = false});
    return c;
  }
  // The access-log lines of this case's folder.
  std::string access_log() const {
    std::istringstream in(read_file(kState / "logs" / "access.log"));
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.find("/" + folder + "/") != std::string::npos) out += line + "\n";
    }
    return out;
  }

  cloud::CloudLayerRef layer;
  std::map<std::string, int> port;
  std::string folder;
  fs::path dir;
  std::shared_ptr<HttpBackendClient> backend;
};

// --- The listing scanner ---

TEST(HttpListing, ScannerFindsWhatTheRegexFinds) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string other = "fedcba9876543210fedcba9876543210";
  const std::string pages[] = {
      "",
      "<a href=\"" + id + ".tdc\">" + id + ".tdc</a>",
      id + ".tdm " + id + "-12.tds " + id + ".uuid " + id + ".iqm " + id + "-0.iqs",
      id + ".tds",                      // no hyphen and number: still a data file
      id + "-.tds " + other + "7.tdm",  // a hyphen alone; digits right after the id
      "x" + id + ".tdc",                // no word boundary before
      id + ".tdcx " + id + ".tdc_",     // no word boundary after
      id + ".TDC " + "0123456789ABCDEF0123456789abcdef.tdm",  // upper case
      "a" + id + ".tdc-" + other + ".uuid",                   // the second after a hyphen
      id + id + ".tdc",                                       // 64 hex digits, one boundary
      id + ".tdc." + other + ".tdm",                          // a dot between two names
      "-" + id + "--1.tds " + id + "-1-1.tds"};
  const std::regex pattern(R"(\b([0-9a-f]{32})[\-]?[0-9]*\.(uuid|tdc|tdm|tds)\b)");
  for (const auto& page : pages) {
    ListingNames want;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), pattern);
         it != std::sregex_iterator(); ++it) {
      const std::string ext = (*it)[2];
      auto& set = ext == "tdc"   ? want.tdc
                  : ext == "tdm" ? want.tdm
                  : ext == "tds" ? want.tds
                                 : want.uuid;
      set.insert((*it)[1]);
    }
    const ListingNames got = scan_listing(page);
    EXPECT_EQ(got.tdc, want.tdc) << page;
    EXPECT_EQ(got.tdm, want.tdm) << page;
    EXPECT_EQ(got.tds, want.tds) << page;
    EXPECT_EQ(got.uuid, want.uuid) << page;
  }
  // A run that would overflow a recursive matcher's stack.
  const ListingNames long_run =
      scan_listing(id + std::string(1 << 20, '7') + ".tds " + id + ".tdc");
  EXPECT_EQ(long_run.tds.size(), 1u);
  EXPECT_EQ(long_run.tdc.size(), 1u);
}

// --- Index loaders over a buffer ---

TEST_F(HttpBackend, BufferLoaders) {
  auto log = spdlog::default_logger();
  auto c = testing::build_collection(dir, {.seed = 71, .with_iq = true});
  const std::string tdm_text = read_file(c.path(CollectionFile::TDM));
  std::vector<uint8_t> tdm(tdm_text.begin(), tdm_text.end());
  ASSERT_EQ(tdm.size() % 88, 0u);
  const size_t n = tdm.size() / 88;

  auto set = loadTDM(tdm, false, log, 0, c.metadata->tdmHash);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), n);
  EXPECT_FALSE(loadTDM(tdm, false, log, 0, std::string(64, '0')));  // digest mismatch
  EXPECT_EQ(loadTDM(tdm, false, log, 88, "")->size(), 1u);          // byte limit

  auto partial = tdm;
  partial.insert(partial.end(), 40, 0xab);
  EXPECT_EQ(loadTDM(partial, false, log, 0, "")->size(), n);

  auto doubled = tdm;
  doubled.insert(doubled.end(), tdm.begin(), tdm.begin() + 88);
  EXPECT_EQ(loadTDM(doubled, true, log, 0, "")->size(), n);
  EXPECT_FALSE(loadTDM(doubled, false, log, 0, ""));

  EXPECT_TRUE(loadTDM({}, false, log, 0, "")->empty());
  const std::string iqm_text = read_file(c.path(CollectionFile::IQM));
  const std::vector<uint8_t> iqm(iqm_text.begin(), iqm_text.end());
  EXPECT_EQ(loadIQM(iqm, false, log, 0, c.metadata->iqmHash)->size(), iqm.size() / 88);
  EXPECT_FALSE(loadIQM(iqm, false, log, 0, c.metadata->tdmHash));
}

// --- Queries ---

TEST_F(HttpBackend, QueryEdgeCases) {
  // Each collection carries its own fault; the query goes on past each and ends FINISHED.
  struct Case {
    uint32_t seed;
    testing::CollectionSpec spec;
    CentralItem central;
    const char* text;  // in query_error; nullptr: listed
  };
  const Case cases[] = {
      {11, {}, CentralItem::DIGEST, nullptr},
      {12,
       {.leave_out = {CollectionFile::TDS0, CollectionFile::TDS1}},
       CentralItem::DIGEST,
       "{} missing .tds"},
      {13, {.leave_out = {CollectionFile::TDM}}, CentralItem::DIGEST, "{} missing .tdm"},
      {14,
       {.leave_out = {CollectionFile::UUID}},
       CentralItem::DIGEST,
       "Failed to perform HTTP request for uuid {}\nHTTP status 404\n"},
      {15,
       {.uuid_file = testing::UuidFile::LINE_END},
       CentralItem::DIGEST,
       "UUID response is not the correct size"},
      {16,
       {.uuid_file = testing::UuidFile::UPPER_CASE},
       CentralItem::DIGEST,
       "UUID response is not a valid UUID"},
      {17, {}, CentralItem::NONE, "Failed to query central hash for"},
      {18, {}, CentralItem::WRONG_DIGEST, "Hash mismatch for {}.tdc."},
  };
  std::map<uint32_t, std::string> ids;
  for (const auto& c : cases) {
    auto spec = c.spec;
    spec.seed = c.seed;
    ids[c.seed] = build(spec, c.central).id;
  }
  // A collection file that names another collection, served under a second id.
  auto moved = testing::build_collection(dir / "moved", {.seed = 19});
  const std::string alias = std::string(32, 'e');
  for (const char* ext : {".tdc", ".tdm", ".uuid"}) {
    fs::copy_file(dir / "moved" / (moved.id + ext), dir / (alias + ext));
  }
  fs::copy_file(dir / "moved" / (moved.id + "-0.tds"), dir / (alias + "-0.tds"));
  fs::remove_all(dir / "moved");
  testing::publish(dir, alias, {.list_item = false});

  backend = make("PLAIN_PORT", /*hashes=*/false);
  EXPECT_EQ(backend->get_provider(), Provider::HTTP);
  EXPECT_EQ(backend->is_secure(), 0);
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED);
  const std::string error = backend->get_query_error();
  const auto listed = backend->get_tdcs();
  const auto invalid = backend->get_invalid_tdcs();
  for (const auto& c : cases) {
    const std::string& id = ids[c.seed];
    if (!c.text) {
      EXPECT_TRUE(listed.count(id)) << id;
      EXPECT_FALSE(invalid.count(id));
      continue;
    }
    EXPECT_FALSE(listed.count(id)) << c.text;
    EXPECT_NE(error.find(fmt::format(fmt::runtime(c.text), id)), std::string::npos)
        << c.text << "\n"
        << error;
    EXPECT_TRUE(invalid.count(id)) << c.text;
  }
  EXPECT_NE(error.find(fmt::format("{} .tdc names another collection ({})", alias, moved.id)),
            std::string::npos)
      << error;
  EXPECT_TRUE(invalid.count(alias));
  EXPECT_FALSE(listed.count(moved.id));
  EXPECT_EQ(listed.size(), 1u);
}

TEST_F(HttpBackend, EmptyListingAndTheSlot) {
  backend = make("PLAIN_PORT");
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED);
  EXPECT_TRUE(backend->get_tdcs().empty());
  EXPECT_TRUE(backend->get_invalid_tdcs().empty());
  EXPECT_EQ(backend->get_query_error(), "");

  // Without the public backend the query fails at the first collection whose UUID passed; what an
  // earlier query listed stays.
  const auto first = build({.seed = 21});
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED);
  ASSERT_EQ(backend->get_tdcs().size(), 1u);
  build({.seed = 22});
  testing::clear_public_backend();
  EXPECT_EQ(query(*backend), BackendStatus::FAILED);
  EXPECT_NE(backend->get_query_error().find("Tolvane Backend not available\n"), std::string::npos);
  EXPECT_TRUE(backend->get_tdcs().count(first.id));
}

// The slot's lock is free while a query looks up a central digest (held at aws.central_hash):
// the GUI thread, which takes that lock too, never waits for the cloud.
TEST_F(HttpBackend, TheSlotIsFreeWhileAQueryLooksUpACentralDigest) {
  const auto built = build({.seed = 24});
  backend = make("PLAIN_PORT");
  bool free = false;
  {
    testing::HoldPoint look_up("aws.central_hash");
    backend->query_tdcs();
    ASSERT_TRUE(look_up.wait_reached(std::chrono::seconds(60)));
    auto taken = std::async(std::launch::async, [] { std::lock_guard lock(tol_backend_mutex); });
    // The time-out only guards against a hang.
    free = taken.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    look_up.release();
    taken.wait();
    cloud_test::wait_for([&] { return backend->get_query_status() != BackendStatus::LOADING; },
                         std::chrono::seconds(90));
  }
  EXPECT_TRUE(free);
  EXPECT_EQ(backend->get_query_status(), BackendStatus::FINISHED);
  EXPECT_TRUE(backend->get_tdcs().count(built.id));
}

// --- Loads and chunks ---

TEST_F(HttpBackend, LoadsAndReadsEveryChunkWithExactRanges) {
  const auto c = build({.seed = 31, .with_iq = true});
  const auto plain = build({.seed = 32});
  backend = make("PLAIN_PORT");
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED) << backend->get_query_error();
  auto roi = load(*backend, c.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(roi->label, "");
  ASSERT_EQ(backend->get_load_status(), BackendStatus::FINISHED);
  const auto tdm = backend->get_tdm(c.id);
  ASSERT_EQ(tdm->size(), c.tdm.size());
  std::vector<uint8_t> out;
  for (const auto& e : *tdm) {
    backend->get_tds(c.id, e, out);
    EXPECT_EQ(out, c.tds_chunks.at(e->key_string())) << e->key_string();
  }
  const auto iqm = backend->get_iqm(c.id);
  ASSERT_EQ(iqm->size(), c.iqm.size());
  for (const auto& e : *iqm) {
    backend->get_iq(c.id, e, out);
    EXPECT_EQ(out, c.iqs_chunks.at(e->key_string()));
  }
  const auto& first = *tdm->begin();
  EXPECT_NE(
      access_log().find(fmt::format("206 \"bytes={}-{}\"", first->startByte, first->stopByte - 1)),
      std::string::npos)
      << access_log();

  // Without enableIQ no .iqm is asked for.
  ASSERT_TRUE(load(*backend, plain.id));
  EXPECT_EQ(backend->get_load_status(), BackendStatus::FINISHED);
  EXPECT_EQ(access_log().find(plain.id + ".iqm"), std::string::npos);

  // An entry past the end of its file: 416, nothing.
  auto past = std::make_shared<TolMetadatum>(*first);
  past->startByte = 1 << 30;
  past->stopByte = past->startByte + past->sizeBytes;
  backend->get_tds(c.id, past, out);
  EXPECT_TRUE(out.empty());
  // nginx writes its log line after the answer.
  EXPECT_TRUE(cloud_test::wait_for([&] { return access_log().find(" 416 ") != std::string::npos; },
                                   std::chrono::seconds(10)))
      << access_log();
}

TEST_F(HttpBackend, ABadChunkIsEmptyWithHashesAndRawWithout) {
  const auto c = build({.seed = 41, .flip = testing::ByteFlip{CollectionFile::TDS0, 0}});
  for (const bool hashes : {true, false}) {
    backend = make("PLAIN_PORT", hashes);
    ASSERT_EQ(query(*backend), BackendStatus::FINISHED);
    ASSERT_TRUE(load(*backend, c.id));
    std::shared_ptr<TolMetadatum> flipped;
    for (const auto& e : *backend->get_tdm(c.id)) {
      if (e->file == 0 && e->startByte == 0) flipped = e;
    }
    ASSERT_TRUE(flipped);
    std::vector<uint8_t> out;
    backend->get_tds(c.id, flipped, out);
    EXPECT_EQ(out.empty(), hashes);
    if (!hashes) {
      EXPECT_EQ(out.size(), flipped->sizeBytes);
    }
  }
}

TEST_F(HttpBackend, StatusCodesFail) {
  const auto c = build({.seed = 51});
  // 500 for every UUID file.
  backend = make("UUID500_PORT");
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED);
  EXPECT_TRUE(backend->get_invalid_tdcs().count(c.id));
  EXPECT_NE(backend->get_query_error().find("HTTP status 500"), std::string::npos);

  // 404 for every .tdm: the load fails with a queued text, and can be tried again.
  backend = make("TDM404_PORT");
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED) << backend->get_query_error();
  auto roi = load(*backend, c.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(backend->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label, "Failed to perform tdm HTTP request: HTTP status 404");
  backend->remove_collection_sets(c.id);
  EXPECT_TRUE(load(*backend, c.id));

  // Ranges ignored: every chunk is refused, with hashes off too, while the index loads.
  backend = make("NORANGE_PORT", /*hashes=*/false);
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED);
  ASSERT_TRUE(load(*backend, c.id));
  ASSERT_EQ(backend->get_load_status(), BackendStatus::FINISHED);
  std::vector<uint8_t> out;
  backend->get_tds(c.id, *backend->get_tdm(c.id)->begin(), out);
  EXPECT_TRUE(out.empty());
}

// --- TLS ---

TEST_F(HttpBackend, Tls) {
  build({.seed = 61});
  const std::string ca = (kState / "ca.pem").string();
  struct Case {
    const char* server;
    bool https;
    std::string cacert;
    const char* text;  // in query_error; nullptr: FINISHED
  };
  const Case cases[] = {
      {"TLS_IP_PORT", true, ca, nullptr},
      {"TLS_IP_PORT", true, "", curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)},
      {"TLS_DNS_PORT", true, ca, curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)},
      {"TLS_IP_PORT", false, "", "HTTP status 400"},
      {"PLAIN_PORT", true, ca, curl_easy_strerror(CURLE_SSL_CONNECT_ERROR)},
  };
  for (const auto& c : cases) {
    backend = make(c.server, true, c.https, c.cacert);
    EXPECT_EQ(backend->is_secure(), c.https ? 1 : 0);
    const BackendStatus status = query(*backend);
    if (!c.text) {
      EXPECT_EQ(status, BackendStatus::FINISHED) << backend->get_query_error();
      EXPECT_EQ(backend->get_tdcs().size(), 1u);
      continue;
    }
    EXPECT_EQ(status, BackendStatus::FAILED) << c.server;
    EXPECT_EQ(backend->get_query_error(),
              std::string("HTTP request failed when getting list of collections:\n") + c.text);
    EXPECT_EQ(backend->is_enabled(), 0);
  }
}

// --- Time-outs and hostile bodies ---

TEST_F(HttpBackend, SilentAndSlowServersTimeOut) {
  cloud_test::ScriptedServer silent({""});
  HttpBackendConfig config(false, "127.0.0.1", silent.port(), "", true, 1000);
  backend = std::make_shared<HttpBackendClient>(nullptr, config);
  auto start = Clock::now();
  EXPECT_EQ(query(*backend), BackendStatus::FAILED);
  std::cout << "silent listing failed after "
            << std::chrono::duration<double>(Clock::now() - start).count()
            << " s: " << backend->get_query_error() << "\n";

  const auto c = build({.seed = 81});
  auto fast = make("PLAIN_PORT");
  ASSERT_EQ(query(*fast), BackendStatus::FINISHED);
  ASSERT_TRUE(load(*fast, c.id));
  const auto entry = *fast->get_tdm(c.id)->begin();

  backend = make("SLOW_PORT", true, false, "", 1000);
  std::vector<uint8_t> out;
  start = Clock::now();
  backend->get_tds(c.id, entry, out);
  EXPECT_TRUE(out.empty());
  std::cout << "slow chunk failed after "
            << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";

  // Teardown during a stalled load returns soon.
  backend = make("SLOW_PORT", true, false, "", 30000);
  // The listing page itself crawls at 10 bytes/s: end the client while its query hangs.
  backend->query_tdcs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  start = Clock::now();
  backend.reset();
  const double teardown = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "teardown during a stalled listing took " << teardown << " s\n";
  EXPECT_LT(teardown, 20.0);  // a generous watchdog, not a speed check
}

TEST_F(HttpBackend, HostileBodies) {
  const auto c = build({.seed = 91});
  write_file(dir / (c.id + ".uuid"), std::string(10 << 20, 'a'));
  backend = make("PLAIN_PORT", false);
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED);
  EXPECT_NE(backend->get_query_error().find("response larger than 64 bytes"), std::string::npos)
      << backend->get_query_error();

  // A file whose name holds a megabyte of digits after 32 hex digits (the listing shows it
  // shortened, so the page itself is served by a stand-in).
  const std::string page = c.id + std::string(1 << 20, '7') + ".tds";
  cloud_test::ScriptedServer server({cloud_test::ScriptedServer::answer(200, page)});
  HttpBackendConfig config(false, "127.0.0.1", server.port(), "", true, 5000);
  auto stand_in = std::make_shared<HttpBackendClient>(nullptr, config);
  EXPECT_EQ(query(*stand_in), BackendStatus::FINISHED);
  EXPECT_TRUE(stand_in->get_tdcs().empty());
}

TEST_F(HttpBackend, IndexAndChunkBodiesAreCapped) {
  const auto c = build({.seed = 95});
  backend = make("PLAIN_PORT", /*hashes=*/false);
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED) << backend->get_query_error();
  // An index longer than its cap (an endless answer reaches any cap): the load fails naming it.
  const uint64_t index_cap = 2 * kMetadatumRecordBytes;
  ASSERT_GT(c.tdm.size(), 2u);
  backend->set_body_caps(index_cap, kMaxChunkBytes);
  auto roi = load(*backend, c.id);
  ASSERT_TRUE(roi);
  EXPECT_EQ(backend->get_load_status(), BackendStatus::FAILED);
  EXPECT_EQ(roi->label, "Failed to perform tdm HTTP request: response larger than 176 bytes");

  // A chunk whose unverified record claims more than a chunk may hold is never asked for.
  backend->set_body_caps(kMaxIndexBytes, kMaxChunkBytes);
  backend->remove_collection_sets(c.id);
  ASSERT_TRUE(load(*backend, c.id));
  ASSERT_EQ(backend->get_load_status(), BackendStatus::FINISHED);
  const auto first = *backend->get_tdm(c.id)->begin();
  std::vector<uint8_t> out;
  backend->get_tds(c.id, first, out);
  ASSERT_EQ(out.size(), first->sizeBytes);
  backend->set_body_caps(kMaxIndexBytes, first->sizeBytes - 1);
  backend->get_tds(c.id, first, out);
  EXPECT_TRUE(out.empty());
  auto huge = std::make_shared<TolMetadatum>(*first);
  huge->sizeBytes = uint64_t{1} << 60;
  huge->stopByte = huge->startByte + huge->sizeBytes;
  backend->set_body_caps(kMaxIndexBytes, kMaxChunkBytes);
  backend->get_tds(c.id, huge, out);
  EXPECT_TRUE(out.empty());
}

// An index of 4 GiB (a sparse file: nginx announces its length) under an address-space limit of
// 1.5 GB: a body that doubled towards its 2 GiB cap ran out of memory inside libcurl's callback
// and ended the program ("terminate called"); it must be refused as larger than the cap, at once.
TEST_F(HttpBackend, AnIndexBeyondItsCapIsRefusedWithinAMemoryLimit) {
  const fs::path root = kState / "public";
  const auto c = testing::build_collection(root, {.seed = 103});
  testing::publish(root, c.id, {.list_item = false});
  fs::resize_file(root / (c.id + ".tdm"), uint64_t{4} << 30);
  const std::string command =
      fmt::format("ulimit -v 1500000; {} http 127.0.0.1:{} --no-hashes load {} 2>&1",
                  TOLVANE_BACKEND_PROBE, port.at("PLAIN_PORT"), c.id);
  int status = 0;
  const std::string output = run_command(command, status);
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().rfind(c.id, 0) == 0) fs::remove(entry.path());
  }
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find(fmt::format("response larger than {} bytes", kMaxIndexBytes)),
            std::string::npos)
      << output;
}

TEST_F(HttpBackend, AListingOfManyFakeNamesKeepsItsReportBounded) {
  // 5000 collection files without their index: each is rejected, with a line of the error text.
  std::string page;
  for (int i = 0; i < 5000; ++i) page += fmt::format("<a>{:032x}.tdc</a>\n", i);
  cloud_test::ScriptedServer server({cloud_test::ScriptedServer::answer(200, page)});
  HttpBackendConfig config(false, "127.0.0.1", server.port(), "", true, 5000);
  auto stand_in = std::make_shared<HttpBackendClient>(nullptr, config);
  EXPECT_EQ(query(*stand_in), BackendStatus::FINISHED);
  EXPECT_EQ(stand_in->get_invalid_tdcs().size(), BaseBackendClient::kMaxInvalidTdcs);
  EXPECT_EQ(stand_in->get_invalid_tdcs_more(), 5000 - BaseBackendClient::kMaxInvalidTdcs);
  const std::string error = stand_in->get_query_error();
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'),
            static_cast<long>(QueryProblems::kMaxLines + 1));
  EXPECT_NE(error.find(fmt::format("... and {} more\n", 5000 - QueryProblems::kMaxLines)),
            std::string::npos);
  stand_in->clear_invalid_tdcs();
  EXPECT_EQ(stand_in->get_invalid_tdcs_more(), 0u);
}

TEST_F(HttpBackend, ACollectionFileIsParsedOnlyOnceItsDigestMatches) {
  // A collection file whose raw file name runs to 60,000 characters, not the one the central
  // digest names: refused by its digest, never parsed.
  auto c = testing::build_collection(dir, {.seed = 97});
  testing::publish(dir, c.id, {.central = CentralItem::WRONG_DIGEST, .list_item = false});
  ASSERT_FALSE(c.metadata->iqFiles.empty());
  c.metadata->iqFiles[0].filename = std::string(60000, 'a') + ".raw";
  ASSERT_TRUE(saveTDC(dir.string(), c.metadata, get_logger("Client"), false));
  backend = make("PLAIN_PORT", /*hashes=*/false);
  ASSERT_EQ(query(*backend), BackendStatus::FINISHED);
  EXPECT_TRUE(backend->get_invalid_tdcs().count(c.id));
  EXPECT_NE(backend->get_query_error().find(fmt::format("Hash mismatch for {}.tdc.", c.id)),
            std::string::npos)
      << backend->get_query_error();
}

// --- The probe tool and the CA file ---

TEST_F(HttpBackend, ProbeListsOverTls) {
  // At the top of the document root: the probe's base URL has no folder.
  const fs::path root = kState / "public";
  const auto c = testing::build_collection(root, {.seed = 101});
  testing::publish(root, c.id, {.list_item = false});
  const std::string command =
      fmt::format("{} http 127.0.0.1:{} --https --cacert {} list 2>&1", TOLVANE_BACKEND_PROBE,
                  port.at("TLS_IP_PORT"), (kState / "ca.pem").string());
  int status = 0;
  const std::string output = run_command(command, status);
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().rfind(c.id, 0) == 0) fs::remove(entry.path());
  }
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find(c.id), std::string::npos) << output;
}

TEST_F(HttpBackend, ProbeSaveTagKeepsTheTagsImages) {
  const fs::path data = dir / "data";
  const auto c = testing::build_collection(data / "public", {.seed = 102});
  Tag tag("0123abcd-0000-4000-8000-00000000cafe", "probe", c.id,
          tolvane_plugins::PortalBounds(1.0, 2.0, 3.0, 4.0, 5.0, 6.0), 1, 2, "u", "d", 7);
  tag.power_image = cv::Mat(6, 9, CV_32F, cv::Scalar(3.0));
  tag.power_image.at<float>(0, 0) = 10.0f;
  tag.data_mask = cv::Mat(6, 9, CV_8U, cv::Scalar(255));
  tag.candidate_mask = cv::Mat(6, 9, CV_8U, cv::Scalar(0));
  tag.thumbnail = cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  const auto bytes = tag.to_flatbuffer();
  const fs::path file = dir / "in.tdt";
  write_file(file, std::string(bytes.begin(), bytes.end()));
  const std::string command = fmt::format("{} local {} save-tag {} 2>&1", TOLVANE_BACKEND_PROBE,
                                          data.string(), file.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto saved =
      load_tag_file(tdt_path((data / "public").string(), c.id, tag), true, nullptr, nullptr);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->power_image.size(), tag.power_image.size());
  EXPECT_EQ(saved->data_mask.size(), tag.data_mask.size());
  EXPECT_EQ(saved->candidate_mask.size(), tag.candidate_mask.size());
}

TEST(HttpCaFile, ResolvedLikeTheSettings) {
  ::setenv("TOLVANE_TEST_CA_DIR", "/etc/test-ca", 1);
  EXPECT_EQ(HttpBackendClient::resolve_ca_cert(""), "");
  EXPECT_EQ(HttpBackendClient::resolve_ca_cert("/abs/ca.pem"), "/abs/ca.pem");
  EXPECT_EQ(HttpBackendClient::resolve_ca_cert("${TOLVANE_TEST_CA_DIR}/ca.pem"),
            "/etc/test-ca/ca.pem");
  EXPECT_EQ(HttpBackendClient::resolve_ca_cert("ca.pem"),
            (Config::share_path() / "ca.pem").string());
}

}  // namespace
}  // namespace tolvane
