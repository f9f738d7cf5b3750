// An accepted candidate over the real collection (a copy of the stage_collection fixture's,
// through a local backend) is also shared through the logged-in public cloud backend: an item of
// "ExternalTag" and the tag file in the tags bucket.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "cloud/cloud_test_env.hpp"
#include "common/settings/config_test_support.hpp"
#include "support/cloud_collections.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/frontend/accept_tag_handler.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/random_id.hpp"

namespace tolvane {
namespace {

class StagedAcceptTagCloud : public tolvane_test::TempShare {
 protected:
  // Base setup runs first; then settings without backends are applied and the services are loaded,
  // all before any test body logs in.
  void SetUp() override {
    TempShare::SetUp();
    tolvane_test::settings_without_backends();
    services = cloud_test::Services::load();
  }
  void TearDown() override {
    // The public backend is cleared before the base teardown, in the reverse order of SetUp.
    testing::clear_public_backend();
    TempShare::TearDown();
  }
  cloud_test::Services services;
};

TEST_F(StagedAcceptTagCloud, SharesTheSavedTagAsAnExternalTag) {
  testing::ScratchDir data("data");
  // The staged collection is copied under data/public, and the local backend below is rooted at
  // data, so its query finishes and it can load that copy's id.
  const auto staged = testing::copy_staged_collection(data.path() / "public");
  testing::RealLocalBackend local(data.path(), false);
  ASSERT_EQ(local.query(), BackendStatus::FINISHED);
  local.load(staged.id);
  auto collection = local.client->get_collection(staged.id);
  // The handler below gets only the local client, so the ExternalTag item read later is found
  // through this logged-in public backend.
  auto public_backend = testing::login_public_backend();

  auto c = std::make_shared<CandidateTag>();
  c->uuid = generate_uuid();
  c->collect_id = staged.id;
  c->view_bounds = collection->metadata->bounds;
  c->tag_bounds = c->view_bounds;
  // A full mask: every pixel of the 200 by 320 single-channel 8-bit image is 255.
  c->mask = cv::Mat(200, 320, CV_8U, cv::Scalar(255));
  c->username = "anonymous";
  AcceptTagHandler handler(local.client, collection, std::chrono::seconds(120));
  handler.accept(c);
  // The loop polls every 5 ms until nothing is left or five minutes pass, and a timeout is not
  // asserted itself: it shows up as a saved count other than 1.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (handler.get_num_left() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(handler.get_num_saved(), 1u);

  // Items and objects are read back with the clients of the public backend's anonymous
  // authenticator, so the cast must succeed.
  auto auth = std::dynamic_pointer_cast<AnonAwsAuthenticator>(public_backend->authenticator);
  ASSERT_NE(auth, nullptr);
  auto item = auth->get_dynamodb_client()->get_item("ExternalTag",
                                                    {{"uuid", cloud::AttributeValue::S(c->uuid)}});
  ASSERT_TRUE(item && item.result().has_value());
  // The object key joins tags, the collection id and the uuid with backslashes and ends in .tdt.
  const std::string key = "tags\\" + staged.id + "\\" + c->uuid + ".tdt";
  const auto keys = cloud_test::list_keys(services.s3, cloud::deployment::kTagsBucket, "tags");
  EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end());
  auto file = auth->get_s3_client()->get_object(cloud::deployment::kTagsBucket, key);
  ASSERT_TRUE(file) << file.error().describe();
  const std::vector<uint8_t> bytes(file.result().body.begin(), file.result().body.end());
  auto tag = Tag::from_flatbuffer(bytes, true, nullptr);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->uuid, c->uuid);
  // The stored thumbnail is 256 by 256 even though the mask was 200 by 320.
  EXPECT_EQ(tag->thumbnail.size(), cv::Size(256, 256));
  // Shared, not a tag of the public backend's own.
  EXPECT_TRUE(public_backend->get_all_tags().empty());
}

}  // namespace
}  // namespace tolvane
