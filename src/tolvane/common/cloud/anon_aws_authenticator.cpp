/*
 * Implements the anonymous cloud login. The constructor starts init_aws on thread_, and login
 * waits on init_cv_ for that to end before swapping the thread for login_worker. The worker
 * fetches credentials through a new Cognito provider and, under state_mutex_, publishes the
 * provider and the S3 and DynamoDB clients together with kLoggedIn. Every failure goes through
 * fail_login, which drops the clients and leaves kLoginFailed so that a later login retries. The
 * destructor joins whatever thread the slot holds and then releases the clients, keeping the cloud
 * layer reference for last.
 */
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"

#include <stdexcept>

#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane {

namespace {

// Prefers a child logger named after this login; if creating it throws, the shared "AnonAwsAuth"
// logger is used instead.
std::shared_ptr<spdlog::logger> authenticator_logger(const std::string& name) {
  try {
    return create_child_logger("AnonAwsAuth", name);
  } catch (const std::exception&) {
    return get_logger("AnonAwsAuth");  // loggers not created (tools, tests)
  }
}

}  // namespace

AnonAwsAuthenticator::Identity AnonAwsAuthenticator::default_identity() {
  return {cloud::deployment::kAccountId, cloud::deployment::kIdentityPoolId};
}

AnonAwsAuthenticator::AnonAwsAuthenticator(const std::string& name, Identity identity)
    : BaseAuthenticator(name), logger_(authenticator_logger(name)), identity_(std::move(identity)) {
  // The thread is started in the body, so logger_ and identity_ already exist when init_aws runs;
  // the thread captures this, so the destructor must join it.
  thread_ = std::thread([this] { init_aws(); });
}

AnonAwsAuthenticator::~AnonAwsAuthenticator() {
  logger_->debug("AnonAwsAuthenticator destructor");
  {
    std::lock_guard lock(thread_mutex_);
    // Joining under thread_mutex_ waits for the initialisation or the current login worker, which
    // may be in the middle of network calls.
    if (thread_.joinable()) thread_.join();
  }
  logger_->debug("AnonAwsAuthenticator destructor complete");
  std::lock_guard lock(state_mutex_);
  login_state_ = kLoggedOut;
  // Everything that works over the cloud layer is released before layer_, so no client outlives
  // this reference to the layer.
  lambda_client_.reset();
  dynamodb_client_.reset();
  s3_client_.reset();
  credentials_provider_.reset();
  cognito_client_.reset();
  layer_.reset();  // the last reference tears the layer down
}

// --- Initialisation ---

void AnonAwsAuthenticator::init_aws() {
  // The outcome is recorded locally and published only at the end, so a waiting login sees either
  // a finished or an unfinished initialisation, never a partial one.
  bool failed = false;
  try {
    logger_->debug("Init AWS API");
    layer_ = cloud::acquire_cloud_layer();
    client_config_ = cloud::ClientConfiguration{};
    logger_->debug("Allocate cognito identity client");
    cognito_client_ = std::make_shared<cloud::CognitoIdentityClient>(client_config_, logger_);
    logger_->debug("Allocated cognito identity client");
  } catch (const std::exception& e) {
    logger_->error("Cloud initialisation failed: {}", e.what());
    failed = true;
  } catch (...) {
    logger_->error("Cloud initialisation failed");
    failed = true;
  }
  // Setting the flags under init_mutex_ makes layer_, client_config_ and cognito_client_ visible
  // to any login that wakes from init_cv_; notify_all wakes every waiter.
  std::lock_guard lock(init_mutex_);
  init_failed_ = failed;
  init_finished_ = true;
  init_cv_.notify_all();
}

// --- Login ---

void AnonAwsAuthenticator::login(const BaseCredentials& credentials, YAML::Node /*settings*/) {
  // The type is checked before any state changes, so a refused call leaves the login state as it
  // was.
  const auto* anon = dynamic_cast<const AnonAwsCredentials*>(&credentials);
  if (!anon) {
    logger_->error("Login refused: the cloud login takes anonymous credentials only");
    throw std::invalid_argument("AnonAwsAuthenticator takes AnonAwsCredentials only");
  }
  {
    std::lock_guard lock(state_mutex_);
    // A login in progress or already done is ignored; kLoginFailed and kLoggedOut both start a new
    // attempt.
    switch (login_state_) {
      case kLoggingIn:
        logger_->warn("Already trying to login!");
        return;
      case kLoggedIn:
        logger_->warn("Already logged in!");
        return;
      case kLoginFailed:
        logger_->info("Retry login");
        break;
      default:
        logger_->info("Login from logged out state");
        break;
    }
    // kLoggingIn is set before the lock is released, so a concurrent second login sees it and
    // returns.
    login_state_ = kLoggingIn;
  }

  bool init_failed;
  {
    std::unique_lock lock(init_mutex_);
    // The first login may block here until the initialisation thread has finished.
    init_cv_.wait(lock, [this] { return init_finished_; });
    init_failed = init_failed_;
  }
  {
    std::lock_guard lock(state_mutex_);
    credentials_.username = anon->get_username();
  }
  if (init_failed) {
    fail_login("the cloud layer could not be initialised");
    return;
  }
  // replace_thread joins the previous occupant (the init thread or a finished worker) before
  // storing the new worker.
  replace_thread(std::thread([this] { login_worker(); }));
}

