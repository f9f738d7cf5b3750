// The S3, DynamoDB, Lambda and Cognito clients against the loopback services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "cloud_test_env.hpp"
#include "tolvane/common/cloud/cognito_identity_client.hpp"
#include "tolvane/common/cloud/credentials_provider.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/cloud/dynamodb_client.hpp"
#include "tolvane/common/cloud/lambda_client.hpp"
#include "tolvane/common/cloud/s3_client.hpp"
#include "tolvane/common/random_id.hpp"

using namespace tolvane;
using namespace tolvane::cloud;
using cloud_test::ScriptedServer;

namespace {

// Every test builds its clients over one CognitoIdentityClient and one anonymous credentials
// provider, made after the services are loaded and put in use. Tests that need a scripted server
// set that service's endpoint variable before building the client.
class CloudClients : public ::testing::Test {
 protected:
  void SetUp() override {
    services = cloud_test::Services::load();
    services.use();
    cognito = std::make_shared<CognitoIdentityClient>(config, nullptr);
    provider = std::make_shared<CognitoAnonymousCredentialsProvider>(
        "000000000000", "us-east-1:pool", cognito, nullptr);
  }

  cloud_test::Services services;
  ClientConfiguration config;
  std::shared_ptr<CognitoIdentityClient> cognito;
  std::shared_ptr<CognitoAnonymousCredentialsProvider> provider;
};

// Reads the loopback service's per-identity record as JSON; tests compare its "credentials" entry
// to count how often credentials were fetched for that identity.
nlohmann::json identity_stats(int port, const std::string& id) {
  return nlohmann::json::parse(
      cloud_test::http_get(cloud_test::local_url(port) + "/__identity/" + id));
}

// Hands out its first credentials until told they expired (to send stale ones on purpose).
class StickyProvider : public CredentialsProvider {
 public:
  // Takes an identity id already obtained from Cognito; nothing is fetched until the first
  // get_credentials.
  StickyProvider(std::shared_ptr<CognitoIdentityClient> cognito, std::string identity)
      : cognito_(std::move(cognito)), identity_(std::move(identity)) {}
  // Fetches from Cognito only when nothing is cached yet or expire() was called; otherwise it
  // returns the same credentials even after they lapse. A failed fetch is returned as is and
  // leaves the cache and the stale flag unchanged, so the next call tries again.
  Outcome<AwsCredentials> get_credentials() override {
    std::lock_guard lock(mutex_);
    if (creds_.empty() || stale_) {
      auto c = cognito_->get_credentials_for_identity(identity_);
      if (!c) return c;
      creds_ = c.result();
      stale_ = false;
    }
    return Outcome<AwsCredentials>::ok(creds_);
  }
  // Only marks the cache stale; the new fetch waits for the next get_credentials.
  void expire() override {
    std::lock_guard lock(mutex_);
    stale_ = true;
  }

 private:
  std::shared_ptr<CognitoIdentityClient> cognito_;
  std::string identity_;
  // Guards creds_ and stale_ across calls from different threads.
  std::mutex mutex_;
  AwsCredentials creds_;
  bool stale_ = false;
};

}  // namespace

