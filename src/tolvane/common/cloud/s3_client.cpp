/*
 * Implements S3 object calls on path-style URLs (/bucket/key) through a ServiceCaller: GetObject
 * into memory, whole or by byte range, GetObject streamed into a file, HeadObject and PutObject
 * with user metadata. Each call builds an HttpRequest and hands it to the caller with the
 * operation name. It then copies the ETag, the x-amz-meta-* headers, the length or the body out of
 * the answer. A failed outcome is passed on with its error and attempt count unchanged.
 */
#include "tolvane/common/cloud/s3_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace tolvane::cloud {

namespace {
const ServiceDescription kS3{"s3", "S3", "s3", ErrorStyle::Xml, true};
// User metadata travels as headers with this prefix; names read back are lower-case because the
// transport lowers header names.
constexpr const char* kMetaPrefix = "x-amz-meta-";

std::string header_or_empty(const HttpResponse& r, const std::string& name) {
  const auto* v = r.header(name);
  return v ? *v : std::string();
}
}  // namespace

// stop is exclusive while the Range header's end is inclusive: {start 0, stop 100} gives
// "bytes=0-99".
std::string ByteRange::header_value() const {
  return fmt::format("bytes={}-{}", start, stop == 0 ? 0 : stop - 1);
}

// Example: a header "x-amz-meta-owner: a" yields {"owner", "a"}; headers without the prefix are
// skipped.
UserMetadata user_metadata_of(const HttpResponse& response) {
  UserMetadata out;
  const std::string prefix = kMetaPrefix;
  for (const auto& [name, value] : response.headers) {
    if (name.rfind(prefix, 0) == 0) out[name.substr(prefix.size())] = value;
  }
  return out;
}

S3Client::S3Client(const ClientConfiguration& config,
                   std::shared_ptr<CredentialsProvider> credentials,
                   std::shared_ptr<spdlog::logger> logger)
    : caller_(kS3, config, std::move(credentials), std::move(logger)) {}

S3Client S3Client::with_logger(std::shared_ptr<spdlog::logger> logger) const {
  return S3Client(caller_.with_logger(std::move(logger)));
}

std::string S3Client::object_path(const std::string& bucket, const std::string& key) {
  return "/" + uri_encode(bucket, false) + "/" + uri_encode(key, true);
}

Outcome<GetObjectResult> S3Client::get_object(const std::string& bucket, const std::string& key,
                                              std::optional<ByteRange> range,
                                              std::function<bool()> abort) const {
  // Reported with 0 attempts since no request is made; an empty or reversed range would give an
  // invalid header.
  if (range && range->stop <= range->start) {
    return Outcome<GetObjectResult>::fail({"InvalidRange", "empty byte range", 0}, 0);
  }
  HttpRequest request;
  request.method = "GET";
  request.path = object_path(bucket, key);
  if (range) request.headers.emplace_back("Range", range->header_value());
  request.abort = std::move(abort);
  auto outcome = caller_.call("GetObject", Idempotency::Idempotent, request);
  if (!outcome) return Outcome<GetObjectResult>::fail(outcome.error(), outcome.attempts());
  GetObjectResult result;
  result.etag = header_or_empty(outcome.result(), "etag");
  result.metadata = user_metadata_of(outcome.result());
  result.body = std::move(outcome.result().body);
  return Outcome<GetObjectResult>::ok(std::move(result), outcome.attempts());
}

Outcome<std::uint64_t> S3Client::get_object_to_file(const std::string& bucket,
                                                    const std::string& key,
                                                    const std::filesystem::path& path) const {
  // The body goes to path + ".tmp" and is renamed into place only after a complete download, so
  // path never holds a partial object.
  const std::filesystem::path tmp = path.string() + ".tmp";
  std::FILE* file = nullptr;
  std::uint64_t written = 0;
  BodySink sink;
  // Run before each attempt: a retried download drops the previous partial file and starts again
  // from byte 0.
  sink.restart = [&] {
    if (file) std::fclose(file);
    file = nullptr;
    written = 0;
    // A new file of its own: what is at the temporary name (a planted link) is removed, never
    // written through.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    // O_EXCL with O_NOFOLLOW fails rather than open anything that reappeared at the name between
    // the unlink and here.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    file = ::fdopen(fd, "wb");
    // When fdopen fails, the descriptor is closed here, since no FILE owns it.
    if (file == nullptr) ::close(fd);
    return file != nullptr;
  };
  sink.write = [&](const char* data, std::size_t size) {
    written += size;
    return std::fwrite(data, 1, size, file) == size;
  };

  HttpRequest request;
  request.method = "GET";
  request.path = object_path(bucket, key);
  auto outcome = caller_.call("GetObject", Idempotency::Idempotent, request, &sink);
  // The last attempt's file is closed whatever the outcome; closed is false when no file was ever
  // opened or fclose fails, which also catches buffered data that could not be written.
  const bool closed = file && std::fclose(file) == 0;
  std::error_code ec;
  if (!outcome) {
    std::filesystem::remove(tmp, ec);
    return Outcome<std::uint64_t>::fail(outcome.error(), outcome.attempts());
  }
  if (!closed) {
    std::filesystem::remove(tmp, ec);
    return Outcome<std::uint64_t>::fail({"BodySinkError", "closing " + tmp.string() + " failed", 0},
                                        outcome.attempts());
  }
  // std::filesystem::rename replaces a file already at path.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return Outcome<std::uint64_t>::fail(
        {"BodySinkError", "renaming to " + path.string() + " failed", 0}, outcome.attempts());
  }
  // written counts the bytes of the successful attempt only, since restart zeroed it.
  return Outcome<std::uint64_t>::ok(written, outcome.attempts());
}

Outcome<HeadObjectResult> S3Client::head_object(const std::string& bucket,
                                                const std::string& key) const {
  HttpRequest request;
  request.method = "HEAD";
  request.path = object_path(bucket, key);
  auto outcome = caller_.call("HeadObject", Idempotency::Idempotent, request);
  if (!outcome) return Outcome<HeadObjectResult>::fail(outcome.error(), outcome.attempts());
  HeadObjectResult result;
  result.etag = header_or_empty(outcome.result(), "etag");
  result.metadata = user_metadata_of(outcome.result());
  const std::string length = header_or_empty(outcome.result(), "content-length");
  // A missing Content-Length gives 0.
  result.content_length = length.empty() ? 0 : std::stoull(length);
  return Outcome<HeadObjectResult>::ok(std::move(result), outcome.attempts());
}

Outcome<PutObjectResult> S3Client::put_object(const std::string& bucket, const std::string& key,
                                              std::string body, const UserMetadata& metadata,
                                              const std::string& content_type) const {
  HttpRequest request;
  request.method = "PUT";
  request.path = object_path(bucket, key);
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  for (const auto& [name, value] : metadata)
    request.headers.emplace_back(kMetaPrefix + name, value);
  request.body = std::move(body);
  // Idempotent: sending the same PUT again writes the same object.
  auto outcome = caller_.call("PutObject", Idempotency::Idempotent, request);
  if (!outcome) return Outcome<PutObjectResult>::fail(outcome.error(), outcome.attempts());
  return Outcome<PutObjectResult>::ok({header_or_empty(outcome.result(), "etag")},
                                      outcome.attempts());
}

}  // namespace tolvane::cloud
