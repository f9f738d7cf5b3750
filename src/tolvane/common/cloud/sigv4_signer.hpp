#pragma once
// AWS Signature Version 4 (HMAC-SHA256 through OpenSSL). Turns a request that is about to be sent
// into a signed one: adds X-Amz-Date, X-Amz-Security-Token (temporary credentials) and the
// Authorization header. Every header of the request is signed, so callers set only the headers they
// mean to send. A plain value object; const operations, safe from any thread.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tolvane/common/cloud/aws_credentials.hpp"

namespace tolvane::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryList = std::vector<std::pair<std::string, std::string>>;

// A request as the signer sees it. `path` is the path as sent on the wire (already
// percent-encoded); `query` holds decoded names and values.
struct SignableRequest {
  std::string method;
  std::string path = "/";
  QueryList query;
  HeaderList headers;        // must include Host
  std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// RFC 3986 percent-encoding as SigV4 wants it: unreserved characters kept, everything else %XX
// (upper-case hex). With keep_slash, '/' is kept (paths).
std::string uri_encode(const std::string& text, bool keep_slash);
std::string sha256_hex(const std::string& data);
std::string hmac_sha256(const std::string& key, const std::string& data);
std::string to_hex(const std::string& bytes);
// "20150830T123600Z"
std::string amz_date(std::chrono::system_clock::time_point t);

class SigV4Signer {
 public:
  // S3 signs the path as sent; every other service encodes it once more.
  SigV4Signer(std::string service, std::string region, bool double_encode_path);

  // Adds X-Amz-Date, X-Amz-Security-Token (when the credentials carry a token) and Authorization.
  void sign(SignableRequest& request, const AwsCredentials& credentials,
            std::chrono::system_clock::time_point now) const;

  std::string canonical_request(const SignableRequest& request) const;
  std::string string_to_sign(const std::string& canonical_request,
                             const std::string& date_time) const;
  std::string signature(const std::string& secret, const std::string& date_time,
                        const std::string& to_sign) const;

 private:
  std::string scope(const std::string& date_time) const;
  std::string signed_header_names(const SignableRequest& request) const;

  std::string service_;
  std::string region_;
  bool double_encode_path_;
};

}  // namespace tolvane::cloud