TEST_F(CloudClients, S3PutHeadGetRangedAndToFile) {
  S3Client s3(config, provider, nullptr);
  const std::string bucket = deployment::kDataBucket;
  // The key holds spaces and a '+', characters that must be escaped in a request path, plus a
  // fresh uuid so runs don't collide.
  const std::string key = "dir one/a key+with spaces " + generate_uuid() + ".bin";
  std::string body;
  // Byte i is i*7 mod 256; for example, i=40 gives 24. Because 7 and 256 share no factor, every
  // byte value from 0 to 255 appears, zero included.
  for (int i = 0; i < 5000; ++i) body.push_back(static_cast<char>(i * 7 % 256));

  auto put = s3.put_object(bucket, key, body, {{"md5", "0123456789abcdef"}});
  ASSERT_TRUE(put) << put.error().describe();
  // A put that succeeds the first time reports a single attempt.
  EXPECT_EQ(put.attempts(), 1);

  auto head = s3.head_object(bucket, key);
  ASSERT_TRUE(head) << head.error().describe();
  // All 5000 bytes are counted, and the user metadata comes back under the same name.
  EXPECT_EQ(head.result().content_length, body.size());
  EXPECT_EQ(head.result().metadata.at("md5"), "0123456789abcdef");

  auto whole = s3.get_object(bucket, key);
  ASSERT_TRUE(whole) << whole.error().describe();
  EXPECT_TRUE(whole.result().body == body);

  // Ranges: inside, at the start, and one ending at the last byte. (s3rver answers the one-byte
  // range "bytes=0-0" with the whole object, so no range here is a single byte.)
  for (const auto& [start, stop] :
       std::vector<std::pair<uint64_t, uint64_t>>{{100, 1124}, {0, 2}, {4990, 5000}}) {
    // ByteRange's stop is exclusive. {100, 1124} must give the 1024 bytes body.substr(100, 1024),
    // and {4990, 5000} the last 10 bytes.
    auto part = s3.get_object(bucket, key, ByteRange{start, stop});
    ASSERT_TRUE(part) << part.error().describe();
    EXPECT_TRUE(part.result().body == body.substr(start, stop - start))
        << start << "-" << stop << ": got " << part.result().body.size() << " bytes";
  }

  // Files go under the build tree, named by uuid so reruns don't clash.
  const auto dir = std::filesystem::path(TOLVANE_BINARY_DIR) / "cloud_test_files";
  std::filesystem::create_directories(dir);
  const auto file = dir / (generate_uuid() + ".bin");
  // The result is the number of bytes written; the last check confirms no leftover ".tmp" file
  // beside the target.
  auto saved = s3.get_object_to_file(bucket, key, file);
  ASSERT_TRUE(saved) << saved.error().describe();
  EXPECT_EQ(saved.result(), body.size());
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == body);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