void AnonAwsAuthenticator::replace_thread(std::thread next) {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
  thread_ = std::move(next);
}

// Only the login's products are dropped; cognito_client_, client_config_ and layer_ stay, so a
// retry can reuse them.
void AnonAwsAuthenticator::fail_login(const std::string& cause) {
  logger_->error("Timeout connecting to S3!");
  logger_->error("Cloud login failed: {}", cause);
  std::lock_guard lock(state_mutex_);
  s3_client_.reset();
  dynamodb_client_.reset();
  lambda_client_.reset();
  credentials_provider_.reset();
  login_state_ = kLoginFailed;
}

// Network work runs outside state_mutex_. The clients are built first and published in one locked
// step, so readers never see a half-finished login.
void AnonAwsAuthenticator::login_worker() {
  try {
    std::string user;
    {
      std::lock_guard lock(state_mutex_);
      user = credentials_.username;
    }
    logger_->debug("Running login worker...");
    logger_->debug("Using creds  {}", user);
    logger_->debug("Allocate credential provider");
    logger_->debug("create cred_provider");
    // Each login makes a new provider with an empty identity id, so each login obtains a new
    // anonymous identity through GetId.
    auto provider = std::make_shared<cloud::CognitoAnonymousCredentialsProvider>(
        identity_.account_id, identity_.identity_pool_id, cognito_client_, logger_);
    // A login succeeds only once the cloud has handed out credentials.
    auto creds = provider->get_credentials();
    if (!creds) {
      fail_login(creds.error().describe());
      return;
    }
    logger_->debug("create s3 client");
    auto s3 = std::make_shared<cloud::S3Client>(client_config_, provider, logger_);
    logger_->debug("Allocated S3 client");
    logger_->debug("Allocate DynamoDB client");
    auto dynamodb = std::make_shared<cloud::DynamoDbClient>(client_config_, provider, logger_);
    logger_->debug("get username");
    // The lock is held to the end of the try block, so the clients, username_ and kLoggedIn become
    // visible together.
    std::lock_guard lock(state_mutex_);
    credentials_provider_ = provider;
    s3_client_ = s3;
    dynamodb_client_ = dynamodb;
    username_ = user;
    logger_->debug("set login_state");
    login_state_ = kLoggedIn;
    logger_->debug("login complete!");
  } catch (const std::exception& e) {
    // An exception before the locked block publishes nothing; fail_login clears any earlier
    // clients and marks the failure.
    fail_login(e.what());
  } catch (...) {
    fail_login("unknown exception");
  }
}

// Anonymous credentials cannot be given up, so this only logs and never changes the state.
void AnonAwsAuthenticator::logout() {
  std::lock_guard lock(state_mutex_);
  if (login_state_ != kLoggedOut) {
    logger_->info("Can't log out of anonymous credentials!");
  } else {
    logger_->warn("Already logged out!");
  }
}

LoginState AnonAwsAuthenticator::get_login_state() {
  std::lock_guard lock(state_mutex_);
  return login_state_;
}

// --- Clients ---

std::shared_ptr<cloud::S3Client> AnonAwsAuthenticator::get_s3_client() {
  std::lock_guard lock(state_mutex_);
  // Clients are handed out only in kLoggedIn, so callers during a login or after a failure get an
  // empty pointer.
  if (login_state_ != kLoggedIn) {
    logger_->warn("Not logged in!");
    return nullptr;
  }
  return s3_client_;
}

std::shared_ptr<cloud::DynamoDbClient> AnonAwsAuthenticator::get_dynamodb_client() {
  std::lock_guard lock(state_mutex_);
  if (login_state_ != kLoggedIn) {
    logger_->warn("Not logged in!");
    return nullptr;
  }
  return dynamodb_client_;
}

std::shared_ptr<cloud::LambdaClient> AnonAwsAuthenticator::get_lambda_client() {
  std::lock_guard lock(state_mutex_);
  if (login_state_ != kLoggedIn) {
    logger_->warn("Not logged in!");
    return nullptr;
  }
  // The Lambda client is built on first request under state_mutex_, so concurrent callers share
  // one object; fail_login resets it.
  if (!lambda_client_) {
    lambda_client_ =
        std::make_shared<cloud::LambdaClient>(client_config_, credentials_provider_, logger_);
  }
  return lambda_client_;
}

std::string AnonAwsAuthenticator::get_username() {
  std::lock_guard lock(state_mutex_);
  return username_;
}

}  // namespace tolvane
