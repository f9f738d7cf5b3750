#pragma once
// Amazon S3 (path-style addressing, UNSIGNED-PAYLOAD): whole and ranged GetObject, GetObject
// streamed to a file, HeadObject with user metadata, PutObject. Safe for concurrent calls from any
// thread; the catalogue, the job's heartbeat, the viewer's tile loads and the log uploader share
// one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tolvane/common/cloud/service_caller.hpp"

namespace tolvane::cloud {

// Bytes [start, stop) of an object; sent as "Range: bytes={start}-{stop-1}".
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  std::string header_value() const;
};

using UserMetadata = std::map<std::string, std::string>;  // names without "x-amz-meta-", lower case

struct GetObjectResult {
  std::string body;
  std::string etag;
  UserMetadata metadata;
};

struct HeadObjectResult {
  std::uint64_t content_length = 0;
  std::string etag;
  UserMetadata metadata;
};

struct PutObjectResult {
  std::string etag;
};

class S3Client {
 public:
  S3Client(const ClientConfiguration& config, std::shared_ptr<CredentialsProvider> credentials,
           std::shared_ptr<spdlog::logger> logger);

  // `abort` (may be empty) is asked while the transfer runs: true ends it as "Aborted".
  Outcome<GetObjectResult> get_object(const std::string& bucket, const std::string& key,
                                      std::optional<ByteRange> range = std::nullopt,
                                      std::function<bool()> abort = {}) const;
  // Streams the object into `path` through "<path>.tmp", renamed into place once complete, so a
  // failed download leaves no partial file under the final name. Returns the byte count.
  Outcome<std::uint64_t> get_object_to_file(const std::string& bucket, const std::string& key,
                                            const std::filesystem::path& path) const;
  Outcome<HeadObjectResult> head_object(const std::string& bucket, const std::string& key) const;
  Outcome<PutObjectResult> put_object(const std::string& bucket, const std::string& key,
                                      std::string body, const UserMetadata& metadata = {},
                                      const std::string& content_type = {}) const;

  // A client sharing this one's connections and credentials that logs through `logger`.
  S3Client with_logger(std::shared_ptr<spdlog::logger> logger) const;

  // The request path of an object: "/{bucket}/{key}" with the key percent-encoded ('/' kept).
  static std::string object_path(const std::string& bucket, const std::string& key);
  const ServiceCaller& caller() const { return caller_; }

 private:
  explicit S3Client(ServiceCaller caller) : caller_(std::move(caller)) {}

  ServiceCaller caller_;
};

UserMetadata user_metadata_of(const HttpResponse& response);

}  // namespace tolvane::cloud
