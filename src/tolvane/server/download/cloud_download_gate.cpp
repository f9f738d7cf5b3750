/*
 * Implements the cloud download gate. The switch check reads one S3 object and compares its body
 * with the build's switch word. The throttle check and the "inactive" and "summary" messages each
 * build an ordered JSON message keyed by download_id and pass it to invoke. invoke gets the Lambda
 * client from the authenticator on each call, sends the message, and maps the outcome to Allowed,
 * Refused or NoClient through judge_throttle_reply.
 */
#include "tolvane/server/download/cloud_download_gate.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/server/download/download_progress.hpp"

namespace tolvane {

namespace {

// Size on disk minus the expected size, signed; never computed as a difference of unsigned values,
// which wraps to about 1.8e19 for a short file.
int64_t bytes_delta(uint64_t on_disk, uint64_t expected) {
  // On disk 90 and expected 100 take the second branch, giving -(100 - 90) = -10; on disk 100 and
  // expected 90 give +10.
  return on_disk >= expected ? static_cast<int64_t>(on_disk - expected)
                             : -static_cast<int64_t>(expected - on_disk);
}

}  // namespace

std::string download_host(const std::string& link) {
  // A scan rather than a regular expression: the library's matcher recurses once per character
  // and overflows the stack on a long host.
  const std::string_view text(link);
  for (const std::string_view scheme :
       {std::string_view("http://"), std::string_view("https://")}) {
    if (text.substr(0, scheme.size()) == scheme && text.size() > scheme.size() &&
        text[scheme.size()] != '/') {
      const std::string_view rest = text.substr(scheme.size());
      // With no slash, find returns npos and substr clamps the count, so the whole rest is the
      // host.
      return std::string(rest.substr(0, rest.find('/')));
    }
  }
  // No scheme: the first run of characters other than "/".
  const size_t begin = text.find_first_not_of('/');
  // An empty link, or one made only of slashes, has no host.
  if (begin == std::string_view::npos) return {};
  // Example: "//files/x.raw" begins at 2 and stops at the slash at 7, giving "files"; with no
  // later slash, npos minus begin takes everything to the end.
  return std::string(text.substr(begin, text.find('/', begin) - begin));
}

std::string download_id(const std::string& config_uuid, uint64_t file_set_hash) {
  // Example: uuid "abc" and hash 42 give "abc-42"; the hash is written in decimal.
  return fmt::format("{}-{}", config_uuid, file_set_hash);
}

bool judge_throttle_reply(const nlohmann::json& reply, spdlog::logger& logger) {
  // find is called only on an object; for any other JSON value, status is set to end() and the
  // next test rejects it.
  const auto status = reply.is_object() ? reply.find("status") : reply.end();
  if (!reply.is_object() || status == reply.end()) {
    logger.error("Failed to get status from Lambda function: no status");
    return false;
  }
  if (!status->is_string()) {
    logger.error("Failed to get status from Lambda function: status not string");
    return false;
  }
  // Only the exact string "success" allows; for any other status, the reply's "message" is logged
  // as the reason if it is a string.
  if (status->get_ref<const std::string&>() == "success") return true;
  const auto message = reply.find("message");
  if (message == reply.end()) {
    logger.error("Failed to get message from Lambda function: no message");
  } else if (!message->is_string()) {
    logger.error("Failed to get message from Lambda function: message not string");
  } else {
    logger.error("Failed to get message from Lambda function: {}",
                 message->get_ref<const std::string&>());
  }
  return false;
}

CloudDownloadGate::CloudDownloadGate(std::shared_ptr<AnonAwsAuthenticator> authenticator,
                                     std::string config_uuid,
                                     std::shared_ptr<spdlog::logger> logger,
                                     std::string switch_bucket)
    : authenticator_(std::move(authenticator)),
      config_uuid_(std::move(config_uuid)),
      switch_bucket_(std::move(switch_bucket)),
      logger_(std::move(logger)) {}

bool CloudDownloadGate::check_download_switch() {
  // A null authenticator and one that yields no client both count as no login, so the switch
  // refuses.
  const auto s3 = authenticator_ ? authenticator_->get_s3_client() : nullptr;
  if (!s3) {
    logger_->error("No cloud login: the download switch cannot be read. Download not allowed");
    return true;
  }
  const auto object = s3->get_object(switch_bucket_, kSwitchKey);
  if (!object) {
    logger_->debug("Download switch: {}", object.error().describe());
    logger_->info("PREVENT_DAZ_DOWNLOADS switch. Download not allowed");
    return true;
  }
  // Only a body equal to the switch word allows; any other content refuses.
  if (object.result().body == cloud::deployment::kSwitchWord) return false;
  logger_->error(
      "ALLOW_DAZ_DOWNLOADS switch found, but value is incorrect. Download not allowed to proceed");
  return true;
}

bool CloudDownloadGate::check_download_throttle(uint64_t file_set_hash, double active_rate) {
  nlohmann::ordered_json message;
  message["id"] = download_id(config_uuid_, file_set_hash);
  message["type"] = "active";
  message["restart"] = false;
  message["download_rate"] = active_rate;
  // NoClient and Refused both return true, so a missing login or a failed call stops the download.
  return invoke(message, "Throttling: {}") != Invoked::Allowed;
}

void CloudDownloadGate::send_download_inactive(uint64_t file_set_hash, double download_rate) {
  nlohmann::ordered_json message;
  message["id"] = download_id(config_uuid_, file_set_hash);
  message["type"] = "inactive";
  message["download_rate"] = download_rate;
  // The outcome is ignored, because the heartbeat has already ended.
  invoke(message, "Sending download heartbeat: {}");
}

void CloudDownloadGate::send_download_summary(uint64_t file_set_hash,
                                              const DownloadSummary& summary) {
  nlohmann::ordered_json message;
  message["id"] = download_id(config_uuid_, file_set_hash);
  message["type"] = "summary";
  message["host"] = download_host(summary.link);
  message["url"] = summary.link;
  message["curl_code"] = static_cast<int64_t>(summary.curl_code);
  message["http_code"] = summary.http_code;
  message["bytes_delta"] = bytes_delta(summary.size_on_disk, summary.size);
  // An empty "md5" marks a match; only a mismatched file reports the computed value.
  message["md5"] =
      md5_matches(summary.md5_computed, summary.md5_sum) ? std::string() : summary.md5_computed;
  invoke(message, "Summary: {}");
}

CloudDownloadGate::Invoked CloudDownloadGate::invoke(const nlohmann::ordered_json& message,
                                                     const char* log_format) {
  // Every caller sets a string "type", which the error line below names.
  const std::string& type = message["type"].get_ref<const std::string&>();
  const auto lambda = authenticator_ ? authenticator_->get_lambda_client() : nullptr;
  if (!lambda) {
    logger_->error("No cloud login: the \"{}\" message is not sent", type);
    return Invoked::NoClient;
  }
  const std::string body = message.dump(4);
  // fmt::runtime is needed because log_format is a runtime string; each caller's format has a
  // single {} for the body.
  logger_->debug(fmt::runtime(log_format), body);
  const auto invoked = lambda->invoke(kFunctionName, body, "application/json");
  if (!invoked) {
    const auto& error = invoked.error();
    logger_->error("Failed to invoke Lambda function: {}",
                   error.message.empty() ? error.describe() : error.message);
    return Invoked::Refused;
  }
  const auto& result = invoked.result();
  if (!result.function_error.empty()) {
    // The payload is the function's error object, not a reply.
    logger_->debug("Lambda function error ({}): {}", result.function_error, result.payload);
    // An empty object has no "status", so this path logs the "no status" line and always refuses.
    return judge_throttle_reply(nlohmann::json::object(), *logger_) ? Invoked::Allowed
                                                                    : Invoked::Refused;
  }
  // Parsing without exceptions returns a discarded value for text that is not JSON; that case is
  // handled just below.
  nlohmann::json reply = nlohmann::json::parse(result.payload, nullptr, false);
  if (reply.is_discarded()) {
    logger_->error("Failed to parse the reply of the Lambda function: {}", result.payload);
    return Invoked::Refused;
  }
  logger_->debug("Response: {}", reply.dump());
  return judge_throttle_reply(reply, *logger_) ? Invoked::Allowed : Invoked::Refused;
}

}  // namespace tolvane
