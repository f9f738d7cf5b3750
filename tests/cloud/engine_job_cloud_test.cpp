// A whole Engine job with a login: the progress item, the collection item and the download gate's
// messages against the loopback cloud services (dynalite, s3rver with the switch object, the
// stand-in's throttle function), the recordings from the loopback nginx. Named DownloadGate* for
// the fixture that starts both.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue_test_support.hpp"
#include "cloud_test_env.hpp"
#include "engine/engine_job_support.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/tables.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/engine/engine.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/oda_file_list.hpp"
#include "tolvane/server/tol_central.hpp"

using namespace tolvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kNginxState = TOLVANE_NGINX_STATE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DownloadGateEngineJob, RecordsTheJobAndTheCollectionInTheCloudTables) {
  auto services = cloud_test::Services::load();
  services.use();
  const fs::path root = fs::path(TOLVANE_NGINX_STATE_DIR).parent_path() /
                        ("engine-cloud-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path share = root / "share", data = root / "data";
  fs::create_directories(share);
  fs::create_directories(data);
  ::setenv("TOLVANE_SHARE", share.c_str(), 1);
  Config::create_instance();
  {
    auto lock = Config::edit_lock();
    auto c = Config::config_struct();
    c->tolvane_public_local = "prevent";
    c->iq_default = true;
    c->memory_limit_method = 2;
    c->memory_limit = 1.0f;
    c->min_disk_space_gb = 1.0f;
    c->local_backends.at(0).data_directory = data.string();
    c->local_backends.at(0).enable = true;
  }
  const std::string config_uuid = Config::snapshot()->uuid;

  auto auth = std::make_shared<AnonAwsAuthenticator>(
      "engine", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
  auth->login(AnonAwsCredentials{}, YAML::Node());
  cloud_test::wait_for([&] { return auth->get_login_state() != kLoggingIn; }, 60s);
  ASSERT_EQ(auth->get_login_state(), kLoggedIn);

  // Three recordings served by nginx, none downloaded yet.
  int port = 0;
  std::ifstream(kNginxState / "port") >> port;
  ASSERT_GT(port, 0);
  const std::string folder = "engine-cloud-" + std::to_string(::getpid());
  const fs::path www = kNginxState / "www" / folder;
  fs::create_directories(www);
  const ODAFileSet files = tolvane::testing::job_records(
      www, tolvane::testing::write_job_recordings(www, /*tone=*/false),
      "http://127.0.0.1:" + std::to_string(port) + "/" + folder + "/");

  EngineOptions options;
  options.data_server_domain = ".0.0.1";
  options.monitor_tick = 50ms;
  auto engine = std::make_unique<Engine>(auth, std::move(options));
  JobParams params(true);
  params.desired_bin_size = 4000.0f;
  ASSERT_TRUE(engine->start(files, params));
  ASSERT_EQ(tolvane::testing::wait_for_job_end(*engine), JobState::COMPLETED);
  JobParams job(false);
  {
    std::lock_guard lock(engine->progress.mutex);
    job = engine->progress.job_params;
  }
  engine.reset();
  auto db = auth->get_dynamodb_client();

  // The progress item ends with the job's last state and stage and its parameters.
  auto progress =
      db->get_item(cloud::progress_table, {{"uuid", cloud::AttributeValue::S(job.uuid)}}, true);
  ASSERT_TRUE(progress && progress.result().has_value());
  const auto& p = *progress.result();
  EXPECT_EQ(p.at("state").text(), "COMPLETED");
  EXPECT_EQ(p.at("stage").text(), "FINALIZE");
  auto expected_params = cloud::to_json(job_params_to_attribute(job).map());
  expected_params["desired_bin_size"]["N"] = "4000";  // the table keeps the number, not its text
  EXPECT_EQ(cloud::to_json(p.at("job_params").map()), expected_params);

  // The collection item: the digest of the clear collection file and the key of the checkpoint.
  const auto metadata = job.tdc_metadata;
  ASSERT_TRUE(metadata);
  auto item = db->get_item(cloud::collection_table,
                           {{"uuid", cloud::AttributeValue::S(metadata->uuid)},
                            {"collection_id", cloud::AttributeValue::S(metadata->basename)}},
                           true);
  ASSERT_TRUE(item && item.result().has_value());
  const std::string tdc = read_text(tdc_path((data / "public").string(), metadata->basename));
  EXPECT_EQ((*item.result()).at("plain_tdc_hash").text(),
            crypto::blake3_hex(tdc.data(), tdc.size()));
  const auto& m = (*item.result()).at("metadata").map();
  TDCMetadata& keyed = *metadata;
  ASSERT_TRUE(crypto::hex_to_bytes32(m.at("encryption_key").text(), keyed.encryption_key));
  ASSERT_TRUE(crypto::hex_to_bytes16(m.at("encryption_iv").text(), keyed.encryption_iv));
  std::vector<uint8_t> plain;
  auto chk = readCheckpoint((data / "prep").string(), keyed, plain, spdlog::default_logger());
  ASSERT_TRUE(chk) << chk.error().message;
  EXPECT_EQ(chk.value()->stage(), 3);

  // The throttle function: one "inactive" after the attempt, then a summary per file.
  const auto bodies = nlohmann::json::parse(cloud_test::http_get(
      cloud_test::local_url(services.standin) + "/__throttle/" + config_uuid + "/record"));
  std::vector<std::string> types;
  for (const auto& b : bodies) {
    types.push_back(nlohmann::json::parse(b.get<std::string>()).at("type"));
  }
  const auto count = [&](const std::string& t) {
    return std::count(types.begin(), types.end(), t);
  };
  EXPECT_EQ(count("inactive"), 1);
  EXPECT_EQ(count("summary"), 3);
  // "active" at the attempt's start, unless the attempt ended before its heartbeat began.
  EXPECT_LE(count("active"), 1);
  fs::remove_all(www);
  fs::remove_all(root);
}

// Cloud mode, an archive list with an entry whose MD5 text is not UTF-8 (such texts end up in every
// progress item, whose request body cannot encode them): the catalogue refuses the entry with one
// warning and the job over the object's other recordings completes. Records of that kind handed to
// the Engine past the list end their job in a final state with the process alive, each progress
// put that cannot be sent logged.
TEST(DownloadGateEngineJob, AListEntryThatIsNotUtf8IsRefusedAndTheCloudJobRuns) {
  auto services = cloud_test::Services::load();
  services.use();
  const fs::path root = fs::path(TOLVANE_NGINX_STATE_DIR).parent_path() /
                        ("engine-cloud-utf8-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path share = root / "share", data = root / "data";
  fs::create_directories(share);
  fs::create_directories(data);
  ::setenv("TOLVANE_SHARE", share.c_str(), 1);
  Config::create_instance();
  {
    auto lock = Config::edit_lock();
    auto c = Config::config_struct();
    c->tolvane_public_local = "allow";  // the list in the share directory, the records in the cloud
    c->iq_default = false;
    c->memory_limit_method = 2;
    c->memory_limit = 1.0f;
    c->min_disk_space_gb = 1.0f;
    c->local_backends.at(0).data_directory = data.string();
    c->local_backends.at(0).enable = true;
  }
  tolvane::testing::CatalogueLog catalogue_log;
  tolvane::testing::CapturingLogger progress_log("EngineProgress");
  spdlog::drop("EngineProgress");
  spdlog::register_logger(progress_log.get());

  auto auth = std::make_shared<AnonAwsAuthenticator>(
      "engine", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
  auth->login(AnonAwsCredentials{}, YAML::Node());
  cloud_test::wait_for([&] { return auth->get_login_state() != kLoggingIn; }, 60s);
  ASSERT_EQ(auth->get_login_state(), kLoggedIn);

  int port = 0;
  std::ifstream(kNginxState / "port") >> port;
  ASSERT_GT(port, 0);
  const std::string folder = "engine-cloud-utf8-" + std::to_string(::getpid());
  const fs::path www = kNginxState / "www" / folder;
  fs::create_directories(www);
  const ODAFileSet files = tolvane::testing::job_records(
      www, tolvane::testing::write_job_recordings(www, /*tone=*/false),
      "http://127.0.0.1:" + std::to_string(port) + "/" + folder + "/");
  std::vector<OpenDataArchiveFile> listed;
  for (const auto& f : files) listed.push_back(*f);
  OpenDataArchiveFile bad = listed.back();
  bad.md5_sum = std::string(32, '\xff');
  bad.start_utc += 1000.0;
  bad.download_link.replace(bad.download_link.size() - 8, 4, "0009");
  listed.push_back(bad);
  {
    const auto fbb = build_oda_file_list(listed);
    std::ofstream(share / kOdaListFileName, std::ios::binary)
        .write(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  }

  EngineOptions options;
  options.data_server_domain = ".0.0.1";
  options.monitor_tick = 50ms;
  auto central = std::make_unique<TolCentral>(auth, std::move(options));
  central->request_default_query();
  ASSERT_TRUE(central->wait_until_idle(120s));
  EXPECT_TRUE(catalogue_log.contains(
      "warning Skipping entry 3 of the archive list: its md5_sum is not valid UTF-8"))
      << catalogue_log.text();
  ASSERT_TRUE(central->select_object("SYNTH"));
  std::vector<std::shared_ptr<OpenDataArchiveFile>> chosen;
  {
    std::lock_guard lock(central->selection_mutex);
    chosen.assign(central->selected_object->files->begin(), central->selected_object->files->end());
  }
  ASSERT_EQ(chosen.size(), 3u);
  // The two recordings of one scan; the one in a far band stays out, as the window keeps it.
  const AddAllOutcome added = central->add_all_to_next_collection(chosen);
  ASSERT_EQ(added.other_target, nullptr);
  EXPECT_EQ(added.not_neighbours.size(), 1u);
  central->job_params.desired_bin_size = 4000.0f;
  ASSERT_EQ(central->start_next_collection(), StartPopup::NONE);
  EXPECT_EQ(tolvane::testing::wait_for_job_end(central->engine), JobState::COMPLETED)
      << progress_log.text();
  EXPECT_FALSE(progress_log.contains("Failed to create progress tracking item"));

  // Past the list: every record of the job with that MD5 text. The downloads are there already
  // and fail their check; each progress put fails to encode and is logged, nothing leaves a thread.
  ODAFileSet hostile;
  for (const auto& f : files) {
    auto r = std::make_shared<OpenDataArchiveFile>(*f);
    r->md5_sum = std::string(32, '\xff');
    hostile.insert(r);
  }
  JobParams params(false);
  params.desired_bin_size = 4000.0f;
  params.force_clean = true;
  ASSERT_TRUE(central->engine.start(hostile, params));
  const JobState end = tolvane::testing::wait_for_job_end(central->engine);
  EXPECT_NE(end, JobState::RUNNING);
  EXPECT_NE(end, JobState::COMPLETED);
  EXPECT_TRUE(progress_log.contains("Failed to create progress tracking item"))
      << progress_log.text();
  central.reset();
  spdlog::drop("EngineProgress");
  fs::remove_all(www);
  fs::remove_all(root);
}

}  // namespace
