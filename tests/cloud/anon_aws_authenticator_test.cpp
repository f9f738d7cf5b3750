// The anonymous cloud authenticator: login against the stand-in, failures, retries and clients.
#include <gtest/gtest.h>

#include "cloud_test_env.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/common/loggers.hpp"

using namespace tolvane;
using cloud_test::ScriptedServer;

namespace {

// Credentials of a type other than AnonAwsCredentials; login is expected to throw
// std::invalid_argument on them while the state stays kLoggedOut.
class OtherCredentials : public BaseCredentials {
 public:
  std::string get_username() const override { return "someone"; }
  std::string get_password() const override { return "secret"; }
};

// Each test runs in a process of its own (ctest), so the loggers are made once per test.
class AnonAwsAuthenticatorTest : public ::testing::Test {
 protected:
  // Loggers are registered and created before the capture sink is added, so the sink receives the
  // messages the tests look for; the services are loaded and put in use before any test builds an
  // authenticator.
  void SetUp() override {
    register_common_loggers();
    create_loggers();
    capture = std::make_shared<cloud_test::CaptureSink>();
    add_upload_sink(capture);
    services = cloud_test::Services::load();
    services.use();
  }

  // Polls until the state leaves kLoggingIn or the limit passes, then reads the state once more.
  // If the limit passes mid-login it returns kLoggingIn, so a caller comparing against kLoggedIn
  // or kLoginFailed fails instead of hanging.
  static LoginState wait_for_end(AnonAwsAuthenticator& auth, std::chrono::seconds limit) {
    cloud_test::wait_for([&] { return auth.get_login_state() != kLoggingIn; }, limit);
    return auth.get_login_state();
  }

  // Passed unchanged to every authenticator in this file.
  AnonAwsAuthenticator::Identity identity{"000000000000", "us-east-1:pool"};
  std::shared_ptr<cloud_test::CaptureSink> capture;
  cloud_test::Services services;
};

}  // namespace

// Before login the client getters return nullptr and log "Not logged in!". After login each getter
// hands back the same pointer on every call, and a second login or a logout leaves the state and
// the clients as they were.
TEST_F(AnonAwsAuthenticatorTest, LoginHandsOutTheSameClientsEachCall) {
  auto auth = std::make_shared<AnonAwsAuthenticator>("Tolvane Public", identity);
  EXPECT_EQ(auth->get_login_state(), kLoggedOut);
  EXPECT_EQ(auth->get_lambda_client(), nullptr);  // not logged in: nothing is made
  EXPECT_EQ(auth->get_s3_client(), nullptr);
  EXPECT_TRUE(capture->contains("Not logged in!"));

  // login returns at once and the work runs elsewhere, so the outcome is read by polling with
  // wait_for_end.
  auth->login(AnonAwsCredentials{}, YAML::Node());
  EXPECT_TRUE(capture->contains("Login from logged out state"));
  // On failure the captured log text is printed to show what the attempt did.
  ASSERT_EQ(wait_for_end(*auth, std::chrono::seconds(60)), kLoggedIn) << capture->text();
  EXPECT_TRUE(capture->contains("login complete!"));
  EXPECT_TRUE(capture->contains("AnonAwsAuth_Tolvane Public"));  // the child logger

  auto s3 = auth->get_s3_client();
  auto db = auth->get_dynamodb_client();
  auto lambda = auth->get_lambda_client();
  ASSERT_TRUE(s3 && db && lambda);
  // Pointer equality: the clients are made once per login and handed out again, not rebuilt on
  // each call.
  EXPECT_EQ(auth->get_s3_client(), s3);
  EXPECT_EQ(auth->get_dynamodb_client(), db);
  EXPECT_EQ(auth->get_lambda_client(), lambda);
  EXPECT_EQ(auth->get_username(), "anonymous");

  // The clients work with the login's credentials.
  auto invoked = lambda->invoke("echo", "{}");
  EXPECT_TRUE(invoked) << invoked.error().describe();
  // ScanTest is only read here, so rows other tests put there do no harm.
  auto scan = db->scan({"ScanTest", {}, 1});  // a table no other test recreates
  EXPECT_TRUE(scan) << scan.error().describe();

  // A repeated login on a logged-in authenticator is refused with a log line. Logging out of
  // anonymous credentials is refused too, so the state and the cached S3 client stay.
  auth->login(AnonAwsCredentials{}, YAML::Node());
  EXPECT_TRUE(capture->contains("Already logged in!"));
  auth->logout();
  EXPECT_TRUE(capture->contains("Can't log out of anonymous credentials!"));
  EXPECT_EQ(auth->get_login_state(), kLoggedIn);
  EXPECT_EQ(auth->get_s3_client(), s3);
}

// Points the identity service at a port where nothing listens, so every attempt fails at the
// transport level.
TEST_F(AnonAwsAuthenticatorTest, StoppedServiceFailsAndCanBeRetried) {
  ::setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY",
           cloud_test::local_url(cloud_test::closed_port()).c_str(), 1);
  AnonAwsAuthenticator auth("stopped", identity);
  auth.login(AnonAwsCredentials{}, YAML::Node());
  ASSERT_EQ(wait_for_end(auth, std::chrono::seconds(60)), kLoginFailed);
  const std::string text = capture->text();
  // The failure line is searched from the timeout line onward, so the check also requires it to
  // come after the timeout message.
  const auto timeout_at = text.find("[error] Timeout connecting to S3!");
  ASSERT_NE(timeout_at, std::string::npos) << text;
  EXPECT_NE(text.find("[error] Cloud login failed: TransportError", timeout_at), std::string::npos)
      << text;
  EXPECT_EQ(auth.get_s3_client(), nullptr);

  // From kLoginFailed a new login is accepted as a retry and, with the port still closed, fails
  // again.
  auth.login(AnonAwsCredentials{}, YAML::Node());
  EXPECT_TRUE(capture->contains("Retry login"));
  EXPECT_EQ(wait_for_end(auth, std::chrono::seconds(60)), kLoginFailed);
}

