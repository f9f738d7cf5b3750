// The record store of local-only mode and the key operations over it: conditional registration
// and replacement on files, file and folder modes, concurrent registration, damaged item files,
// UUID files that hold no UUID, and the order of progress puts.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/job/job_records_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/local_collection_records.hpp"

namespace tolvane {
namespace {

using testing::CapturingLogger;
using testing::ScratchDir;

// The local store, counting its lookups.
class CountingStore : public LocalCollectionRecords {
 public:
  using LocalCollectionRecords::LocalCollectionRecords;
  ItemOutcome get_collection(const std::string& uuid, const std::string& id) override {
    ++lookups;
    return LocalCollectionRecords::get_collection(uuid, id);
  }
  std::atomic<int> lookups{0};
};

class LocalRecords : public ::testing::Test {
 protected:
  ScratchDir scratch;
  CapturingLogger log;
  std::filesystem::path store_dir = scratch.path() / "share" / "collection_records";
  std::string prep = (scratch.path() / "prep").string();
  CountingStore store{store_dir, log.get()};
  std::shared_ptr<TDCMetadata> metadata = testing::record_test_metadata();

  std::filesystem::path item_file() const {
    return store.item_path(metadata->uuid, metadata->basename);
  }

  // The job's key look-up (the UUID file in prep, then the item): the text it throws, or "".
  std::string key_lookup_error() {
    std::filesystem::create_directories(prep);
    EXPECT_TRUE(write_uuid_file(uuid_path(prep, metadata->basename), metadata->uuid));
    std::string uuid;
    crypto::Key key{};
    crypto::Iv iv{};
    try {
      load_existing_encryption_key(store, uuid, key, iv, prep, metadata->basename, log.get());
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(LocalRecords, RegistrationAndReplacementKeepTheirConditions) {
  std::filesystem::create_directories(prep);
  EXPECT_EQ(update_collection_item(store, *metadata).status, RecordStatus::REFUSED);
  EXPECT_FALSE(std::filesystem::exists(item_file()));

  gen_and_save_encryption_key(store, metadata->basename, prep, metadata, log.get());
  // The log names the store the item went to, not a cloud table.
  EXPECT_TRUE(log.contains("Saved .tdc details to " + store_dir.string())) << log.text();
  EXPECT_FALSE(log.contains("DynamoDB")) << log.text();
  EXPECT_EQ(mode_of(store_dir), 0700u);
  EXPECT_EQ(mode_of(item_file()), 0600u);
  EXPECT_EQ(put_collection_item(store, *metadata).status, RecordStatus::REFUSED);
  // Nothing but the item is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store_dir), {}), 1);

  ASSERT_TRUE(update_collection_item(store, *metadata).ok());
  const ItemOutcome got = store.get_collection(metadata->uuid, metadata->basename);
  ASSERT_TRUE(got.ok()) << got.message;
  const auto fbb = metadata->to_flatbuffer();
  EXPECT_EQ(*item_text(got.item, "plain_tdc_hash"),
            crypto::blake3_hex(fbb.GetBufferPointer(), fbb.GetSize()));
  EXPECT_EQ(got.item.at("metadata").map(), metadata->to_dynamodb_item());
  EXPECT_EQ(mode_of(item_file()), 0600u);

  // The key comes back through the UUID file; the outs are filled only then.
  std::string uuid;
  crypto::Key key{};
  crypto::Iv iv{};
  EXPECT_FALSE(
      load_existing_encryption_key(store, uuid, key, iv, prep, std::string(32, 'a'), log.get()));
  EXPECT_TRUE(
      load_existing_encryption_key(store, uuid, key, iv, prep, metadata->basename, log.get()));
  EXPECT_EQ(uuid, metadata->uuid);
  EXPECT_EQ(key, metadata->encryption_key);
  EXPECT_EQ(iv, metadata->encryption_iv);
  EXPECT_FALSE(log.contains(crypto::bytes32_to_hex(metadata->encryption_key)));
  EXPECT_FALSE(log.contains(crypto::bytes16_to_hex(metadata->encryption_iv)));
}

TEST_F(LocalRecords, ConcurrentRegistrationsOfOneItemLetExactlyOneThrough) {
  for (int round = 0; round < 5; ++round) {
    metadata->uuid = generate_uuid();
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        const auto r = put_collection_item(store, *metadata);
        if (r.ok()) ++ok;
        if (r.status == RecordStatus::REFUSED) ++refused;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 7);
  }
}

TEST_F(LocalRecords, DamagedItemFileIsAClearFailure) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"uuid\": {\"S\": "},
      {"another item's names",
       "{\"uuid\":{\"S\":\"x\"},\"collection_id\":{\"S\":\"y\"},"
       "\"metadata\":{\"M\":{}}}"},
      {"no metadata", ""},  // filled below: the right names only
      {"not attribute values", "{\"uuid\": 5}"},
      // Deeper than DynamoDB nests (a conversion as deep as the input overflows the stack).
      {"nested 100,000 levels", "{\"uuid\":" +
                                    [] {
                                      std::string open, close;
                                      for (int i = 0; i < 100000; ++i) {
                                        open += "{\"L\":[";
                                        close += "]}";
                                      }
                                      return open + close;
                                    }() +
                                    "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(put_collection_item(store, *metadata).ok());
    std::string text = c.text;
    if (text.empty()) {
      text = "{\"uuid\":{\"S\":\"" + metadata->uuid + "\"},\"collection_id\":{\"S\":\"" +
             metadata->basename + "\"}}";
    }
    std::ofstream(item_file(), std::ios::trunc) << text;
    const ItemOutcome got = store.get_collection(metadata->uuid, metadata->basename);
    EXPECT_EQ(got.status, RecordStatus::FAILED);
    EXPECT_NE(got.message.find("Damaged collection record " + item_file().string()),
              std::string::npos)
        << got.message;

    EXPECT_EQ(key_lookup_error(),
              "Failed to get existing .tdc details from DynamoDB: failed request");
    std::filesystem::remove(item_file());
    metadata->uuid = generate_uuid();
  }
}

// An item file of 1 GiB (sparse: it costs no disk) is refused by its size before a byte of it is
// read, and the job's key look-up logs why.
TEST_F(LocalRecords, AnItemFileAboveTheBoundIsRefusedUnread) {
  ASSERT_TRUE(put_collection_item(store, *metadata).ok());
  std::filesystem::resize_file(item_file(), uint64_t{1} << 30);
  const ItemOutcome got = store.get_collection(metadata->uuid, metadata->basename);
  EXPECT_EQ(got.status, RecordStatus::FAILED);
  const std::string refused = "Collection record " + item_file().string() +
                              " holds 1073741824 bytes, more than the 67108864 a collection "
                              "record may hold";
  EXPECT_EQ(got.message, refused);

  EXPECT_EQ(key_lookup_error(),
            "Failed to get existing .tdc details from DynamoDB: failed request");
  EXPECT_TRUE(log.contains(refused)) << log.text();
}

// A FIFO in place of an item file or a UUID file is unreadable at once, never opened to block the
// catalogue's query or the job.
TEST_F(LocalRecords, AFifoInPlaceOfAnItemOrUuidFileIsUnreadableAtOnce) {
  std::filesystem::create_directories(store_dir);
  std::filesystem::create_directories(prep);
  const std::string uuid_file = uuid_path(prep, metadata->basename);
  ASSERT_EQ(::mkfifo(item_file().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(uuid_file.c_str(), 0600), 0);
  // Without the check each open blocks: a writer that comes late ends the wait.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& fifo : {item_file().string(), uuid_file}) {
      if (!done) std::ofstream unblock(fifo);
    }
  });
  const ItemOutcome got = store.get_collection(metadata->uuid, metadata->basename);
  EXPECT_EQ(got.status, RecordStatus::FAILED);
  EXPECT_NE(got.message.find("not a regular file"), std::string::npos) << got.message;
  const auto read = read_uuid_file(uuid_file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, StoreErrorKind::UNREADABLE);
  done = true;
  guard.join();
}