// A missing key gives NoSuchKey with status 404 after one attempt, so a 404 is not retried. Saving
// the missing key to a file leaves neither the target nor its ".tmp" file behind.
TEST_F(CloudClients, S3MissingObjectIsAnErrorWithoutRetryOrFile) {
  S3Client s3(config, provider, nullptr);
  auto got = s3.get_object(deployment::kDataBucket, "no/such/key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().name, "NoSuchKey");
  EXPECT_EQ(got.error().http_status, 404);
  EXPECT_EQ(got.attempts(), 1);

  auto head = s3.head_object(deployment::kDataBucket, "no/such/key");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().http_status, 404);

  const auto file = std::filesystem::path(TOLVANE_BINARY_DIR) / "cloud_test_files" / "missing.bin";
  std::filesystem::create_directories(file.parent_path());
  EXPECT_FALSE(s3.get_object_to_file(deployment::kDataBucket, "no/such/key", file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(CloudClients, DynamoDbConditionalPutsGetAndScan) {
  DynamoDbClient db(config, provider, nullptr);
  // The key attribute names, passed as the last field of every PutItemRequest here; the scripted
  // test further down shows they form the key of the confirming read.
  const std::vector<std::string> kKeys{"uuid", "collection_id"};
  const std::string uuid = generate_uuid();
  const std::string id = "c" + generate_uuid();
  AttributeMap item{
      {"uuid", AttributeValue::S(uuid)},
      {"collection_id", AttributeValue::S(id)},
      {"metadata", AttributeValue::M({{"encryption_key", AttributeValue::S("00ff")}})}};

  // The condition lets the put through only if no item with that key exists yet. The same request
  // sent twice therefore succeeds once, then fails with a conditional-check error, status 400, in
  // one attempt.
  PutItemRequest create{
      "LocalCollectionsDebug", item, "attribute_not_exists(collection_id)", {}, {}, kKeys};
  auto first = db.put_item(create);
  ASSERT_TRUE(first) << first.error().describe();
  auto second = db.put_item(create);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_conditional_check_failed()) << second.error().describe();
  EXPECT_EQ(second.error().http_status, 400);
  EXPECT_EQ(second.attempts(), 1);

  // Replacing only an existing item of that collection.
  item["plain_tdc_hash"] = AttributeValue::S("abc");
  // The condition needs a stored item whose collection_id equals the given one, so it replaces the
  // item just created. `other`, with a new uuid and so no stored item, is refused.
  PutItemRequest update{"LocalCollectionsDebug",
                        item,
                        "collection_id = :collection_id",
                        {{":collection_id", AttributeValue::S(id)}},
                        {},
                        kKeys};
  auto replaced = db.put_item(update);
  ASSERT_TRUE(replaced) << replaced.error().describe();
  AttributeMap other = item;
  other["uuid"] = AttributeValue::S(generate_uuid());
  auto refused = db.put_item({"LocalCollectionsDebug",
                              other,
                              "collection_id = :collection_id",
                              {{":collection_id", AttributeValue::S(id)}},
                              {},
                              kKeys});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conditional_check_failed());

  auto got = db.get_item("LocalCollectionsDebug", {{"uuid", AttributeValue::S(uuid)},
                                                   {"collection_id", AttributeValue::S(id)}});
  ASSERT_TRUE(got) << got.error().describe();
  ASSERT_TRUE(got.result().has_value());
  EXPECT_EQ(got.result()->at("plain_tdc_hash").text(), "abc");
  EXPECT_EQ(got.result()->at("metadata").map().at("encryption_key").text(), "00ff");

  // An absent item is a successful call with an empty optional, not an error.
  auto none = db.get_item("LocalCollectionsDebug", {{"uuid", AttributeValue::S("nope")},
                                                    {"collection_id", AttributeValue::S(id)}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.result().has_value());

  // Unconditional puts, then a scan filtered on the version (and on this run's marker).
  const std::string run = generate_uuid();
  // ScanTest is shared with other tests and runs, so each row's uuid starts with this run's marker
  // and also carries it in "run"; the "none" row gets no version attribute at all.
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"v1", "1"}, {"v2", "2"}, {"v3", "3"}, {"none", ""}}) {
    AttributeMap row{{"uuid", AttributeValue::S(run + name)}, {"run", AttributeValue::S(run)}};
    if (!version.empty()) row["version"] = AttributeValue::N(version);
    ASSERT_TRUE(db.put_item({"ScanTest", row, "", {}, {}, {}}));
  }
  // The conditions combine: version >= 2 and run equal to this run's marker. v1 fails the version
  // test and "none" has no version, which leaves v2 and v3.
  ScanRequest scan{
      "ScanTest",
      {{"version", {"GE", {AttributeValue::N("2")}}}, {"run", {"EQ", {AttributeValue::S(run)}}}},
      100,
      {}};
  auto found = db.scan(scan);
  ASSERT_TRUE(found) << found.error().describe();
  std::set<std::string> names;
  for (const auto& row : found.result().items)
    names.insert(row.at("uuid").text().substr(run.size()));
  EXPECT_EQ(names, (std::set<std::string>{"v2", "v3"}));

  auto missing_table = db.put_item({"NoSuchTable", item, "", {}, {}, {}});
  ASSERT_FALSE(missing_table);
  EXPECT_EQ(missing_table.error().name, "ResourceNotFoundException");
}