TEST_F(AnonAwsAuthenticatorTest, ServiceThatNeverAnswersFailsWithinTheTimeouts) {
  // A server with one empty answer accepts and reads but never replies, so only the client's
  // time-outs end each attempt.
  ScriptedServer silent({""});
  ::setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY", cloud_test::local_url(silent.port()).c_str(), 1);
  AnonAwsAuthenticator auth("silent", identity);
  auth.login(AnonAwsCredentials{}, YAML::Node());
  // Three attempts of at most 3 s without data each, plus short pauses; without the time-outs the
  // login would wait for ever (the limit only guards against that hang).
  EXPECT_EQ(wait_for_end(auth, std::chrono::seconds(90)), kLoginFailed);
  // Three connections: the login tried three times, and each try reached the server.
  EXPECT_EQ(silent.connections(), 3);
  EXPECT_TRUE(capture->contains("Timeout connecting to S3!"));
}

// The silent server holds the first attempt, so the second login arrives while the state is still
// kLoggingIn and is refused without starting another.
TEST_F(AnonAwsAuthenticatorTest, SecondLoginWhileTheFirstRunsIsRefused) {
  ScriptedServer slow({""});
  ::setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY", cloud_test::local_url(slow.port()).c_str(), 1);
  AnonAwsAuthenticator auth("busy", identity);
  auth.login(AnonAwsCredentials{}, YAML::Node());
  auth.login(AnonAwsCredentials{}, YAML::Node());
  EXPECT_TRUE(capture->contains("Already trying to login!"));
  EXPECT_EQ(auth.get_login_state(), kLoggingIn);
  // The destructor joins the worker, which ends by itself within the time-outs.
}

// The credential type is checked before any state change, so the throw leaves kLoggedOut, and the
// logout that follows only logs that it is already out.
TEST_F(AnonAwsAuthenticatorTest, OtherCredentialsAreRefusedBeforeTheStateChanges) {
  AnonAwsAuthenticator auth("other", identity);
  EXPECT_THROW(auth.login(OtherCredentials{}, YAML::Node()), std::invalid_argument);
  EXPECT_EQ(auth.get_login_state(), kLoggedOut);
  auth.logout();
  EXPECT_TRUE(capture->contains("Already logged out!"));
}

// An endpoint string that is not a URL makes the cloud setup fail. login must still return at once
// and end in kLoginFailed, and each later login ends the same way.
TEST_F(AnonAwsAuthenticatorTest, FailedInitialisationEndsEveryLoginFailed) {
  ::setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY", "not an endpoint", 1);
  AnonAwsAuthenticator auth("broken", identity);
  auth.login(AnonAwsCredentials{}, YAML::Node());  // must not block
  EXPECT_EQ(wait_for_end(auth, std::chrono::seconds(60)), kLoginFailed);
  EXPECT_TRUE(capture->contains("Cloud initialisation failed"));
  auth.login(AnonAwsCredentials{}, YAML::Node());
  EXPECT_EQ(wait_for_end(auth, std::chrono::seconds(60)), kLoginFailed);
}

// Both authenticators log in at once over one shared cloud layer. Destroying one must leave the
// other's S3 client usable, and once both are gone the layer's reference count is zero.
TEST_F(AnonAwsAuthenticatorTest, SeveralAuthenticatorsShareTheLayer) {
  {
    auto first = std::make_unique<AnonAwsAuthenticator>("one", identity);
    AnonAwsAuthenticator second("two", identity);
    first->login(AnonAwsCredentials{}, YAML::Node());
    second.login(AnonAwsCredentials{}, YAML::Node());
    ASSERT_EQ(wait_for_end(*first, std::chrono::seconds(60)), kLoggedIn);
    ASSERT_EQ(wait_for_end(second, std::chrono::seconds(60)), kLoggedIn);
    auto s3 = second.get_s3_client();
    first.reset();  // one login ends; the other's clients keep working
    auto put = s3->put_object("data.tolvane.example.org", "layer/still-up.txt", "x");
    EXPECT_TRUE(put) << put.error().describe();
  }
  EXPECT_EQ(cloud::cloud_layer_references(), 0);
}

#include "tolvane/common/ui/aws_login.hpp"

// press_next builds an AnonAwsAuthenticator and starts its login. A weak_ptr tracks it so the test
// itself doesn't keep it alive once the page is destroyed.
TEST_F(AnonAwsAuthenticatorTest, LoginPageMakesTheAnonymousAuthenticator) {
  std::weak_ptr<AnonAwsAuthenticator> made;
  {
    AwsLogin page;
    page.press_next();
    auto anon = std::dynamic_pointer_cast<AnonAwsAuthenticator>(page.authenticator);
    ASSERT_TRUE(anon);
    made = anon;
    EXPECT_EQ(wait_for_end(*anon, std::chrono::seconds(60)), kLoggedIn) << capture->text();
  }
  // The upload sink the page attached (to every logger, the login's own included) does not keep
  // the login, its clients and the cloud layer alive.
  EXPECT_TRUE(made.expired());
  // The cloud layer is released along with the last login.
  EXPECT_EQ(cloud::cloud_layer_references(), 0);
}
