/*
 * Publishes test collections into the loopback cloud services and manages the shared backend slot.
 * login_anonymous logs an anonymous authenticator in, and login_public_backend wraps it in an
 * AwsBackendClient kept in tol_backend under tol_backend_mutex; publish and put_list_item use
 * either a given authenticator or the slot's. publish reads the collection's .tdc, uploads its
 * index and data files, then puts the list item into "TDC" and, if asked, the central digest item.
 * delete_tdc_table and reset_tdc_table skip the clients and send raw DynamoDB JSON requests
 * through libcurl, polling DescribeTable until the table is gone or active.
 */
#include "support/cloud_collections.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_test_env.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"

namespace tolvane::testing {

namespace fs = std::filesystem;
using cloud::AttributeMap;
using cloud::AttributeValue;

namespace {

// Reads the slot under tol_backend_mutex so a concurrent clear_public_backend cannot swap it
// during the read; the returned shared_ptr keeps the authenticator alive after the lock is
// released. Throws when the slot is empty or its backend's authenticator is not anonymous.
std::shared_ptr<AnonAwsAuthenticator> slot_authenticator() {
  std::lock_guard lock(tol_backend_mutex);
  if (!tol_backend) throw std::runtime_error("publish: no backend in the slot and no login given");
  auto auth = std::dynamic_pointer_cast<AnonAwsAuthenticator>(tol_backend->authenticator);
  if (!auth) throw std::runtime_error("publish: the slot's backend has no anonymous login");
  return auth;
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// One DynamoDB request as the services' start script sends it (dynalite takes any signature).
nlohmann::json dynamo(const std::string& target, const nlohmann::json& body, long* status) {
  // Reloads the service description on every call rather than caching it.
  const auto services = cloud_test::Services::load();
  std::string answer;
  CURL* curl = curl_easy_init();
  const std::string url = cloud_test::local_url(services.dynamodb) + "/";
  const std::string payload = body.dump();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-amz-json-1.0");
  headers = curl_slist_append(headers, ("X-Amz-Target: DynamoDB_20120810." + target).c_str());
  headers = curl_slist_append(headers, "X-Amz-Date: 20240101T000000Z");
  headers = curl_slist_append(
      headers,
      "Authorization: AWS4-HMAC-SHA256 Credential=S3RVER/20240101/us-east-1/dynamodb/"
      "aws4_request, SignedHeaders=host;x-amz-date, Signature=0");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // CURLOPT_POSTFIELDS makes the request a POST and keeps a pointer to the buffer without copying
  // it, so payload must outlive curl_easy_perform, which it does as a local here.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  // NOSIGNAL stops libcurl from using signals for its timeout, which matters when tests call this
  // from several threads; the 10 s timeout bounds a hung service.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  *status = 0;
  // status was zeroed first so it stays 0 when no HTTP response arrived; getinfo runs before the
  // throw, so the caller gets the code either way.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(target + ": " + curl_easy_strerror(rc));
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing, so callers test is_object or rely on status.
  return nlohmann::json::parse(answer, nullptr, false);
}

}  // namespace

// --- Logins ---

std::shared_ptr<AnonAwsAuthenticator> login_anonymous(const std::string& name) {
  // Done first so the login below goes to the loopback services.
  cloud_test::Services::load().use();
  auto auth = std::make_shared<AnonAwsAuthenticator>(
      name, AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
  auth->login(AnonAwsCredentials{}, YAML::Node());
  // The login finishes asynchronously: this polls until the state leaves kLoggingIn or 20 s pass,
  // and the check below turns both a failed login and a timeout into one exception.
  cloud_test::wait_for([&] { return auth->get_login_state() != kLoggingIn; },
                       std::chrono::seconds(20));
  if (auth->get_login_state() != kLoggedIn) {
    throw std::runtime_error("login_anonymous: the login to the loopback services failed");
  }
  return auth;
}

std::shared_ptr<AwsBackendClient> login_public_backend(const std::string& name) {
  auto backend = std::make_shared<AwsBackendClient>(login_anonymous(name));
  {
    std::lock_guard lock(tol_backend_mutex);
    // The backend is stored under the mutex; waiters on tol_backend_cv are woken after the lock is
    // dropped so they can take it at once.
    tol_backend = backend;
  }
  tol_backend_cv.notify_all();
  return backend;
}

void clear_public_backend() {
  std::shared_ptr<AwsBackendClient> last;
  {
    std::lock_guard lock(tol_backend_mutex);
    // Moving out leaves the slot empty while the lock is held; the destruction happens below, and
    // only if this was the last reference.
    last = std::move(tol_backend);
  }
  last.reset();  // outside the lock: the destructor joins the backend's workers
}

// --- Publishing ---

AttributeMap list_metadata(const TDCMetadata& metadata) {
  // Starts from the file's own DynamoDB item and reshapes it: the single tileSize entry becomes
  // two number attributes, key and IV are dropped so the list item never carries them, and
  // provider is forced to AWS. Example: a 256 by 64 tile size gives tileWidth "256" and tileHeight
  // "64".
  AttributeMap m = metadata.to_dynamodb_item();
  m.erase("tileSize");
  m["tileWidth"] = AttributeValue::N(std::to_string(metadata.tileSize.width));
  m["tileHeight"] = AttributeValue::N(std::to_string(metadata.tileSize.height));
  m.erase("encryption_key");
  m.erase("encryption_iv");
  m["provider"] = AttributeValue::S("AWS");
  return m;
}

void put_list_item(const AttributeMap& item, std::shared_ptr<AnonAwsAuthenticator> auth) {
  // A null auth falls back to the slot's authenticator, which throws if the slot is empty.
  if (!auth) auth = slot_authenticator();
  auto put = auth->get_dynamodb_client()->put_item({"TDC", item, "", {}, {}});
  require(put.success(), "put_list_item: " + put.error().describe());
}

PublishedCollection publish(const fs::path& folder, const std::string& id,
                            const PublishOptions& options,
                            std::shared_ptr<AnonAwsAuthenticator> auth) {
  if (!auth) auth = slot_authenticator();
  auto s3 = auth->get_s3_client();
  auto db = auth->get_dynamodb_client();
  require(s3 && db, "publish: not logged in");

  const std::string tdc = (folder / (id + ".tdc")).string();
  auto loaded = loadTDC(tdc, std::make_shared<spdlog::logger>("publish"));
  require(loaded.ok(), "publish: cannot read " + tdc);
  PublishedCollection out;
  out.id = id;
  out.metadata = (*loaded)->metadata;
  out.uuid = out.metadata->uuid;
  // The digest is of the .tdc bytes as they lie on disk, and it is what a DIGEST central item
  // carries.
  auto digest = crypto::blake3_file_hex(tdc);
  require(digest.ok(), "publish: cannot hash " + tdc);
  out.tdc_hash = *digest;

  // The data objects: the indexes and data files, by their file names.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    // rfind(id, 0) is a prefix test, not an exact match: with id "abc", a file "abcd.tds" also
    // passes.
    if (file.rfind(id, 0) != 0) continue;
    // Only index and data endings are sent, so the .tdc and any other file stay local;
    // skip_suffixes is compared with the same extension string, leading dot included.
    if (ext != ".tdm" && ext != ".iqm" && ext != ".tds" && ext != ".iqs") continue;
    if (options.skip_suffixes.count(ext) != 0) continue;
    const auto bytes = read_bytes(entry.path().string());
    std::string body(bytes.begin(), bytes.end());
    // An object already there with these bytes (its ETag is their MD5) is not sent again: the
    // cases of one run share the bucket, and the real collection's data files are megabytes.
    auto head = s3->head_object(cloud::deployment::kDataBucket, file);
    // A skip needs a successful head, an equal length and the quoted MD5 as ETag; a missing object
    // or any mismatch uploads again.
    if (head && head.result().content_length == body.size() &&
        head.result().etag == "\"" + crypto::md5_hex(body) + "\"") {
      continue;
    }
    auto put = s3->put_object(cloud::deployment::kDataBucket, file, std::move(body));
    require(put.success(), "publish: " + file + ": " + put.error().describe());
  }

  // Built even when options.list_item is false, so callers can inspect it or put it themselves.
  out.list_item = {{"uuid", AttributeValue::S(out.uuid)},
                   {"version", AttributeValue::N("2")},
                   {"metadata", AttributeValue::M(list_metadata(*out.metadata))}};
  if (options.list_item) put_list_item(out.list_item, auth);

  // NO_DIGEST takes neither branch below, so its item holds only uuid and collection_id.
  if (options.central != CentralItem::NONE) {
    AttributeMap item{{"uuid", AttributeValue::S(out.uuid)},
                      {"collection_id", AttributeValue::S(id)}};
    if (options.central == CentralItem::DIGEST) {
      item["plain_tdc_hash"] = AttributeValue::S(out.tdc_hash);
    } else if (options.central == CentralItem::WRONG_DIGEST) {
      // A well-formed 64-digit hex digest of the 12 bytes of that string rather than of the
      // collection file.
      item["plain_tdc_hash"] = AttributeValue::S(crypto::blake3_hex("another file", 12));
    }
    auto put = db->put_item({cloud::deployment::kCollectionTable, item, "", {}, {}});
    require(put.success(), "publish: central item: " + put.error().describe());
  }
  return out;
}

// --- The list table ---

void delete_tdc_table() {
  long status = 0;
  // A table that is already missing counts as success: the error type carries
  // ResourceNotFoundException, which the check below accepts besides a 200.
  const auto answer = dynamo("DeleteTable", {{"TableName", "TDC"}}, &status);
  const bool absent =
      answer.is_object() &&
      answer.value("__type", std::string()).find("ResourceNotFoundException") != std::string::npos;
  require(status == 200 || absent, "DeleteTable TDC: " + answer.dump());
  // dynalite deletes at once (the services start it so), but wait until the table is gone.
  for (int i = 0; i < 500; ++i) {
    // Up to 500 polls 10 ms apart, about 5 s; any non-200 answer, normally the not-found error,
    // ends the wait.
    dynamo("DescribeTable", {{"TableName", "TDC"}}, &status);
    if (status != 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("DeleteTable TDC: the table stays");
}

void reset_tdc_table() {
  // Deleting first leaves an empty table whatever earlier tests put in it; the new schema has the
  // single string hash key uuid.
  delete_tdc_table();
  long status = 0;
  const auto answer =
      dynamo("CreateTable",
             {{"TableName", "TDC"},
              {"AttributeDefinitions", {{{"AttributeName", "uuid"}, {"AttributeType", "S"}}}},
              {"KeySchema", {{{"AttributeName", "uuid"}, {"KeyType", "HASH"}}}},
              {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}},
             &status);
  require(status == 200, "CreateTable TDC: " + answer.dump());
  for (int i = 0; i < 500; ++i) {
    const auto d = dynamo("DescribeTable", {{"TableName", "TDC"}}, &status);
    // CreateTable may answer while the table is still being created, so this waits for ACTIVE,
    // again for about 5 s.
    if (status == 200 && d["Table"]["TableStatus"] == "ACTIVE") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("CreateTable TDC: the table does not become active");
}

}  // namespace tolvane::testing