TEST_F(CloudClients, LambdaInvokeReturnsPayloadAndFunctionError) {
  LambdaClient lambda(config, provider, nullptr);
  // echo returns its input under "echo", and log_result is not empty. The service's /__stats
  // record shows the request asked for a log tail, sent JSON and set no invocation type.
  auto ok = lambda.invoke("echo", R"({"message": "active"})");
  ASSERT_TRUE(ok) << ok.error().describe();
  const auto payload = nlohmann::json::parse(ok.result().payload);
  EXPECT_EQ(payload["status"], "ok");
  EXPECT_EQ(payload["echo"]["message"], "active");
  EXPECT_EQ(ok.result().function_error, "");
  EXPECT_FALSE(ok.result().log_result.empty());
  const auto stats = nlohmann::json::parse(
      cloud_test::http_get(cloud_test::local_url(services.standin) + "/__stats"));
  EXPECT_EQ(stats["lastInvokeHeaders"]["x-amz-log-type"], "Tail");
  EXPECT_EQ(stats["lastInvokeHeaders"]["content-type"], "application/json");
  EXPECT_FALSE(stats["lastInvokeHeaders"].contains("x-amz-invocation-type"));

  // A function that throws still counts as a successful call; the failure shows only in
  // function_error and the payload.
  auto crash = lambda.invoke("crash", "{}");
  ASSERT_TRUE(crash) << crash.error().describe();
  EXPECT_EQ(crash.result().function_error, "Unhandled");
  EXPECT_EQ(nlohmann::json::parse(crash.result().payload)["errorMessage"], "boom");

  // A missing function makes the call itself fail with 404, and the service's message is kept word
  // for word.
  auto missing = lambda.invoke("no_such_function", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().name, "ResourceNotFoundException");
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_EQ(missing.error().message, "Function not found: no_such_function");
}

TEST_F(CloudClients, CredentialsAreCachedAndFetchedAgainAfterExpiry) {
  auto first = provider->get_credentials();
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first.result().access_key_id, "S3RVER");
  EXPECT_FALSE(first.result().session_token.empty());
  // The second call must reuse the cached session token, and the identity's record shows a single
  // fetch.
  auto again = provider->get_credentials();
  EXPECT_EQ(again.result().session_token, first.result().session_token);
  const std::string id = provider->identity_id();
  EXPECT_EQ(identity_stats(services.standin, id)["credentials"], 1);

  // The stand-in's credentials live 4 s; they are renewed before they run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // After 2.2 s of the 4 s lifetime the next call already fetches fresh credentials, so the
  // provider renews while time is left; the identity id stays the same.
  LambdaClient lambda(config, provider, nullptr);
  auto call = lambda.invoke("echo", "{}");
  ASSERT_TRUE(call) << call.error().describe();
  EXPECT_EQ(identity_stats(services.standin, id)["credentials"], 2);
  EXPECT_EQ(provider->identity_id(), id);  // the identity is kept
}

TEST_F(CloudClients, ExpiredTokenAnswerFetchesNewCredentialsAndRetries) {
  // This pool's identity gets an expired-token answer on its first call, as the two attempts and
  // two fetches show. StickyProvider fetches again only after expire(), so the second fetch proves
  // the client called expire() before it retried.
  auto id = cognito->get_id("000000000000", "us-east-1:expired-first");
  ASSERT_TRUE(id) << id.error().describe();
  auto sticky = std::make_shared<StickyProvider>(cognito, id.result());
  LambdaClient lambda(config, sticky, nullptr);
  auto call = lambda.invoke("echo", "{}");
  ASSERT_TRUE(call) << call.error().describe();
  EXPECT_EQ(call.attempts(), 2);
  EXPECT_EQ(identity_stats(services.standin, id.result())["credentials"], 2);
}