TEST_F(LocalRecords, UuidFileTextMustBeAUuidBeforeItNamesAnything) {
  std::filesystem::create_directories(prep);
  gen_and_save_encryption_key(store, metadata->basename, prep, metadata, log.get());
  const std::string path = uuid_path(prep, metadata->basename);
  std::string upper = metadata->uuid;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  for (const std::string& text :
       {std::string("../x"), metadata->uuid.substr(1), upper, std::string("")}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_uuid_file(path, text));
    std::string uuid = "unchanged";
    crypto::Key key{};
    crypto::Iv iv{};
    try {
      load_existing_encryption_key(store, uuid, key, iv, prep, metadata->basename, log.get());
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to load uuid from disk");
    }
    EXPECT_EQ(store.lookups, 0);
    EXPECT_EQ(uuid, "unchanged");
  }

  // One line end (either form) after the UUID is not part of it.
  for (const char* end : {"\r\n", "\n", "\r"}) {
    ASSERT_TRUE(write_uuid_file(path, metadata->uuid + end));
    std::string uuid;
    crypto::Key key{};
    crypto::Iv iv{};
    EXPECT_TRUE(
        load_existing_encryption_key(store, uuid, key, iv, prep, metadata->basename, log.get()));
    EXPECT_EQ(uuid, metadata->uuid);
    EXPECT_EQ(key, metadata->encryption_key);
  }

  // A UUID file that is there but cannot be read is an error, not "no collection".
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  std::string uuid;
  crypto::Key key{};
  crypto::Iv iv{};
  EXPECT_THROW(
      load_existing_encryption_key(store, uuid, key, iv, prep, metadata->basename, log.get()),
      std::runtime_error);
}

