#pragma once
// The download gate of an engine with a cloud login: the switch is an S3 object that must hold the
// switch word exactly; the throttle, the "inactive" message and each file's "summary" go to the
// Lambda function "throttle_daz_download_func" as indented JSON, and only a reply whose "status"
// is "success" allows the download to go on.
//
// The clients come from the authenticator at each call. Without one (no authenticator, or a login
// that has not succeeded) no request is sent: both checks refuse and the messages are skipped,
// each with an error line. Every failure refuses (fails closed).
//
// Threads: the heartbeat calls the checks and the "inactive" message while the job thread sends
// summaries; the members are set at construction only and the clients are thread-safe.
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/server/download/download_gate.hpp"

namespace tolvane {

// The host of a link: everything after an optional "http://" or "https://" up to the first slash
// (the second group of the first match of "(https?://)?([^/]+)"); empty when there is none.
std::string download_host(const std::string& link);

// "{config uuid}-{file set hash}": one engine process's download of one file set.
std::string download_id(const std::string& config_uuid, uint64_t file_set_hash);

// The function's reply, judged: true ("allow") only for a "status" of "success". Every other reply
// is logged at error level with the reason.
bool judge_throttle_reply(const nlohmann::json& reply, spdlog::logger& logger);

class CloudDownloadGate : public DownloadGate {
 public:
  static constexpr const char* kFunctionName = "throttle_daz_download_func";
  static constexpr const char* kSwitchKey = "ALLOW_DAZ_DOWNLOADS";

  // `config_uuid`: the configuration record's uuid. The switch word is the build's; so is the
  // switch bucket unless one is given.
  CloudDownloadGate(std::shared_ptr<AnonAwsAuthenticator> authenticator, std::string config_uuid,
                    std::shared_ptr<spdlog::logger> logger,
                    std::string switch_bucket = cloud::deployment::kSwitchBucket);

  bool check_download_switch() override;
  bool check_download_throttle(uint64_t file_set_hash, double active_rate) override;
  void send_download_inactive(uint64_t file_set_hash, double download_rate) override;
  void send_download_summary(uint64_t file_set_hash, const DownloadSummary& summary) override;

 private:
  enum class Invoked { Allowed, Refused, NoClient };
  // Sends one message and judges the reply; a failed invocation is logged and refuses.
  Invoked invoke(const nlohmann::ordered_json& message, const char* log_format);

  std::shared_ptr<AnonAwsAuthenticator> authenticator_;
  std::string config_uuid_;
  std::string switch_bucket_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tolvane
