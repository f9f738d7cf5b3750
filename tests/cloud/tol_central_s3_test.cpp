// The catalogue's S3 list query against s3rver (the cloud_services fixture): the list object with
// its MD5 in the user metadata "md5", a local copy in the share directory, and the requests each
// case costs (the cloud layer's per-operation counter). And a download whose body is cut short
// (the stand-in's S3 route), which must leave the earlier list byte-identical.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/catalogue_test_support.hpp"
#include "cloud_test_env.hpp"
#include "support/scratch_dir.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/tol_central.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::oda_record;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<AnonAwsAuthenticator> login() {
  auto auth = std::make_shared<AnonAwsAuthenticator>(
      "catalogue", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
  auth->login(AnonAwsCredentials{}, YAML::Node());
  cloud_test::wait_for([&] { return auth->get_login_state() != kLoggingIn; }, 60s);
  return auth->get_login_state() == kLoggedIn ? auth : nullptr;
}

uint64_t count(const char* operation) { return cloud::ServiceCaller::request_count(operation); }

class CatalogueS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    services.use();
    share = scratch.path() / "share";
    fs::create_directories(share);
    fs::create_directories(scratch.path() / "data");
    ::setenv("TOLVANE_SHARE", share.c_str(), 1);
    Config::create_instance();
    auto lock = Config::edit_lock();
    auto c = Config::config_struct();
    c->tolvane_public_local = "prevent";
    c->local_backends.at(0).data_directory = (scratch.path() / "data").string();
    c->local_backends.at(0).enable = true;
    // Each test has its own list object (tests of the program may run at once).
    list_bytes = list_of({oda_record("A", 900, 0, 10), oda_record("B", 900, 0, 10)});
  }

  static std::string list_of(const std::vector<OpenDataArchiveFile>& records) {
    const auto fbb = build_oda_file_list(records);
    return {reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize()};
  }

  // Puts the list object with the given "md5" entry (none when empty).
  void put_list(const std::string& bytes, const std::string& md5) {
    cloud::UserMetadata metadata;
    if (!md5.empty()) metadata["md5"] = md5;
    ASSERT_TRUE(auth->get_s3_client()->put_object(cloud::deployment::kListBucket, kOdaListKey,
                                                  bytes, metadata));
  }

  void run_query(TolCentral& central) {
    cloud::ServiceCaller::reset_request_counts();
    central.request_default_query();
    ASSERT_TRUE(central.wait_until_idle(120s));
  }

  std::shared_ptr<ODAObjectList> objects(TolCentral& central) {
    std::lock_guard lock(central.oda_objects_mutex);
    return central.oda_objects;
  }

  fs::path local_list() const { return share / kOdaListFileName; }

  cloud_test::Services services = cloud_test::Services::load();
  testing::ScratchDir scratch;
  fs::path share;
  std::string list_bytes;
  testing::CatalogueLog log;
  std::shared_ptr<AnonAwsAuthenticator> auth;
};

// The cases share the one list object of the bucket, so they run in one test, in order.
TEST_F(CatalogueS3, ListQueryCostsAndFailures) {
  services.use();
  auth = login();
  ASSERT_NE(auth, nullptr);
  const std::string md5 = crypto::md5_hex(list_bytes);
  put_list(list_bytes, md5);
  auto central = std::make_unique<TolCentral>(auth);

  // No local copy: one download, then the digests match.
  run_query(*central);
  EXPECT_EQ(count("GetObject"), 1u);
  EXPECT_EQ(count("HeadObject"), 3u);
  EXPECT_EQ(read_bytes(local_list()), list_bytes);
  ASSERT_NE(objects(*central), nullptr);
  EXPECT_EQ(objects(*central)->size(), 2u);

  // A matching local copy: two HeadObject requests and no download.
  run_query(*central);
  EXPECT_EQ(count("GetObject"), 0u);
  EXPECT_EQ(count("HeadObject"), 2u);
  EXPECT_TRUE(log.contains("debug oda_file_valid.fb md5sum matches"));

  // A digest that never matches: three downloads, then the failure; the catalogue stays.
  const auto before = objects(*central);
  put_list(list_bytes, std::string(32, 'f'));
  run_query(*central);
  EXPECT_EQ(count("GetObject"), 3u);
  EXPECT_EQ(count("HeadObject"), 4u);
  EXPECT_TRUE(
      log.contains("error " + local_list().string() + " download failed. Cannot perform query"));
  EXPECT_EQ(objects(*central), before);

  // No "md5" entry: the lookup's exception ends the query, and the thread serves the next one.
  put_list(list_bytes, "");
  run_query(*central);
  EXPECT_TRUE(log.contains("error Exception in handle_queries: "));
  put_list(list_bytes, md5);
  log.clear();
  run_query(*central);
  EXPECT_TRUE(log.contains("query_open_data_archive_s3_fbs_worker complete"));
}

TEST_F(CatalogueS3, ShortBodyLeavesTheEarlierListAsItWas) {
  // The S3 client of this login talks to the stand-in, whose object bodies end early.
  ::setenv("AWS_ENDPOINT_URL_S3", cloud_test::local_url(services.standin).c_str(), 1);
  auth = login();
  ASSERT_NE(auth, nullptr);
  auto central = std::make_unique<TolCentral>(auth);
  {
    std::ofstream out(local_list(), std::ios::binary);
    out << list_bytes;
  }
  cloud::ServiceCaller::reset_request_counts();
  bool overwrite = true;
  EXPECT_FALSE(central->download_s3_to_file(cloud::deployment::kListBucket, kOdaListKey,
                                            local_list().string(), overwrite));
  EXPECT_EQ(read_bytes(local_list()), list_bytes);
  EXPECT_FALSE(fs::exists(local_list().string() + ".tmp"));
  EXPECT_GE(count("GetObject"), 1u);
  EXPECT_TRUE(
      log.contains("error download_s3_to_file: Failed to download " + std::string(kOdaListKey)));
}

}  // namespace
}  // namespace tolvane
