// SigV4 signatures: AWS's published test-suite vectors, and the requests of the S3, DynamoDB and
// Lambda clients cross-checked against the AWS CLI v1 signer where it is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "tolvane/common/cloud/dynamodb_client.hpp"
#include "tolvane/common/cloud/lambda_client.hpp"
#include "tolvane/common/cloud/s3_client.hpp"
#include "tolvane/common/cloud/sigv4_signer.hpp"

using namespace tolvane::cloud;

namespace {

// The test suite's example key pair, with no session token.
const AwsCredentials kSuiteCredentials{
    "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
// 2015-08-30T12:36:00Z, the test suite's time.
const auto kSuiteTime = std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));

// Returns the value of the first header whose name matches exactly, case included, or an empty
// string if there is none.
std::string header(const SignableRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return {};
}

}  // namespace

TEST(SigV4Signer, PublishedTestSuiteVectors) {
  struct Case {
    const char* name;
    SignableRequest request;
    std::string body;
    const char* authorization;
  };
  // The vectors cover a plain GET, query parameters given out of order, and a form POST whose
  // Content-Type must appear among the signed headers.
  const std::vector<Case> cases = {
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}}, ""},
       "",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET",
        "/",
        {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}},
        ""},
       "",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-x-www-form-urlencoded",
       {"POST",
        "/",
        {},
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "example.amazonaws.com"}},
        ""},
       "Param1=value1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  const SigV4Signer signer("service", "us-east-1", true);
  for (auto c : cases) {
    // The payload hash is set from the body before signing; sign then adds the X-Amz-Date and
    // Authorization headers that are checked.
    c.request.payload_hash = sha256_hex(c.body);
    signer.sign(c.request, kSuiteCredentials, kSuiteTime);
    EXPECT_EQ(header(c.request, "X-Amz-Date"), "20150830T123600Z") << c.name;
    EXPECT_EQ(header(c.request, "Authorization"), c.authorization) << c.name;
  }
}