TEST_F(CloudClients, RetriesOnlyThrottlingServerAndTransportErrors) {
  ClientConfiguration cfg;
  {
    // 503, throttled, then success: three attempts, reported as retried.
    ScriptedServer server(
        {ScriptedServer::answer(503, R"({"__type":"x#InternalServerError","message":"busy"})"),
         ScriptedServer::answer(400, R"({"__type":"x#ThrottlingException","message":"slow"})"),
         ScriptedServer::answer(200, R"({})")});
    ::setenv("AWS_ENDPOINT_URL_DYNAMODB", cloud_test::local_url(server.port()).c_str(), 1);
    // The endpoint variable is set before the client is built; the three scripted answers are used
    // in order, one per attempt.
    DynamoDbClient db(cfg, provider, nullptr);
    auto put = db.put_item({"T", {{"uuid", AttributeValue::S("x")}}, "", {}, {}, {}});
    EXPECT_TRUE(put) << put.error().describe();
    EXPECT_EQ(put.attempts(), 3);
    EXPECT_TRUE(put.retried());
  }
  {
    // A client error is final at once.
    ScriptedServer server(
        {ScriptedServer::answer(400, R"({"__type":"x#ValidationException","message":"bad"})")});
    ::setenv("AWS_ENDPOINT_URL_DYNAMODB", cloud_test::local_url(server.port()).c_str(), 1);
    DynamoDbClient db(cfg, provider, nullptr);
    auto put = db.put_item({"T", {{"uuid", AttributeValue::S("x")}}, "", {}, {}, {}});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().name, "ValidationException");
    EXPECT_EQ(put.error().message, "bad");
    EXPECT_EQ(put.attempts(), 1);
    // One connection: the second attempt was never made.
    EXPECT_EQ(server.connections(), 1);
  }
  {
    // Nothing listens: three attempts, then a transport error.
    ::setenv("AWS_ENDPOINT_URL_S3", cloud_test::local_url(cloud_test::closed_port()).c_str(), 1);
    S3Client s3(cfg, provider, nullptr);
    auto got = s3.get_object("b", "k");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_transport_error());
    // Status 0 marks that no HTTP answer arrived at all.
    EXPECT_EQ(got.error().http_status, 0);
    EXPECT_EQ(got.attempts(), 3);
  }
  {
    // S3 errors come as XML.
    ScriptedServer server({ScriptedServer::answer(
        403,
        "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>No &amp; "
        "never</Message></Error>")});
    ::setenv("AWS_ENDPOINT_URL_S3", cloud_test::local_url(server.port()).c_str(), 1);
    S3Client s3(cfg, provider, nullptr);
    auto got = s3.get_object("b", "k");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().name, "AccessDenied");
    // The message is decoded from XML, so "&amp;" becomes "&".
    EXPECT_EQ(got.error().message, "No & never");
  }
}

TEST_F(CloudClients, CallsThatAreNotIdempotentAreRepeatedOnlyWhereTheyCannotHaveRun) {
  ClientConfiguration cfg;
  const std::string echo = ScriptedServer::answer(200, R"({"status":"ok"})");
  const std::string throttled = ScriptedServer::answer(
      429, R"({"message":"slow"})", "x-amzn-ErrorType: TooManyRequestsException\r\n");
  const std::string busy = ScriptedServer::answer(503, R"({"message":"busy"})",
                                                  "x-amzn-ErrorType: ServiceException\r\n");
  // Each row lists the scripted answers in order, whether the call should succeed, and how many
  // attempts it takes, which is also how many connections the server sees.
  const struct {
    const char* what;
    std::vector<std::string> answers;
    bool ok;
    int attempts;
  } invokes[] = {
      // The request arrived and the answer was lost: the function may have run.
      {"answer lost", {ScriptedServer::closing(), echo}, false, 1},
      {"server error", {busy, echo}, false, 1},
      // Throttled: refused without running.
      {"throttled", {throttled, echo}, true, 2},
  };
  // For "answer lost", closing() ends the connection without a reply after the request arrived, so
  // the call fails after one attempt. A 503 is also final for invoke. A 429 throttle is retried,
  // and the echo answer makes the second attempt succeed.
  for (const auto& c : invokes) {
    ScriptedServer server(c.answers);
    ::setenv("AWS_ENDPOINT_URL_LAMBDA", cloud_test::local_url(server.port()).c_str(), 1);
    LambdaClient lambda(cfg, provider, nullptr);
    auto call = lambda.invoke("echo", "{}");
    EXPECT_EQ(call.success(), c.ok) << c.what << ": " << call.error().describe();
    EXPECT_EQ(call.attempts(), c.attempts) << c.what;
    EXPECT_EQ(server.connections(), c.attempts) << c.what;
  }
  {
    // Nothing listens: the request never left, so it is sent again.
    ::setenv("AWS_ENDPOINT_URL_LAMBDA", cloud_test::local_url(cloud_test::closed_port()).c_str(),
             1);
    // With nothing listening, a failed connect proves the function never ran, so invoke is tried
    // three times.
    LambdaClient lambda(cfg, provider, nullptr);
    auto call = lambda.invoke("echo", "{}");
    ASSERT_FALSE(call);
    EXPECT_TRUE(call.error().is_transport_error());
    EXPECT_EQ(call.attempts(), 3);
  }
  {
    // A read whose answer was lost is read again.
    ScriptedServer server({ScriptedServer::closing(), ScriptedServer::answer(200, "data")});
    ::setenv("AWS_ENDPOINT_URL_S3", cloud_test::local_url(server.port()).c_str(), 1);
    // A read has no side effects, so a lost answer is retried and the second answer's body is
    // returned.
    S3Client s3(cfg, provider, nullptr);
    auto got = s3.get_object("b", "k");
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(got.result().body, "data");
    EXPECT_EQ(got.attempts(), 2);
  }
}

// A conditional put whose first answer is lost is retried, and its own condition then refuses it.
// The client settles the case with a consistent read: the put counts as done only if the stored
// item equals the one it sent.
TEST_F(CloudClients, AConditionalPutWhoseRetryFailsItsConditionIsConfirmedByAConsistentRead) {
  ClientConfiguration cfg;
  const AttributeMap item{{"uuid", AttributeValue::S("u")},
                          {"collection_id", AttributeValue::S("c")},
                          {"plain_tdc_hash", AttributeValue::S("abc")}};
  AttributeMap other = item;
  other["plain_tdc_hash"] = AttributeValue::S("someone else's");
  const std::string refused = ScriptedServer::answer(
      400,
      R"({"__type":"x#ConditionalCheckFailedException","message":"The conditional request failed"})");
  // Builds a GetItem answer holding the given item.
  const auto stored = [](const AttributeMap& m) {
    return ScriptedServer::answer(200, nlohmann::json{{"Item", to_json(m)}}.dump());
  };
  const struct {
    const char* what;
    std::vector<std::string> answers;
    bool ok;
    int connections;
  } cases[] = {
      // The first attempt wrote the item and its answer was lost.
      {"own item stored", {ScriptedServer::closing(), refused, stored(item)}, true, 3},
      {"another item stored", {ScriptedServer::closing(), refused, stored(other)}, false, 3},
      {"refused at once", {refused, stored(item)}, false, 1},
  };
  // "own item stored": lost answer, refused retry, read finds the same item, so success after
  // three connections. "another item stored": the read finds a different plain_tdc_hash, so the
  // conditional failure stands. "refused at once": no answer was lost, so there is no read and
  // only one connection.
  for (const auto& c : cases) {
    ScriptedServer server(c.answers);
    ::setenv("AWS_ENDPOINT_URL_DYNAMODB", cloud_test::local_url(server.port()).c_str(), 1);
    DynamoDbClient db(cfg, provider, nullptr);
    auto put = db.put_item({"LocalCollectionsDebug",
                            item,
                            "attribute_not_exists(collection_id)",
                            {},
                            {},
                            {"uuid", "collection_id"}});
    EXPECT_EQ(put.success(), c.ok) << c.what << ": " << put.error().describe();
    if (!c.ok) {
      EXPECT_TRUE(put.error().is_conditional_check_failed()) << c.what;
    }
    ASSERT_EQ(server.connections(), c.connections) << c.what;
    if (c.connections == 3) {
      // The third request is the confirming read: a GetItem with ConsistentRead set, keyed only by
      // the two key attributes, without plain_tdc_hash.
      const std::string read = server.requests()[2];
      EXPECT_NE(read.find("DynamoDB_20120810.GetItem"), std::string::npos) << read;
      EXPECT_NE(read.find(R"("ConsistentRead":true)"), std::string::npos) << read;
      EXPECT_NE(read.find(R"("Key":{"collection_id":{"S":"c"},"uuid":{"S":"u"}})"),
                std::string::npos)
          << read;
    }
  }
}

TEST_F(CloudClients, AnAnswerLargerThanItsCapFailsTheCallWithoutRetry) {
  ClientConfiguration cfg;
  // Success bodies are capped at 1000 bytes, so 5000 bytes fail. An error body longer than
  // kMaxErrorBodyBytes fails the same way. Neither case retries, so the "small" answer is never
  // sent.
  cfg.max_body_bytes = 1000;
  const struct {
    const char* what;
    std::string answer;
  } cases[] = {
      {"body", ScriptedServer::answer(200, std::string(5000, 'x'))},
      {"error body", ScriptedServer::answer(500, std::string(kMaxErrorBodyBytes + 10, 'x'))},
  };
  for (const auto& c : cases) {
    ScriptedServer server({c.answer, ScriptedServer::answer(200, "small")});
    ::setenv("AWS_ENDPOINT_URL_S3", cloud_test::local_url(server.port()).c_str(), 1);
    S3Client s3(cfg, provider, nullptr);
    auto got = s3.get_object("b", "k");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().name, "ResponseTooLarge") << c.what;
    EXPECT_EQ(got.attempts(), 1) << c.what;
  }
}

// The fourth argument is polled during the transfer; once it returns true the call ends with
// "Aborted".
TEST_F(CloudClients, AnAbortedGetEndsAtOnceWithoutRetry) {
  ClientConfiguration cfg;
  cfg.request_timeout_ms = 60000;  // the silent server alone would hold the call a minute
  ScriptedServer server({""});     // accepts, reads, never answers
  ::setenv("AWS_ENDPOINT_URL_S3", cloud_test::local_url(server.port()).c_str(), 1);
  S3Client s3(cfg, provider, nullptr);
  std::atomic<bool> stop{false};
  // Runs the get on another thread so the test can set stop while that call waits.
  auto call = std::async(std::launch::async, [&] {
    return s3.get_object("b", "k", std::nullopt, [&] { return stop.load(); });
  });
  // stop is set only after the server has taken the connection, so the abort hits a request in
  // flight.
  ASSERT_TRUE(
      cloud_test::wait_for([&] { return server.connections() == 1; }, std::chrono::seconds(60)));
  stop.store(true);
  // The transfer asks its callback at least once a second; the limit only guards a hang.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().name, "Aborted") << got.error().describe();
  // One attempt and one connection: an abort is not retried.
  EXPECT_EQ(got.attempts(), 1);
  EXPECT_EQ(server.connections(), 1);
}

// With nothing set, each service falls back to its public endpoint. AWS_ENDPOINT_URL applies to
// every service. A per-service variable overrides it only for that service, so S3 keeps the
// generic one.
TEST(CloudEndpoints, PerServiceVariableWinsOverGenericOverPublic) {
  ClientConfiguration cfg;
  ::unsetenv("AWS_ENDPOINT_URL");
  ::unsetenv("AWS_ENDPOINT_URL_DYNAMODB");
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  EXPECT_EQ(resolve_endpoint(cfg, "DYNAMODB", "dynamodb"),
            "https://dynamodb.us-east-1.amazonaws.com");
  EXPECT_EQ(resolve_endpoint(cfg, "S3", "s3"), "https://s3.amazonaws.com");
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1", 1);
  EXPECT_EQ(resolve_endpoint(cfg, "DYNAMODB", "dynamodb"), "http://127.0.0.1:1");
  ::setenv("AWS_ENDPOINT_URL_DYNAMODB", "http://127.0.0.1:2", 1);
  EXPECT_EQ(resolve_endpoint(cfg, "DYNAMODB", "dynamodb"), "http://127.0.0.1:2");
  EXPECT_EQ(resolve_endpoint(cfg, "S3", "s3"), "http://127.0.0.1:1");

  // parse drops the default https port 443 and the trailing slash of the path, but keeps a
  // non-default port as part of host.
  const auto e = Endpoint::parse("https://s3.amazonaws.com:443/base/");
  EXPECT_EQ(e.host, "s3.amazonaws.com");
  EXPECT_EQ(e.base_path, "/base");
  EXPECT_EQ(Endpoint::parse("http://127.0.0.1:4567").host, "127.0.0.1:4567");
}