TEST_F(LocalRecords, StoredKeyOrIvOfTheWrongLengthIsABadKey) {
  std::filesystem::create_directories(prep);
  gen_and_save_encryption_key(store, metadata->basename, prep, metadata, log.get());
  const std::string good_key = crypto::bytes32_to_hex(metadata->encryption_key);
  const std::string good_iv = crypto::bytes16_to_hex(metadata->encryption_iv);
  const struct {
    std::string key, iv;
  } cases[] = {{good_key.substr(1), good_iv}, {good_key, good_iv + "0"}, {good_key, "zz"}};
  for (const auto& c : cases) {
    auto item = collection_item(*metadata);
    auto m = item.at("metadata").map();
    m["encryption_key"] = cloud::AttributeValue::S(c.key);
    m["encryption_iv"] = cloud::AttributeValue::S(c.iv);
    item["metadata"] = cloud::AttributeValue::M(m);
    ASSERT_TRUE(store.replace_collection(item).ok());
    std::string uuid;
    crypto::Key key{};
    crypto::Iv iv{};
    try {
      load_existing_encryption_key(store, uuid, key, iv, prep, metadata->basename, log.get());
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to get existing .tdc details from DynamoDB: bad key");
    }
    EXPECT_EQ(key, crypto::Key{});
  }
}

TEST_F(LocalRecords, RegistrationRefusesNamesThatAreNotAnItemsNames) {
  auto item = collection_item(*metadata);
  item["collection_id"] = cloud::AttributeValue::S("../../" + metadata->basename.substr(6));
  EXPECT_EQ(store.register_collection(item).status, RecordStatus::FAILED);
  item = collection_item(*metadata);
  item["uuid"] = cloud::AttributeValue::S("../" + metadata->uuid.substr(3));
  EXPECT_EQ(store.register_collection(item).status, RecordStatus::FAILED);
  EXPECT_FALSE(std::filesystem::exists(store_dir));  // nothing written anywhere
}

