#pragma once
// One HTTP data store of the settings (server.http_backends): a plain HTTP(S) file server. A value
// type without locks; built and edited on one thread at a time (see Config for sharing).
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

namespace tolvane {

struct HttpSslConfig {
  bool enable = false;
  std::string cacert;  // CA certificates; a relative name is taken in the share directory
  std::string cert;
  std::string key;
};

struct HttpBackendConfig {
  bool enable = true;
  int32_t port = 0;
  std::string host;
  std::string address;  // "host:port", made when the record is built; not stored
  HttpSslConfig ssl;
  bool check_data_hash = true;
  int32_t timeout_ms = 30000;

  HttpBackendConfig() = default;
  // One entry of server.http_backends. A missing required key or an unconvertible value throws
  // the YAML library's exception.
  explicit HttpBackendConfig(const YAML::Node& node);
  // A new, enabled backend as the Explorer's login page makes it (no client certificate or key).
  HttpBackendConfig(bool ssl_enable, std::string host, int32_t port, std::string cacert,
                    bool check_data_hash, int32_t timeout_ms);

  // The stored keys, in file order; `address` is not stored.
  YAML::Node to_yaml() const;

  // The server's base address: make_base_url of the TLS flag, host and port.
  std::string base_url() const;
};

// The base address of an HTTP(S) server: "https://host" or "http://host" when the port is the
// scheme's default (443 or 80; as text also the empty text), else "scheme://host:port". Nothing is
// trimmed, lower-cased or checked: the texts are used as the user typed them.
std::string make_base_url(bool secure, const std::string& host, const std::string& port);
std::string make_base_url(bool secure, const std::string& host, int32_t port);

}  // namespace tolvane
