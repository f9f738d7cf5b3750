#pragma once
// The authenticator of the product's cloud back end. Sets the cloud layer up on a thread of its
// own as soon as it is made, logs in on a worker thread by fetching anonymous temporary
// credentials from the Cognito identity pool, and then hands out shared S3, DynamoDB and (made on
// first request) Lambda clients. There is no account: the login only obtains those credentials,
// which live in memory only and are renewed by the credentials provider before they expire.
//
// Threads: the GUI thread constructs it and calls login/logout/get_login_state; any thread may
// call get_login_state and the accessors. `state_mutex_` guards the state and the client hand-out;
// `init_mutex_` with `init_cv_` carries the end of the initialisation; `thread_mutex_` guards the
// thread slot (the initialisation thread, later the current login worker).
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tolvane/common/cloud/client_configuration.hpp"
#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/common/cloud/cognito_identity_client.hpp"
#include "tolvane/common/cloud/credentials_provider.hpp"
#include "tolvane/common/cloud/dynamodb_client.hpp"
#include "tolvane/common/cloud/lambda_client.hpp"
#include "tolvane/common/cloud/login.hpp"
#include "tolvane/common/cloud/s3_client.hpp"

namespace tolvane {

class AnonAwsAuthenticator : public BaseAuthenticator {
 public:
  // Cognito identifiers of the deployment; the defaults are the build's.
  struct Identity {
    std::string account_id;
    std::string identity_pool_id;
  };
  static Identity default_identity();

  explicit AnonAwsAuthenticator(const std::string& name, Identity identity = default_identity());
  ~AnonAwsAuthenticator() override;
  AnonAwsAuthenticator(const AnonAwsAuthenticator&) = delete;
  AnonAwsAuthenticator& operator=(const AnonAwsAuthenticator&) = delete;

  // Starts a login; returns at once after the (short) initialisation has finished. Credentials of
  // another type than AnonAwsCredentials throw std::invalid_argument and change nothing.
  void login(const BaseCredentials& credentials, YAML::Node settings) override;
  void logout() override;
  LoginState get_login_state() override;

  // The clients of this login while it is logged in (the same object every call); otherwise
  // "Not logged in!" and an empty pointer.
  std::shared_ptr<cloud::S3Client> get_s3_client();
  std::shared_ptr<cloud::DynamoDbClient> get_dynamodb_client();
  std::shared_ptr<cloud::LambdaClient> get_lambda_client();
  std::string get_username();

  const std::shared_ptr<spdlog::logger>& get_logger() const { return logger_; }

 private:
  void init_aws();
  void login_worker();
  void fail_login(const std::string& cause);
  void replace_thread(std::thread next);

  std::shared_ptr<spdlog::logger> logger_;
  Identity identity_;

  std::mutex state_mutex_;
  LoginState login_state_ = kLoggedOut;
  AnonAwsCredentials credentials_;
  std::string username_;
  std::shared_ptr<cloud::S3Client> s3_client_;
  std::shared_ptr<cloud::DynamoDbClient> dynamodb_client_;
  std::shared_ptr<cloud::LambdaClient> lambda_client_;

  std::mutex thread_mutex_;
  std::thread thread_;

  std::mutex init_mutex_;
  std::condition_variable init_cv_;
  bool init_finished_ = false;
  bool init_failed_ = false;

  // Written by the initialisation thread before init_finished_, read only after it.
  cloud::CloudLayerRef layer_;
  cloud::ClientConfiguration client_config_;
  std::shared_ptr<cloud::CognitoIdentityClient> cognito_client_;
  // Written by the worker before it sets state 3 under state_mutex_.
  std::shared_ptr<cloud::CredentialsProvider> credentials_provider_;
};

}  // namespace tolvane
