// A job's records in the cloud tables, against dynalite: the progress item as stored, the
// collection item's conditions, the key's way back through the UUID file, the checkpoint the
// registered key decrypts, a registration whose answer was lost, and a store without client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cloud_test_env.hpp"
#include "server/job/job_records_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/common/cloud/credentials_provider.hpp"
#include "tolvane/common/cloud/tables.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/records/cloud_collection_records.hpp"

namespace tolvane {
namespace {

using cloud::AttributeValue;
using cloud::ServiceCaller;
using testing::ScratchDir;

// Fixture for every test here: each test loads the loopback services, logs into a capture sink and
// gets its own DynamoDB client and scratch prep directory, so the tests share only the tables'
// contents. The pattern "%l %v" makes each captured line "level message", which is the form every
// capture->contains check is written in, such as "info Saved ...".
class CloudRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    services = cloud_test::Services::load();
    services.use();
    capture = std::make_shared<cloud_test::CaptureSink>();
    capture->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("records", capture);
    // Trace level keeps the trace message about a loaded key, so the test can check it while also
    // checking that the key itself never appears.
    logger->set_level(spdlog::level::trace);
    client = make_client();
    // The UUID file and the checkpoint are written under prep, so it has to exist before a key is
    // registered.
    std::filesystem::create_directories(prep);
  }

  // Builds a DynamoDB client that gets anonymous Cognito credentials through the shared config.
  // The lost-answer test calls it again after setting AWS_ENDPOINT_URL_DYNAMODB, which gives it a
  // second client next to `client`.
  std::shared_ptr<cloud::DynamoDbClient> make_client() {
    auto cognito = std::make_shared<cloud::CognitoIdentityClient>(config, nullptr);
    auto provider = std::make_shared<cloud::CognitoAnonymousCredentialsProvider>(
        "000000000000", "us-east-1:pool", cognito, nullptr);
    return std::make_shared<cloud::DynamoDbClient>(config, provider, logger);
  }

  // Returns an empty map both on a failed request, which also records a non-fatal failure, and on
  // a missing item. A later at() or count() check then fails instead of crashing.
  cloud::AttributeMap stored(const std::string& table, const cloud::AttributeMap& key) {
    auto got = client->get_item(table, key, true);
    EXPECT_TRUE(got) << got.error().describe();
    return got && got.result() ? *got.result() : cloud::AttributeMap{};
  }

  // Passes only when f throws a std::runtime_error whose what() is exactly text. Any other
  // exception type leaves the lambda and ends the test.
  void expect_throw_text(const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }

  cloud_test::Services services;
  cloud::ClientConfiguration config;
  std::shared_ptr<cloud_test::CaptureSink> capture;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<cloud::DynamoDbClient> client;
  // The lambda reads `client` on each call, not at construction. It therefore sees the client that
  // SetUp assigns, even though `client` is still null when this member is built.
  CloudCollectionRecords records{[this] { return client; }, nullptr};
  ScratchDir scratch;
  // Declared after scratch, so the scratch directory exists when this path is taken from it.
  std::string prep = (scratch.path() / "prep").string();
};

// The index is appended after "000", so index 1 gives "..._a_0001.raw". Only single-digit indexes
// give four digits.
std::shared_ptr<OpenDataArchiveFile> archive_file(uint64_t index, const std::string& md5) {
  auto r = std::make_shared<OpenDataArchiveFile>();
  r->index = index;
  r->object = "OBJ";
  r->download_link = "https://data.example/raw/blc00_guppi_a_000" + std::to_string(index) + ".raw";
  r->md5_sum = md5;
  return r;
}

