/*
 * Implements Signature Version 4 request signing on top of OpenSSL digests. It provides
 * percent-encoding, hex, SHA-256 and HMAC helpers plus the UTC timestamp. sign() appends
 * X-Amz-Date and any token header before building the canonical request, so both are signed. From
 * the canonical request it derives the string to sign and the HMAC key chain, then appends
 * Authorization last so that header is not part of what it signs. canonical_headers backs both the
 * header block and the signed-name list, so the two stay in the same order.
 */
#include "tolvane/common/cloud/sigv4_signer.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tolvane::cloud {

// --- Encoding and digests ---

std::string uri_encode(const std::string& text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    // isalnum is given an unsigned char, so bytes of 128 and above are percent-encoded. With
    // keep_slash, "a/b c" becomes "a/b%20c".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Produces lower-case hex, two characters per byte, which is the form signatures and payload
// hashes take.
std::string to_hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    // A digest failure throws instead of yielding an empty hash that would then be signed.
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(std::string(reinterpret_cast<char*>(digest), len));
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string amz_date(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC whatever the local zone, and any fraction of a second is dropped by
  // to_time_t.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Trims both ends and collapses runs of blanks into one, as canonical header values want.
std::string canonical_value(const std::string& v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // blank is only set once text has been written, and a space is only written before the next
      // non-blank. So "  a \t b  " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::map<std::string, std::string> canonical_headers(const HeaderList& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    // The map sorts by lower-case name. A name that repeats has its values joined with ',' in the
    // order they were sent.
    auto& slot = out[lower(name)];
    if (!slot.empty()) slot += ',';
    slot += canonical_value(value);
  }
  return out;
}

}  // namespace

// --- Signer ---

SigV4Signer::SigV4Signer(std::string service, std::string region, bool double_encode_path)
    : service_(std::move(service)),
      region_(std::move(region)),
      double_encode_path_(double_encode_path) {}

std::string SigV4Signer::signed_header_names(const SignableRequest& request) const {
  std::string names;
  // Built from the same sorted, merged map as the header block, so the names are lower-case,
  // unique and ';'-separated.
  for (const auto& [name, value] : canonical_headers(request.headers)) {
    if (!names.empty()) names += ';';
    names += name;
  }
  return names;
}

std::string SigV4Signer::canonical_request(const SignableRequest& request) const {
  std::string path = request.path.empty() ? "/" : request.path;
  // The path is already encoded, so encoding it again turns each '%' into "%25": "/a%20b" becomes
  // "/a%2520b". S3 skips this step.
  if (double_encode_path_) path = uri_encode(path, true);

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query) {
    query.emplace_back(uri_encode(name, false), uri_encode(value, false));
  }
  // Sorting happens after encoding, by encoded name and then by encoded value.
  std::sort(query.begin(), query.end());
  std::string query_text;
  for (const auto& [name, value] : query) {
    if (!query_text.empty()) query_text += '&';
    query_text += name + '=' + value;
  }

  std::string header_text;
  for (const auto& [name, value] : canonical_headers(request.headers)) {
    // Each header line ends with '\n', so the block plus the format's own separator leaves an
    // empty line before the signed names.
    header_text += name + ':' + value + '\n';
  }
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path, query_text, header_text,
                     signed_header_names(request), request.payload_hash);
}

std::string SigV4Signer::scope(const std::string& date_time) const {
  // The scope's date is the first 8 characters, YYYYMMDD, of the X-Amz-Date value.
  return fmt::format("{}/{}/{}/aws4_request", date_time.substr(0, 8), region_, service_);
}

std::string SigV4Signer::string_to_sign(const std::string& canonical,
                                        const std::string& date_time) const {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time, scope(date_time),
                     sha256_hex(canonical));
}

std::string SigV4Signer::signature(const std::string& secret, const std::string& date_time,
                                   const std::string& to_sign) const {
  // The key is derived in four steps: date, region, service and "aws4_request". Only the final
  // HMAC, over the string to sign, is hex-encoded.
  const std::string k_date = hmac_sha256("AWS4" + secret, date_time.substr(0, 8));
  const std::string k_region = hmac_sha256(k_date, region_);
  const std::string k_service = hmac_sha256(k_region, service_);
  const std::string k_signing = hmac_sha256(k_service, "aws4_request");
  return to_hex(hmac_sha256(k_signing, to_sign));
}

void SigV4Signer::sign(SignableRequest& request, const AwsCredentials& credentials,
                       std::chrono::system_clock::time_point now) const {
  const std::string date_time = amz_date(now);
  // Both headers are appended before canonical_request runs so that they are signed. Authorization
  // is appended afterwards, so it is not.
  request.headers.emplace_back("X-Amz-Date", date_time);
  if (!credentials.session_token.empty()) {
    request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
  }
  const std::string canonical = canonical_request(request);
  const std::string to_sign = string_to_sign(canonical, date_time);
  request.headers.emplace_back(
      "Authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  credentials.access_key_id, scope(date_time), signed_header_names(request),
                  signature(credentials.secret_access_key, date_time, to_sign)));
}

}  // namespace tolvane::cloud