TEST(SigV4Signer, EncodingOfKeysAndPaths) {
  // With true, '/' is kept for paths; with false it is encoded. Either way ~ _ . - are kept, a
  // space becomes %20 and + becomes %2B.
  EXPECT_EQ(uri_encode("a b+c/d~e_f.g-h", true), "a%20b%2Bc/d~e_f.g-h");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  // The path is the bucket followed by the key, encoded with its slashes kept.
  EXPECT_EQ(S3Client::object_path("bucket.example", "dir one/a+b.txt"),
            "/bucket.example/dir%20one/a%2Bb.txt");
  // A session token is sent and signed.
  SignableRequest r{"GET", "/", {}, {{"Host", "h"}}, sha256_hex("")};
  // With a session token, X-Amz-Security-Token is added and signed, sorting after x-amz-date in
  // SignedHeaders.
  SigV4Signer("s3", "us-east-1", false).sign(r, {"AK", "SK", "TOKEN", {}}, kSuiteTime);
  EXPECT_EQ(header(r, "X-Amz-Security-Token"), "TOKEN");
  EXPECT_NE(header(r, "Authorization").find("SignedHeaders=host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

// The clients' requests, signed with fixed time and credentials, against the reference signer.
TEST(SigV4Signer, ClientRequestsMatchTheAwsCliSigner) {
  // Nothing is sent; the endpoints are loopback all the same.
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  ::unsetenv("AWS_ENDPOINT_URL_DYNAMODB");
  ::unsetenv("AWS_ENDPOINT_URL_LAMBDA");
  const AwsCredentials creds{"ASIAEXAMPLEKEY", "secret/with+chars", "session-token==", {}};
  const ClientConfiguration config;

  struct Case {
    std::string name;
    const ServiceCaller* caller;
    std::string service;
    bool s3;
    HttpRequest request;
  };
  auto provider = std::make_shared<StaticCredentialsProvider>(creds);
  S3Client s3(config, provider, nullptr);
  // The DynamoDB and Lambda clients keep their caller private; build the same callers here.
  ServiceCaller dynamodb({"dynamodb", "DYNAMODB", "dynamodb", ErrorStyle::Json, false}, config,
                         provider, nullptr);
  ServiceCaller lambda({"lambda", "LAMBDA", "lambda", ErrorStyle::Lambda, false}, config, provider,
                       nullptr);

  std::vector<Case> cases;
  // Spaces and '+' in the key test path encoding, and the Range header must be signed the same way
  // by both signers.
  cases.push_back({"s3 ranged get",
                   &s3.caller(),
                   "s3",
                   true,
                   {"GET",
                    S3Client::object_path("data.example.org", "dir one/a key+with spaces.tds"),
                    {},
                    {{"Range", "bytes=100-1123"}},
                    ""}});
  cases.push_back({"s3 put with metadata",
                   &s3.caller(),
                   "s3",
                   true,
                   {"PUT",
                    S3Client::object_path("logs.example.org", "logs/a b+c.txt"),
                    {},
                    {{"x-amz-meta-md5", "0123456789abcdef"}},
                    "line one\nline two\n"}});
  cases.push_back({"dynamodb put item",
                   &dynamodb,
                   "dynamodb",
                   false,
                   {"POST",
                    "/",
                    {},
                    {{"Content-Type", "application/x-amz-json-1.0"},
                     {"X-Amz-Target", "DynamoDB_20120810.PutItem"}},
                    R"({"TableName":"Tag","Item":{"uuid":{"S":"x"}}})"}});
  cases.push_back({"lambda invoke",
                   &lambda,
                   "lambda",
                   false,
                   {"POST",
                    "/2015-03-31/functions/throttle_daz_download_func/invocations",
                    {},
                    {{"Content-Type", "application/json"}, {"X-Amz-Log-Type", "Tail"}},
                    "{\n  \"message\": \"active\"\n}"}});

  // Every request goes to the reference signer in one run, which imports botocore once.
  std::vector<std::string> ours;
  nlohmann::json specs = nlohmann::json::array();
  for (const auto& c : cases) {
    // Each request is signed with the fixed credentials and time; only its Authorization header is
    // compared.
    const auto signed_request = c.caller->signed_request(c.request, creds, kSuiteTime);
    ours.push_back(header(signed_request, "Authorization"));
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [n, v] : c.request.headers) headers.push_back({n, v});
    // Each spec carries what the reference needs to rebuild the same request: the client's own
    // endpoint joined with the path, the headers as pairs, the body, the credentials and the same
    // date.
    specs.push_back({{"service", c.service},
                     {"region", "us-east-1"},
                     {"method", c.request.method},
                     {"url", c.caller->endpoint().scheme_and_authority + c.request.path},
                     {"headers", headers},
                     {"body", c.request.body},
                     {"access_key", creds.access_key_id},
                     {"secret_key", creds.secret_access_key},
                     {"token", creds.session_token},
                     {"amz_date", "20150830T123600Z"},
                     {"s3", c.s3}});
  }
  const std::string in = std::string(TOLVANE_BINARY_DIR) + "/sigv4_reference_in.json";
  std::ofstream(in) << specs.dump();
  const std::string cmd = "python3 " + std::string(TOLVANE_SOURCE_DIR) +
                          "/tests/common/cloud/data/reference_sign.py < " + in;
  // The script reads every spec from stdin and prints one Authorization value per line, in the
  // order of the cases.
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[1024] = {};
  std::vector<std::string> reference;
  while (std::fgets(buf, sizeof buf, pipe)) {
    std::string line = buf;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    reference.push_back(line);
  }
  const int status = ::pclose(pipe);
  // Exit status 3 means botocore is missing, which skips the test; any other non-zero status fails
  // it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "the AWS CLI v1 signer (botocore) is not installed";
  }
  ASSERT_EQ(status, 0) << "the reference signer failed";
  // The counts must match before the pairwise comparison, or the indexing below would go past the
  // end.
  ASSERT_EQ(reference.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i], reference[i]) << cases[i].name;
  }
}