// Index 1 is inserted before index 0, yet the golden lists "aa" (index 0) first.
TEST_F(CloudRecords, ProgressItemOfADefaultJobIsStoredAsTheGolden) {
  ProgressCopy copy;
  copy.params.files.insert(archive_file(1, "bb"));
  copy.params.files.insert(archive_file(0, "aa"));
  copy.params.uuid = generate_uuid();
  copy.state = JobState::RUNNING;
  copy.stage = EngineStage::PREP;
  copy.start_time = 1700000000;
  copy.duration = 42;
  ProgressPuts puts(logger);
  puts.put(records, [&] { return copy; });

  // '@' marks both places the generated UUID takes: the item key and job_params.uuid.
  const std::string golden = R"({
    "uuid": {"S": "@"},
    "state": {"S": "RUNNING"}, "stage": {"S": "PREP"}, "error_msg": {"S": ""},
    "start_time": {"N": "1700000000"}, "duration": {"N": "42"},
    "job_params": {"M": {
      "files": {"L": [
        {"M": {"download_link": {"S": "https://data.example/raw/blc00_guppi_a_0000.raw"},
               "md5_sum": {"S": "aa"}}},
        {"M": {"download_link": {"S": "https://data.example/raw/blc00_guppi_a_0001.raw"},
               "md5_sum": {"S": "bb"}}}]},
      "swap_iq": {"BOOL": false}, "inv_chan_order": {"BOOL": false},
      "enable_iq": {"BOOL": false}, "download_only": {"BOOL": false},
      "desired_bin_size": {"N": "10.000000"}, "force_clean": {"BOOL": false},
      "limit_num_ffts": {"N": "0"}, "uuid": {"S": "@"}}}})";
  std::string expected = golden;
  // Each pass searches from the start again and replaces the first '@' left. The loop ends when
  // none remain.
  for (auto p = expected.find('@'); p != std::string::npos; p = expected.find('@')) {
    expected.replace(p, 1, copy.params.uuid);
  }
  // The item built in memory still carries the bin size as the text "10.000000".
  EXPECT_EQ(cloud::to_json(progress_item(copy)), nlohmann::json::parse(expected));
  // The table keeps numbers, not their texts: it gives the bin size back as "10".
  expected.replace(expected.find("10.000000"), 9, "10");
  const auto item = stored(cloud::progress_table, {{"uuid", AttributeValue::S(copy.params.uuid)}});
  EXPECT_EQ(cloud::to_json(item), nlohmann::json::parse(expected));
  EXPECT_FALSE(capture->contains("Failed to create progress tracking item"));
}