// An item whose texts are not UTF-8 cannot be encoded: the registration fails before any file is
// made, so no temporary file or descriptor is left behind.
TEST_F(LocalRecords, AnItemThatCannotBeEncodedFailsAndLeavesNothingBehind) {
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  std::filesystem::create_directories(store_dir);
  const auto before = open_descriptors();
  auto item = collection_item(*metadata);
  item["object"] = cloud::AttributeValue::S("OBJ\xff");
  const RecordOutcome registered = store.register_collection(item);
  EXPECT_EQ(registered.status, RecordStatus::FAILED);
  EXPECT_NE(registered.message.find("Failed to encode the item"), std::string::npos)
      << registered.message;
  EXPECT_EQ(store.replace_collection(item).status, RecordStatus::FAILED);
  EXPECT_TRUE(std::filesystem::is_empty(store_dir));
  EXPECT_EQ(open_descriptors(), before);
}

// Progress puts: the local store keeps none and says so once per job; puts from two threads reach
// the store in the order their copies were taken.
class OrderStore : public NoCollectionRecords {
 public:
  RecordOutcome put_progress(const cloud::AttributeMap& item) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    seen.push_back(std::stoll(item.at("duration").text()));
    return {};
  }
  std::vector<int64_t> seen;  // written one put at a time
};

TEST(ProgressPuts, ArriveInTheOrderTheirCopiesWereTakenAndFailuresAreOnlyLogged) {
  CapturingLogger log;
  ProgressPuts puts(log.get());
  OrderStore order;
  std::atomic<int64_t> next{0};
  auto take = [&] {
    ProgressCopy c;
    c.duration = next++;
    return c;
  };
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) puts.put(order, take);
  });
  for (int i = 0; i < 50; ++i) puts.put(order, take);
  other.join();
  ASSERT_EQ(order.seen.size(), 100u);
  for (size_t i = 0; i < order.seen.size(); ++i) EXPECT_EQ(order.seen[i], int64_t(i));

  ScratchDir scratch;
  LocalCollectionRecords local(scratch.path() / "records", log.get());
  ProgressCopy copy;
  copy.params.uuid = generate_uuid();
  puts.put(local, [&] { return copy; });
  puts.put(local, [&] { return copy; });
  copy.params.uuid = generate_uuid();
  puts.put(local, [&] { return copy; });
  const std::string text = log.text();
  size_t lines = 0;
  for (auto p = text.find("no progress record"); p != std::string::npos;
       p = text.find("no progress record", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "records"));

  struct Failing : NoCollectionRecords {
    RecordOutcome put_progress(const cloud::AttributeMap&) override {
      return RecordOutcome::failure(RecordStatus::FAILED, "no DynamoDB client (not logged in)");
    }
  } failing;
  EXPECT_NO_THROW(puts.put(failing, take));
  EXPECT_TRUE(log.contains(
      "error Failed to create progress tracking item: no DynamoDB client (not logged in)"));

  // A put that throws (a request body of texts that are not UTF-8, as the cloud store encodes
  // it) is logged like a failed one: the job thread's and the monitor's handlers call here.
  struct Encoding : NoCollectionRecords {
    RecordOutcome put_progress(const cloud::AttributeMap& item) override {
      (void)cloud::to_json(item).dump();
      return {};
    }
  } encoding;
  auto file = std::make_shared<OpenDataArchiveFile>();
  file->download_link = "http://h/blc00_guppi_\xff.raw";
  ProgressCopy hostile;
  hostile.params.files.insert(file);
  log.clear();
  EXPECT_NO_THROW(puts.put(encoding, [&] { return hostile; }));
  EXPECT_TRUE(log.contains("error Failed to create progress tracking item: "));
}

}  // namespace
}  // namespace tolvane
