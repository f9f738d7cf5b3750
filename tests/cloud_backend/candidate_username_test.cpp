// The user name a new candidate tag carries: that of the public cloud backend's login, read
// through the slot (the loopback services' anonymous login).
#include <gtest/gtest.h>

#include "cloud/cloud_test_env.hpp"
#include "common/settings/config_test_support.hpp"
#include "support/cloud_collections.hpp"
#include "support/fake_backend.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/frontend/overlay_renderer.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane {
namespace {

// Each test gets a temporary share, the loggers the explorer backends use, settings that configure
// no backends, and the loopback services to log in against.
class CandidateUsername : public tolvane_test::TempShare {
 protected:
  // Loggers are registered and created before the share is set up, and the loopback services are
  // loaded last, once the settings are in place.
  void SetUp() override {
    register_explorer_loggers();
    create_loggers();
    TempShare::SetUp();
    tolvane_test::settings_without_backends();
    services = cloud_test::Services::load();
  }
  void TearDown() override {
    // Emptying the public backend slot keeps a login made in one test from reaching the next.
    testing::clear_public_backend();
    TempShare::TearDown();
  }
  cloud_test::Services services;
};

TEST_F(CandidateUsername, IsThePublicBackendsLoginOnceLoggedIn) {
  auto fake = testing::FakeBackend::create({.name = "fake"});
  auto collection = testing::make_collection("c1");
  fake->set_listing({collection});
  fake->query_tdcs();
  fake->wait_for_query();
  OverlayRenderer renderer(fake, collection, nullptr);
  const tolvane_plugins::PortalBounds region(0, 10, 1000, 1100, 0, 0);
  renderer.send_candidate_tag(region, region, 0, cv::Mat::zeros(4, 4, CV_8U), 0, 0);
  // No login has happened yet, so the slot is empty and the tag's user name is empty.
  EXPECT_EQ(renderer.candidate_tag_queue().candidates.back()->username, "");

  // The same renderer is used before and after the login, so the user name is read when each tag
  // is sent, not when the renderer is built.
  auto public_backend = testing::login_public_backend();
  renderer.send_candidate_tag(region, region, 0, cv::Mat::zeros(4, 4, CV_8U), 0, 0);
  EXPECT_EQ(renderer.candidate_tag_queue().candidates.back()->username, "anonymous");
}

}  // namespace
}  // namespace tolvane