TEST_F(CloudRecords, RegistrationReplacementAndTheKeysWayBack) {
  auto metadata = testing::record_test_metadata();
  const std::string basename = metadata->basename;
  // Registers a new key and IV for the collection and writes the UUID file that the later lookups
  // read.
  gen_and_save_encryption_key(records, basename, prep, metadata, logger);
  EXPECT_TRUE(
      capture->contains(std::string("info Saved .tdc details to ") + cloud::collection_table));

  // No UUID file: no collection, and no request.
  ServiceCaller::reset_request_counts();
  std::string uuid;
  crypto::Key key{};
  crypto::Iv iv{};
  // This basename has no UUID file, so the lookup returns false before any GetItem is sent.
  EXPECT_FALSE(
      load_existing_encryption_key(records, uuid, key, iv, prep, std::string(32, 'e'), logger));
  EXPECT_EQ(ServiceCaller::request_count("GetItem"), 0u);

  // The key and IV come back from the item the UUID file names.
  EXPECT_TRUE(load_existing_encryption_key(records, uuid, key, iv, prep, basename, logger));
  EXPECT_EQ(ServiceCaller::request_count("GetItem"), 1u);
  EXPECT_EQ(uuid, metadata->uuid);
  EXPECT_EQ(key, metadata->encryption_key);
  EXPECT_EQ(iv, metadata->encryption_iv);

  // A second registration of the same item is refused and fails the job.
  auto again = std::make_shared<TDCMetadata>(*metadata);
  // The same uuid and basename again: the conditional put fails and the call throws.
  expect_throw_text([&] { gen_and_save_encryption_key(records, basename, prep, again, logger); },
                    "Failed to save .tdc details to DynamoDB");
  EXPECT_TRUE(capture->contains("error Failed to put " + basename +
                                " in LocalCollectionsDebug: The conditional request failed"));
  // A basename that differs from the metadata's gives the mismatch text.
  expect_throw_text(
      [&] { gen_and_save_encryption_key(records, std::string(32, 'f'), prep, again, logger); },
      "Collection ID mismatch: job vs new");

  // The final item replaces the registered one; an unregistered collection is refused.
  auto unregistered = std::make_shared<TDCMetadata>(*metadata);
  // A fresh uuid has no registered item, so the final update is refused instead of creating one.
  unregistered->uuid = generate_uuid();
  EXPECT_EQ(update_collection_item(records, *unregistered).status, RecordStatus::REFUSED);
  ASSERT_TRUE(update_collection_item(records, *metadata).ok());
  const auto final_item =
      stored(cloud::collection_table, {{"uuid", AttributeValue::S(metadata->uuid)},
                                       {"collection_id", AttributeValue::S(basename)}});
  const auto fbb = metadata->to_flatbuffer();
  ASSERT_TRUE(final_item.count("plain_tdc_hash"));
  // The stored hash is the BLAKE3 hex of the metadata's own flatbuffer bytes.
  EXPECT_EQ(final_item.at("plain_tdc_hash").text(),
            crypto::blake3_hex(fbb.GetBufferPointer(), fbb.GetSize()));

  // A UUID file whose item is missing; a stored key one digit short.
  const std::string uuid_file = uuid_path(prep, basename);
  // Points the UUID file at a uuid with no item, so the lookup throws "not found".
  ASSERT_TRUE(write_uuid_file(uuid_file, generate_uuid()));
  expect_throw_text(
      [&] { load_existing_encryption_key(records, uuid, key, iv, prep, basename, logger); },
      "Failed to get existing .tdc details from DynamoDB: not found");
  ASSERT_TRUE(write_uuid_file(uuid_file, metadata->uuid));
  auto short_key = final_item;
  auto m = short_key.at("metadata").map();
  // Drops the first hex digit, leaving 63 characters for a 32-byte key. The put below has an empty
  // condition and overwrites the item, so the lookup throws "bad key".
  m["encryption_key"] = AttributeValue::S(m.at("encryption_key").text().substr(1));
  short_key["metadata"] = AttributeValue::M(m);
  ASSERT_TRUE(client->put_item({cloud::collection_table, short_key, "", {}, {}}));
  expect_throw_text(
      [&] { load_existing_encryption_key(records, uuid, key, iv, prep, basename, logger); },
      "Failed to get existing .tdc details from DynamoDB: bad key");

  // Neither the key nor the IV ever reaches the log, at any level.
  EXPECT_TRUE(capture->contains("trace Loaded existing encryption key and IV from DynamoDB for " +
                                basename));
  // Neither the key nor the IV appears in hex anywhere in the captured text, whatever the level.
  EXPECT_FALSE(capture->contains(crypto::bytes32_to_hex(metadata->encryption_key)));
  EXPECT_FALSE(capture->contains(crypto::bytes16_to_hex(metadata->encryption_iv)));
}

