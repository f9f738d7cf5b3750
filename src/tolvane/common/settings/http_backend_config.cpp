/*
 * Reads, builds and writes one HTTP backend record and forms its base URL. The YAML constructor
 * requires enable, port, host and every ssl key, and keeps the defaults of check_data_hash and
 * timeout_ms when those keys are absent. to_yaml writes all of these back but leaves out address,
 * which both constructors derive as host:port.
 */
#include "tolvane/common/settings/http_backend_config.hpp"

#include <fmt/format.h>

namespace tolvane {

HttpBackendConfig::HttpBackendConfig(const YAML::Node& node) {
  enable = node["enable"].as<bool>();
  port = node["port"].as<int32_t>();
  host = node["host"].as<std::string>();
  // For example, host "store" with port 8080 gives "store:8080".
  address = fmt::format("{}:{}", host, port);
  const YAML::Node ssl_node = node["ssl"];
  ssl.enable = ssl_node["enable"].as<bool>();
  ssl.cacert = ssl_node["cacert"].as<std::string>();
  ssl.cert = ssl_node["cert"].as<std::string>();
  ssl.key = ssl_node["key"].as<std::string>();
  if (node["check_data_hash"].IsDefined()) {
    check_data_hash = node["check_data_hash"].as<bool>();
  }
  // The settings' "long" is 32 bits wide: a value beyond int32 is refused, never truncated.
  if (node["timeout_ms"].IsDefined()) {
    timeout_ms = node["timeout_ms"].as<int32_t>();
  }
}

// address is formatted from this->host because the parameter host has already been moved from by
// then; host is declared before address, so it is initialised first.
HttpBackendConfig::HttpBackendConfig(bool ssl_enable, std::string host, int32_t port,
                                     std::string cacert, bool check_data_hash, int32_t timeout_ms)
    : enable(true),
      port(port),
      host(std::move(host)),
      address(fmt::format("{}:{}", this->host, port)),
      ssl{ssl_enable, std::move(cacert), {}, {}},
      check_data_hash(check_data_hash),
      timeout_ms(timeout_ms) {}

YAML::Node HttpBackendConfig::to_yaml() const {
  YAML::Node node;
  node["enable"] = enable;
  node["port"] = port;
  node["host"] = host;
  node["ssl"]["enable"] = ssl.enable;
  node["ssl"]["cacert"] = ssl.cacert;
  node["ssl"]["cert"] = ssl.cert;
  node["ssl"]["key"] = ssl.key;
  node["check_data_hash"] = check_data_hash;
  node["timeout_ms"] = timeout_ms;
  return node;
}

// port is an int32_t, so this picks the numeric overload.
std::string HttpBackendConfig::base_url() const { return make_base_url(ssl.enable, host, port); }

std::string make_base_url(bool secure, const std::string& host, const std::string& port) {
  const char* scheme = secure ? "https" : "http";
  if (port.empty() || port == (secure ? "443" : "80")) return fmt::format("{}://{}", scheme, host);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string make_base_url(bool secure, const std::string& host, int32_t port) {
  const char* scheme = secure ? "https" : "http";
  if (port == (secure ? 443 : 80)) return fmt::format("{}://{}", scheme, host);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

}  // namespace tolvane