TEST_F(CloudRecords, RegisteredKeyDecryptsTheFirstCheckpoint) {
  // Both external tools are needed to read the checkpoint back; without one, the test is skipped.
  for (const char* tool : {"openssl", TOLVANE_FLATC}) {
    if (!testing::have_tool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  auto metadata = testing::record_test_metadata("1e");
  gen_and_save_encryption_key(records, metadata->basename, prep, metadata, logger);
  std::string uuid;
  crypto::Key key{};
  crypto::Iv iv{};
  ASSERT_TRUE(
      load_existing_encryption_key(records, uuid, key, iv, prep, metadata->basename, logger));

  const std::string plain = scratch.file("checkpoint.bin");
  int status = -1;
  // Decrypts the registered checkpoint with AES-256-CBC using the key and IV that came back from
  // the table. The key and IV reach openssl only as command arguments.
  testing::run_command("openssl enc -d -aes-256-cbc -K " + crypto::bytes32_to_hex(key) + " -iv " +
                           crypto::bytes16_to_hex(iv) + " -in " +
                           checkpoint_path(prep, metadata->basename) + " -out " + plain,
                       &status);
  ASSERT_EQ(status, 0);
  // flatc writes checkpoint.json into scratch, named after the plain file's stem.
  testing::run_command(std::string(TOLVANE_FLATC) + " --json --strict-json --raw-binary -o " +
                           scratch.str() + " " + TOLVANE_SOURCE_DIR +
                           "/schemas/checkpoint.fbs -- " + plain,
                       &status);
  ASSERT_EQ(status, 0);
  std::ifstream json(scratch.file("checkpoint.json"));
  EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::parse(R"({"stage": -2})"));
}

TEST_F(CloudRecords, RegistrationWhoseAnswerWasLostCountsOnce) {
  ::setenv("AWS_ENDPOINT_URL_DYNAMODB", cloud_test::local_url(services.flaky_dynamodb).c_str(), 1);
  auto flaky = make_client();
  CloudCollectionRecords through_flaky([&] { return flaky; }, logger);
  const std::string drop = cloud_test::local_url(services.flaky_dynamodb) + "/__drop_next";
  // Scans for items matching both keys, so a duplicate registration would show up as a count of 2.
  auto count_items = [&](const TDCMetadata& m) {
    cloud::ScanRequest scan{cloud::collection_table,
                            {{"collection_id", {"EQ", {AttributeValue::S(m.basename)}}},
                             {"uuid", {"EQ", {AttributeValue::S(m.uuid)}}}}};
    const auto items = client->scan(scan);
    EXPECT_TRUE(items);
    return items ? items.result().items.size() : size_t{0};
  };

  // On a new connection the layer sends the registration again and sees the refusal.
  auto metadata = testing::record_test_metadata("2e");
  cloud_test::http_get(drop);
  const RecordOutcome first = put_collection_item(through_flaky, *metadata);
  EXPECT_TRUE(first.ok()) << first.message;
  // retried is true: the layer sent the put again and counted that resend.
  EXPECT_TRUE(first.retried);
  EXPECT_EQ(count_items(*metadata), 1u);

  // On the kept-alive connection libcurl itself sends it again, which the layer does not count.
  auto reused = testing::record_test_metadata("2f");
  cloud_test::http_get(drop);
  // Here the resend is not the layer's, so only the item count is checked.
  const RecordOutcome second = put_collection_item(through_flaky, *reused);
  EXPECT_TRUE(second.ok()) << second.message;
  EXPECT_EQ(count_items(*reused), 1u);

  // A registration refused by an item with another key stays refused, lost answer or not.
  auto other = std::make_shared<TDCMetadata>(*metadata);
  // Same uuid and basename but a new key and IV, so the existing item refuses it.
  ASSERT_TRUE(crypto::generate_key_iv(other->encryption_key, other->encryption_iv));
  // First with the answer delivered, then with it lost; both puts must come back REFUSED.
  for (bool lose : {false, true}) {
    if (lose) cloud_test::http_get(drop);
    EXPECT_EQ(put_collection_item(through_flaky, *other).status, RecordStatus::REFUSED);
  }
}

// An authenticator that never logged in gives no client. Each call has to fail on its own path
// with no request sent, which the two counters at the end confirm.
TEST_F(CloudRecords, WithoutAClientNoRequestIsSent) {
  auto authenticator = std::make_shared<AnonAwsAuthenticator>("Tolvane Public");
  CloudCollectionRecords logged_out(authenticator, logger);
  auto metadata = testing::record_test_metadata("3e");
  ServiceCaller::reset_request_counts();

  // The progress put only logs its failure; it does not throw.
  ProgressPuts(logger).put(logged_out, [] { return ProgressCopy{}; });
  EXPECT_TRUE(capture->contains("error Failed to create progress tracking item: "));
  expect_throw_text(
      [&] { gen_and_save_encryption_key(logged_out, metadata->basename, prep, metadata, logger); },
      "Failed to save .tdc details to DynamoDB");
  EXPECT_EQ(update_collection_item(logged_out, *metadata).status, RecordStatus::FAILED);
  // With a UUID file present, the lookup gets past the file check and fails on the missing client
  // ("failed request"), instead of returning false as with the missing file earlier.
  ASSERT_TRUE(write_uuid_file(uuid_path(prep, metadata->basename), metadata->uuid));
  std::string uuid;
  crypto::Key key{};
  crypto::Iv iv{};
  expect_throw_text(
      [&] {
        load_existing_encryption_key(logged_out, uuid, key, iv, prep, metadata->basename, logger);
      },
      "Failed to get existing .tdc details from DynamoDB: failed request");
  EXPECT_EQ(ServiceCaller::request_count("PutItem"), 0u);
  EXPECT_EQ(ServiceCaller::request_count("GetItem"), 0u);
}

}  // namespace
}  // namespace tolvane
