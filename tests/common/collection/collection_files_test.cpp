/*
 * Tests the stored files of a collection: the index files of fixed-size records, the collection
 * (TDC) file, the encrypted checkpoint and the UUID file. Each kind is saved and loaded back, and
 * each failure is checked for its StoreErrorKind and exact message. Saves are checked to leave the
 * previous file untouched and no temporary file behind when a write fails. The helpers build
 * distinct entries and digests, write raw record files, and make metadata with a non-zero key and
 * IV so that encrypted saves and log checks have real bytes to work with. Full caps the process's
 * file size so writes fail part way.
 */
#include "tolvane/common/collection/collection_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/file_size_limit.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/common/collection/data_files.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::ScratchDir;

crypto::Digest digest_of(int seed) {
  crypto::Digest d;
  // Bytes run seed * 31 + i, truncated to a byte, so different seeds give different digests; seed
  // 1 starts 31, 32, 33.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed * 31 + i);
  return d;
}

// Ten power entries written in file order (not key order), one record each.
std::vector<TolMetadatum> ten_entries() {
  std::vector<TolMetadatum> v;
  for (int i = 0; i < 10; ++i) {
    // The first argument counts down from 9 while the others cycle (i % 3, i % 2, i / 4) or rise
    // (1000 * i, 100 + i, the digest), so no two entries share all their fields.
    v.emplace_back(9 - i, i % 3, i % 2, 0, 1000u * i, 100u + i, i / 4, digest_of(i));
  }
  return v;
}

void write_records(const std::string& path, const std::vector<TolMetadatum>& entries,
                   size_t stray_bytes = 0) {
  std::vector<uint8_t> bytes;
  for (const auto& e : entries) {
    // The records are written back to back with no header, so a file of n entries holds exactly n
    // records of 88 bytes.
    const auto r = metadatum_to_record(e);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  // Stray bytes of 0x5a leave a file whose size is not a whole number of records.
  bytes.insert(bytes.end(), stray_bytes, 0x5a);
  testing::write_bytes(path, bytes);
}

std::shared_ptr<TDCMetadata> make_metadata() {
  auto m = std::make_shared<TDCMetadata>(
      std::vector<IQFileEntry>{{"blc_guppi_x.raw", "d41d8cd98f00b204e9800998ecf8427e"}}, true,
      false, false, 0, 524288, 262144, TileSize{1024, 1024}, 5722.0458984375, 91.626);
  m->provider = Provider::LOCAL;
  m->uuid = "123e4567-e89b-12d3-a456-426614174000";
  m->description = "test collection";
  m->bounds = tolvane_plugins::PortalBounds(10, 20, 30, 40, -5, 5);
  // Key and IV are filled with non-zero byte patterns, so encryption uses real bytes and their hex
  // texts can be searched for in the log.
  for (size_t i = 0; i < m->encryption_key.size(); ++i) m->encryption_key[i] = uint8_t(i * 5 + 1);
  for (size_t i = 0; i < m->encryption_iv.size(); ++i) m->encryption_iv[i] = uint8_t(i * 3 + 7);
  return m;
}

// For the scope's life, writes of files past their first byte fail (EFBIG) as on a full disk.
using Full = testing::FileSizeLimit;

// ---- Index files ----

TEST(IndexFiles, SaveThenLoadGivesTheSameSetAndTheFileDigest) {
  ScratchDir dir("tdm");
  TolMetadatumSet set;
  for (const auto& e : ten_entries()) set.insert(std::make_shared<TolMetadatum>(e));
  const auto path = dir.file("b.tdm");
  const auto saved = saveTDM(path, set);
  ASSERT_TRUE(saved);
  const std::string digest = *saved;
  // Each record takes 88 bytes and nothing else is written, so ten entries make 880 bytes.
  EXPECT_EQ(fs::file_size(path), 88u * set.size());
  EXPECT_FALSE(fs::exists(path + kTemporarySuffix));
  // The returned digest is the BLAKE3 hex of the file as written, the same value b3sum gives when
  // it is installed.
  EXPECT_EQ(digest, crypto::blake3_file_hex(path).value());
  if (testing::have_tool("b3sum")) {
    EXPECT_EQ(digest, testing::run_command("b3sum --no-names '" + path + "'"));
  }
  // Passing the save's digest makes the load verify the file against it; a wrong digest fails, as
  // BadInputsFailAndTouchNothing shows.
  const auto back = loadTDM(path, false, 0, digest).value();
  ASSERT_EQ(back->size(), set.size());
  auto it = back->begin();
  // The loaded set iterates in the same order as the saved one, so the entries are compared
  // pairwise.
  for (const auto& e : set) EXPECT_EQ(**it++, *e);

  // IQ entries go through the same saveTDM and come back through loadIQM.
  IQMetadatumSet iq{std::make_shared<IQMetadatum>(1, 2, 0, 3, 0, 10, 0, digest_of(1))};
  const auto iq_path = dir.file("b.iqm");
  const auto iq_digest = saveTDM(iq_path, iq).value();
  EXPECT_EQ(*(*loadIQM(iq_path, false, 0, iq_digest).value()->begin()), **iq.begin());

  // An empty set writes an empty file, whose digest is BLAKE3 of no input.
  EXPECT_EQ(saveTDM(path, TolMetadatumSet{}).value(), crypto::blake3_hex("", 0));  // an empty set
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(IndexFiles, ByteLimitsAndTrailingBytes) {
  ScratchDir dir("limit");
  const auto entries = ten_entries();
  const auto path = dir.file("b.tdm");
  write_records(path, entries);
  for (auto [limit, count] : std::vector<std::pair<int64_t, size_t>>{
           {176, 2}, {100, 2}, {88, 1}, {0, 10}, {-1, 10}, {1 << 20, 10}}) {
    const auto set = loadTDM(path, false, limit).value();
    ASSERT_EQ(set->size(), count) << limit;
    // The first records of the file, not of the key order.
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(set->count(std::make_shared<TolMetadatum>(entries[i])), 1u) << limit;
    }
  }
  write_records(path, entries, 40);  // 10 records + 40 stray bytes
  // The 40 stray bytes are less than one record and are ignored by both loaders.
  EXPECT_EQ(loadTDM(path, false).value()->size(), 10u);
  EXPECT_EQ(loadFragmentedTDM(path).value()->size(), 10u);
}

TEST(IndexFiles, DuplicateKeys) {
  ScratchDir dir("dup");
  const TolMetadatum first(1, 1, 0, 0, 0, 10, 0, digest_of(1));
  // The two entries agree in their first four fields and differ after them, and the loader treats
  // them as one key.
  const TolMetadatum second(1, 1, 0, 0, 10, 20, 0, digest_of(2));
  const auto path = dir.file("b.tdm");
  write_records(path, {first, second});
  const auto refused = loadTDM(path, false);
  ASSERT_FALSE(refused) << "duplicate accepted";
  EXPECT_EQ(refused.error().kind, StoreErrorKind::INVALID);
  // The message names the later record first, then the one already kept.
  EXPECT_EQ(refused.error().message, "Duplicate metadatum in " + path + ": " + second.to_string() +
                                         " vs " + first.to_string());
  // With duplicates skipped, the first record in the file is the one kept.
  const auto skipped = loadTDM(path, true).value();
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ(**skipped->begin(), first);
  const auto fragments = loadFragmentedTDM(path).value();
  // The fragmented loaders keep every record, duplicates included, in file order.
  ASSERT_EQ(fragments->size(), 2u);
  EXPECT_EQ(**fragments->begin(), first);
  EXPECT_EQ(loadFragmentedIQM(path).value()->size(), 2u);
  const auto refused_iq = loadIQM(path, false);
  ASSERT_FALSE(refused_iq);
  EXPECT_EQ(refused_iq.error().kind, StoreErrorKind::INVALID);
  // The IQ loader's message names only the file, not the records.
  EXPECT_EQ(refused_iq.error().message, "Duplicate iq metadatum in " + path);
}

// The failure of `result`, or nothing when it succeeded.
template <class T>
std::optional<StoreError> failure_of(const StoreResult<T>& result) {
  // Reduces a result of any value type to its error, so cases with different loaders fit in one
  // table.
  if (result) return std::nullopt;
  return result.error();
}

// Each bad input gives its error and leaves the stored file exactly as it was.
TEST(IndexFiles, BadInputsFailAndTouchNothing) {
  ScratchDir dir("bad");
  const auto path = dir.file("b.tdm");
  write_records(path, ten_entries());
  const auto stored = testing::read_bytes(path);
  const auto digest = crypto::blake3_file_hex(path).value();
  // The digest comparison is case-sensitive: the same digest in upper case is refused as a
  // mismatch.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const auto missing = dir.file("missing.tdm");
  // A directory opens but fails on every read, which gives UNREADABLE instead of ABSENT.
  fs::create_directory(dir.file("dir.tdm"));  // opens, but every read fails

  struct Case {
    std::string name;
    std::function<std::optional<StoreError>()> load;
    StoreErrorKind kind;
    std::string message;
  };
  // Mismatch messages give the file's digest first, then the one expected. A missing file with a
  // digest reports a mismatch against an empty computed digest (hence two spaces) and is INVALID,
  // not ABSENT. The fragmented loader's message starts in lower case.
  const std::vector<Case> cases = {
      {"wrong digest", [&] { return failure_of(loadTDM(path, false, 0, std::string(64, '0'))); },
       StoreErrorKind::INVALID,
       "Hash mismatch for " + path + " during loadTDM. " + digest + " vs " + std::string(64, '0')},
      {"upper-case digest", [&] { return failure_of(loadIQM(path, true, 0, upper)); },
       StoreErrorKind::INVALID,
       "Hash mismatch for " + path + " during loadIQM. " + digest + " vs " + upper},
      {"fragment digest", [&] { return failure_of(loadFragmentedTDM(path, upper)); },
       StoreErrorKind::INVALID,
       "hash mismatch for " + path + " during loadFragmentedTDM. " + digest + " vs " + upper},
      {"missing with digest", [&] { return failure_of(loadTDM(missing, false, 0, digest)); },
       StoreErrorKind::INVALID, "Hash mismatch for " + missing + " during loadTDM.  vs " + digest},
      {"missing", [&] { return failure_of(loadTDM(missing, false)); }, StoreErrorKind::ABSENT,
       "Unable to open " + missing},
      {"missing fragments", [&] { return failure_of(loadFragmentedIQM(missing)); },
       StoreErrorKind::ABSENT, "Unable to open " + missing},
      {"read error", [&] { return failure_of(loadTDM(dir.file("dir.tdm"), false)); },
       StoreErrorKind::UNREADABLE, "Failed to read " + dir.file("dir.tdm")},
      {"fragment read error", [&] { return failure_of(loadFragmentedTDM(dir.file("dir.tdm"))); },
       StoreErrorKind::UNREADABLE, "Failed to read " + dir.file("dir.tdm")},
  };
  for (const auto& c : cases) {
    const auto error = c.load();
    ASSERT_TRUE(error) << c.name << ": no error";
    EXPECT_EQ(error->kind, c.kind) << c.name;
    EXPECT_EQ(error->message, c.message) << c.name;
    // No load, failing or not, may change the stored file.
    EXPECT_EQ(testing::read_bytes(path), stored) << c.name;
  }
}

TEST(IndexFiles, FailedSaveKeepsThePreviousFile) {
  ScratchDir dir("save_fail");
  const auto path = dir.file("b.tdm");
  write_records(path, ten_entries());
  const auto stored = testing::read_bytes(path);
  TolMetadatumSet set{std::make_shared<TolMetadatum>(0, 0, 0, 0, 0, 1, 0, digest_of(0))};

  // A directory at the temporary name stops the save at opening, before the real file is touched.
  fs::create_directory(path + kTemporarySuffix);  // the temporary file cannot be opened
  auto saved = saveTDM(path, set);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreErrorKind::UNWRITABLE);
  EXPECT_EQ(saved.error().message, "Unable to open " + path + kTemporarySuffix);
  EXPECT_EQ(testing::read_bytes(path), stored);
  // Removed so the next save reaches the write step.
  fs::remove(path + kTemporarySuffix);

  {
    // With the file-size limit at one byte, writing the temporary file fails with EFBIG.
    Full full(1);
    saved = saveTDM(path, set);
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreErrorKind::UNWRITABLE);
  EXPECT_EQ(saved.error().message,
            "Failed to write " + path + kTemporarySuffix + ": " + std::strerror(EFBIG));
  EXPECT_EQ(testing::read_bytes(path), stored);
  // symlink_status is used so that even a dangling link left at the temporary name would count as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + kTemporarySuffix)));
}

// ---- Collection file ----

TEST(CollectionFile, EncryptedAndClearRoundTrips) {
  ScratchDir dir("tdc");
  CapturingLogger log;
  const auto m = make_metadata();
  // The folder does not exist yet; saveTDC must create it.
  const auto sub = (dir.path() / "prep").string();  // created on save
  // The last argument chooses encryption: a file saved with false later reads back with a default
  // key.
  ASSERT_TRUE(saveTDC(sub, m, log.get(), true));
  const auto path = tdc_path(sub, m->basename);
  EXPECT_FALSE(fs::exists(path + kTemporarySuffix));
  EXPECT_TRUE(log.contains("info Writing collection details to " + path));

  // The loaded metadata carries the key and IV it was decrypted with.
  const auto c = loadTDC(path, log.get(), m->encryption_key, m->encryption_iv).value();
  EXPECT_EQ(c->uuid, m->uuid);
  EXPECT_EQ(c->metadata->basename, m->basename);
  EXPECT_EQ(c->metadata->description, m->description);
  EXPECT_EQ(c->metadata->encryption_key, m->encryption_key);
  EXPECT_EQ(c->metadata->encryption_iv, m->encryption_iv);

  // Encrypted file read as clear: the parser's report is the cause, logged as a warning too.
  const auto as_clear = loadTDC(path, log.get());
  ASSERT_FALSE(as_clear);
  EXPECT_EQ(as_clear.error().kind, StoreErrorKind::INVALID);
  log.clear();
  // log_store_error writes the cause first, at its own level, and then the message at the given
  // level.
  log_store_error(log.get(), spdlog::level::warn, as_clear.error());
  EXPECT_EQ(log.text(),
            "warning Could not verify TDCMetadata\nwarning Failed to parse TDCMetadata from " +
                path + "\n");

  ASSERT_TRUE(saveTDC(sub, m, log.get(), false));
  // A file saved in clear loads with no key and comes back with a default key.
  EXPECT_EQ(loadTDC(path, log.get()).value()->metadata->encryption_key, crypto::Key{});
  // Clear file read with a key: the cipher's report is the cause, logged at debug level.
  const auto with_key = loadTDC(path, log.get(), m->encryption_key, m->encryption_iv);
  ASSERT_FALSE(with_key);
  EXPECT_EQ(with_key.error().kind, StoreErrorKind::UNDECRYPTABLE);
  log.clear();
  log_store_error(log.get(), spdlog::level::warn, with_key.error());
  // Here the cause is logged at debug level, ahead of the warning.
  EXPECT_EQ(log.text().rfind("debug Error finalizing decryption: 0 - ", 0), 0u) << log.text();
  EXPECT_TRUE(log.contains("\nwarning Failed to parse TDCMetadata from " + path + "\n"));
  // Only one of key and IV: read as clear.
  EXPECT_TRUE(loadTDC(path, log.get(), m->encryption_key, std::nullopt));
}

TEST(CollectionFile, UnreadableFilesGiveTheirErrors) {
  ScratchDir dir("tdc_bad");
  const auto m = make_metadata();
  const auto good = [&] {
    const auto fbb = m->to_flatbuffer();
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }();
  auto bad_root = good;
  // Overwriting the first two bytes corrupts the FlatBuffers root offset, so verification fails on
  // a buffer of the right size.
  bad_root[0] = 0xff;
  bad_root[1] = 0xff;
  fs::create_directory(dir.file("directory.tdc"));
  // A sparse file one byte beyond what a stored file may hold: refused before a buffer is sized.
  testing::write_bytes(dir.file("oversized.tdc"), {});
  // Sized without writing, the file is refused on its size alone; its message gives a limit of
  // 2147483647 bytes.
  fs::resize_file(dir.file("oversized.tdc"), kMaxStoredFileBytes + 1);
  struct Case {
    std::string name;
    // The directory and oversized cases have no bytes because their paths are prepared above.
    std::optional<std::vector<uint8_t>> bytes;  // none: no file
    StoreErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, StoreErrorKind::ABSENT, "Failed to open {} for reading"},
      {"directory", std::nullopt, StoreErrorKind::UNREADABLE, "Failed to get size of {}"},
      {"empty", std::vector<uint8_t>{}, StoreErrorKind::UNREADABLE, "File {} is empty"},
      {"11 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11), StoreErrorKind::INVALID,
       "Failed to parse TDCMetadata from {}"},
      {"bad root offset", bad_root, StoreErrorKind::INVALID, "Failed to parse TDCMetadata from {}"},
      {"oversized", std::nullopt, StoreErrorKind::INVALID,
       "File {} holds 2147483648 bytes, more than the 2147483647 a stored file may hold"},
  };
  for (const auto& c : cases) {
    const auto path = dir.file(c.name + ".tdc");
    if (c.bytes) testing::write_bytes(path, *c.bytes);
    CapturingLogger log;
    const auto loaded = loadTDC(path, log.get());
    ASSERT_FALSE(loaded) << c.name;
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, path);
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name;
    EXPECT_EQ(loaded.error().message, expected) << c.name;
    // The loader returns its failures without logging warnings; logging is left to the caller.
    EXPECT_FALSE(log.contains("warn")) << c.name << ": the caller logs, not the loader";
    if (c.bytes) {
      // Whatever was on disk stays byte for byte as it was.
      EXPECT_EQ(testing::read_bytes(path), *c.bytes) << c.name;
    }
  }
}

TEST(CollectionFile, FailedSaveKeepsThePreviousFile) {
  ScratchDir dir("tdc_fail");
  CapturingLogger log;
  const auto m = make_metadata();
  ASSERT_TRUE(saveTDC(dir.str(), m, log.get(), true));
  const auto path = tdc_path(dir.str(), m->basename);
  const auto stored = testing::read_bytes(path);
  // Changed so that a save going through would make a file different from the stored one.
  m->description = "changed";
  const auto saved = [&] {
    Full full(1);
    return saveTDC(dir.str(), m, log.get(), true);
  }();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreErrorKind::UNWRITABLE);
  // Only the prefix is compared, since the rest is the system's error text.
  EXPECT_EQ(saved.error().message.rfind("Failed to write " + path + kTemporarySuffix + ": ", 0),
            0u);
  EXPECT_EQ(testing::read_bytes(path), stored);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + kTemporarySuffix)));

  // A folder that cannot be made is a failed write too, for the checkpoint as well.
  testing::write_bytes(dir.file("blocker"), {1});
  const auto beneath = dir.file("blocker") + "/prep";
  const auto no_dir = saveTDC(beneath, m, log.get(), true);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, StoreErrorKind::UNWRITABLE);
  // The filesystem call's failure comes back as an UNWRITABLE error whose message names
  // create_directories, not as an exception.
  EXPECT_NE(no_dir.error().message.find("create_directories"), std::string::npos);
  flatbuffers::FlatBufferBuilder fbb;
  // A PREPARING checkpoint with no stage table is enough here, since the failure comes before
  // anything is written.
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::PREPARING));
  const auto no_checkpoint = writeCheckpoint(beneath, *m, fbb);
  ASSERT_FALSE(no_checkpoint);
  EXPECT_EQ(no_checkpoint.error().kind, StoreErrorKind::UNWRITABLE);
}

// ---- Checkpoint file ----

flatbuffers::FlatBufferBuilder level0_checkpoint() {
  flatbuffers::FlatBufferBuilder fbb(1024);
  // Builds a LEVEL_0 checkpoint with file positions, 40 power bytes, an empty IQ list, a
  // 64-character hash and an empty IQ hash, each read back by the tests below.
  const auto reader = fb::CreateFilePosition(fbb, fbb.CreateString("/data/blc_guppi_x.raw"), 4096);
  const auto tds = fb::CreateFilePosition(fbb, fbb.CreateString("prep/b-0.tds"), 123);
  const auto tdm = fb::CreateFilePosition(fbb, fbb.CreateString("prep/b.tdm"), 880);
  const std::vector<uint8_t> rows(40, 7);
  const auto power = fb::CreateByteBlock(fbb, fbb.CreateVector(rows));
  const auto iq = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::ByteBlock>>{});
  const fb::ReaderPosition position(1, 17);
  const auto table =
      fb::CreateLevel0CheckpointTable(fbb, false, 2, 5, 8, false, 44, 1.5e6, 1000, 1, 17, 3, 8.0e9,
                                      64, power, iq, reader, &position, tds, 0, tdm, 0, 0, 0, 10,
                                      fbb.CreateString(std::string(64, 'a')), fbb.CreateString(""));
  // The table is finished inside the checkpoint root, as readCheckpoint expects.
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::LEVEL_0, table));
  return fbb;
}

TEST(CheckpointFile, WriteThenReadGivesTheBuiltFields) {
  ScratchDir dir("chk");
  CapturingLogger log;
  const auto m = make_metadata();
  const auto fbb = level0_checkpoint();
  // The checkpoint is written encrypted with the metadata's key and IV.
  ASSERT_TRUE(writeCheckpoint(dir.str(), *m, fbb));
  const auto path = checkpoint_path(dir.str(), m->basename);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + kTemporarySuffix));

  // Receives the decrypted bytes the returned root is read from, so it stays in scope while root
  // is used.
  std::vector<uint8_t> plain;
  const fb::Checkpoint* root = readCheckpoint(dir.str(), *m, plain, log.get()).value();
  // Stage 0 is LEVEL_0, and only the level0 table is present.
  EXPECT_EQ(root->stage(), 0);
  ASSERT_TRUE(root->level0());
  EXPECT_FALSE(root->merge());
  const auto* t = root->level0();
  EXPECT_EQ(t->groupIndex(), 2u);
  EXPECT_EQ(t->timeIndex(), 44);
  EXPECT_EQ(t->progress(), 1.5e6);
  EXPECT_EQ(t->readerPosition()->blockIndex(), 17u);
  EXPECT_EQ(t->readerFile()->name()->str(), "/data/blc_guppi_x.raw");
  EXPECT_EQ(t->powerRows()->data()->size(), 40u);
  EXPECT_EQ(t->iqRows()->size(), 0u);
  EXPECT_EQ(t->batchRows(), 10u);
  EXPECT_EQ(t->iqmHash()->str(), "");
  // No IQ data file position was given (0 was passed), so the field is absent.
  EXPECT_FALSE(t->iqsFile());
  // The key and IV never reach the log.
  EXPECT_FALSE(log.contains(crypto::bytes32_to_hex(m->encryption_key)));
  EXPECT_FALSE(log.contains(crypto::bytes16_to_hex(m->encryption_iv)));
}

TEST(CheckpointFile, OpensslDecryptsItToThePlainBuffer) {
  if (!testing::have_tool("openssl")) GTEST_SKIP() << "openssl not installed";
  ScratchDir dir("chk_openssl");
  const auto m = make_metadata();
  const auto fbb = level0_checkpoint();
  ASSERT_TRUE(writeCheckpoint(dir.str(), *m, fbb));
  const auto out = dir.file("plain.bin");
  int status = 0;
  // openssl decrypts the file as plain AES-256-CBC with the same key and IV in hex; stderr is
  // merged so a failure shows in the output, and status receives the exit code.
  testing::run_command("openssl enc -d -aes-256-cbc -K " +
                           crypto::bytes32_to_hex(m->encryption_key) + " -iv " +
                           crypto::bytes16_to_hex(m->encryption_iv) + " -in '" +
                           checkpoint_path(dir.str(), m->basename) + "' -out '" + out + "' 2>&1",
                       &status);
  ASSERT_EQ(status, 0);
  // The decrypted file equals the builder's bytes exactly, so no header or other framing is added
  // around the buffer.
  EXPECT_EQ(testing::read_bytes(out),
            std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()));
}

TEST(CheckpointFile, MissingAndCorruptCheckpointsAreTold) {
  ScratchDir dir("chk_bad");
  CapturingLogger log;
  const auto m = make_metadata();
  const auto path = checkpoint_path(dir.str(), m->basename);
  std::vector<uint8_t> plain;
  const auto expect_failure = [&](StoreErrorKind kind, const std::string& message) {
    const auto read = readCheckpoint(dir.str(), *m, plain, log.get());
    ASSERT_FALSE(read) << message;
    EXPECT_EQ(read.error().kind, kind) << message;
    EXPECT_EQ(read.error().message, message);
    // corrupt() holds exactly for UNREADABLE and INVALID, not for ABSENT.
    EXPECT_EQ(read.error().corrupt(),
              kind == StoreErrorKind::UNREADABLE || kind == StoreErrorKind::INVALID);
  };

  expect_failure(StoreErrorKind::ABSENT, "Checkpoint file " + path + " does not exist");
  // Reading a missing checkpoint must not create the file or anything else in the folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing created

  testing::write_bytes(path, {});
  expect_failure(StoreErrorKind::UNREADABLE, "File " + path + " is empty");

  // Properly encrypted, but not a checkpoint.
  std::vector<uint8_t> cipher;
  // Eleven zero bytes encrypt without error but do not verify as a checkpoint after decryption.
  ASSERT_TRUE(crypto::aes256cbc_encrypt(std::vector<uint8_t>(11, 0), m->encryption_key,
                                        m->encryption_iv, cipher));
  testing::write_bytes(path, cipher);
  expect_failure(StoreErrorKind::INVALID, "Failed to verify checkpoint file " + path);

  // Not decryptable with the collection's key (a length that is no multiple of the block, bad
  // padding): as unusable as a checkpoint that does not verify, with the cipher's report as a
  // debug-level cause.
  auto damaged = cipher;
  // Dropping one byte leaves a length that is not a multiple of the 16-byte block.
  damaged.pop_back();
  testing::write_bytes(path, damaged);
  expect_failure(StoreErrorKind::INVALID, "Failed to decrypt checkpoint file " + path);
  auto bad_padding = cipher;
  // Changing the last byte changes the last decrypted block, so its padding no longer checks out.
  bad_padding.back() ^= 0x5a;
  testing::write_bytes(path, bad_padding);
  expect_failure(StoreErrorKind::INVALID, "Failed to decrypt checkpoint file " + path);
  // Written again so the cause of a decryption failure can be inspected.
  testing::write_bytes(path, damaged);
  const auto read = readCheckpoint(dir.str(), *m, plain, log.get());
  EXPECT_EQ(read.error().cause_level, spdlog::level::debug);
  EXPECT_EQ(read.error().cause.rfind("Error finalizing decryption: 0 - ", 0), 0u);
  // A failed read leaves the file as it was.
  EXPECT_EQ(testing::read_bytes(path), damaged);

  // The reader logs nothing of the failures itself, and never the key or IV.
  EXPECT_FALSE(log.contains("warn") || log.contains("error")) << log.text();
  // The key's hex text must not appear anywhere in the log.
  EXPECT_FALSE(log.contains(crypto::bytes32_to_hex(m->encryption_key)));
}

TEST(CheckpointFile, FailedWriteKeepsThePreviousCheckpoint) {
  ScratchDir dir("chk_fail");
  const auto m = make_metadata();
  ASSERT_TRUE(writeCheckpoint(dir.str(), *m, level0_checkpoint()));
  const auto path = checkpoint_path(dir.str(), m->basename);
  const auto stored = testing::read_bytes(path);
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(
      CreateCheckpoint(fbb, CheckpointStage::MERGE, 0, fb::CreateMergeCheckpointTable(fbb, true)));
  const auto written = [&] {
    Full full(1);
    return writeCheckpoint(dir.str(), *m, fbb);
  }();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StoreErrorKind::UNWRITABLE);
  // The message ends with strerror(EFBIG), the error the one-byte file-size limit causes.
  EXPECT_EQ(written.error().message, "Failed to write checkpoint file " + path + kTemporarySuffix +
                                         ": " + std::strerror(EFBIG));
  EXPECT_EQ(testing::read_bytes(path), stored);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + kTemporarySuffix)));
}

// Whatever lies at the temporary name (a file left by a crash, a planted link) is replaced, never
// written through: a link there must not make a save overwrite its target.
TEST(CheckpointFile, ALinkAtTheTemporaryNameIsNotFollowed) {
  ScratchDir dir("chk_link");
  const auto m = make_metadata();
  const auto path = checkpoint_path(dir.str(), m->basename);
  const std::string target = dir.file("elsewhere");
  testing::write_bytes(target, {'k', 'e', 'e', 'p'});
  // The link is planted before the save, so a save that wrote through it would change the target's
  // bytes.
  fs::create_symlink(target, path + kTemporarySuffix);
  ASSERT_TRUE(writeCheckpoint(dir.str(), *m, level0_checkpoint()));
  EXPECT_EQ(testing::read_bytes(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // The final name must be a regular file, not the link moved into place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + kTemporarySuffix)));
  std::vector<uint8_t> plain;
  CapturingLogger log;
  EXPECT_TRUE(readCheckpoint(dir.str(), *m, plain, log.get()));
}

TEST(CheckpointFile, CreateCheckpointStoresOnlyWhatIsGiven) {
  flatbuffers::FlatBufferBuilder fbb;
  const auto fin = fb::CreateFinalizeCheckpointTable(fbb, 2);
  // Zero offsets leave the other stage tables out of the buffer.
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::FINALIZE, 0, 0, 0, fin));
  const auto* root = fb::GetCheckpoint(fbb.GetBufferPointer());
  // Stage 3 is FINALIZE.
  EXPECT_EQ(root->stage(), 3);
  EXPECT_FALSE(root->level0() || root->merge() || root->levelN());
  // The finalize step stored as 2 reads back as FinalizeStep::COMPLETE.
  EXPECT_EQ(root->finalize()->step(), static_cast<uint8_t>(FinalizeStep::COMPLETE));

  flatbuffers::FlatBufferBuilder n;
  const fb::TileKey key(1, 2, 3, 4);
  const fb::ZoomRange zoom(0, 3, 0, 2);
  n.Finish(CreateCheckpoint(n, CheckpointStage::LEVEL_N, 0, 0,
                            fb::CreateLevelNCheckpointTable(n, 0, 64, 880, &key, &zoom, 9)));
  const auto* t = fb::GetCheckpoint(n.GetBufferPointer())->levelN();
  EXPECT_EQ(t->curFileInd(), 0u);
  // fz is the fourth of the key's four fields, given as 4.
  EXPECT_EQ(t->topTile()->fz(), 4);
  EXPECT_EQ(t->zoomRange()->maxTimeZoom(), 3);
  EXPECT_EQ(t->pileSize(), 9u);
  // The built buffer must also pass the FlatBuffers verifier, as readCheckpoint requires.
  flatbuffers::Verifier v(n.GetBufferPointer(), n.GetSize());
  EXPECT_TRUE(fb::VerifyCheckpointBuffer(v));
}

// ---- UUID file ----

TEST(UuidFile, WrittenWithoutLineEndAndReadBack) {
  ScratchDir dir("uuid");
  const auto path = uuid_path(dir.str(), "b");
  const std::string id = "123e4567-e89b-12d3-a456-426614174000";
  ASSERT_TRUE(write_uuid_file(path, id));
  // 36 bytes is the UUID text alone, with no line end.
  EXPECT_EQ(fs::file_size(path), 36u);
  EXPECT_EQ(read_uuid_file(path).value(), id);
  testing::write_bytes(path, std::vector<uint8_t>(id.begin(), id.end()));
  std::ofstream(path, std::ios::app) << "\nmore";
  // Text after the first line break is ignored.
  EXPECT_EQ(read_uuid_file(path).value(), id);  // the first line only
}

// A caller must tell "no collection yet" from "a collection whose UUID cannot be read".
TEST(UuidFile, MissingIsToldApartFromUnreadable) {
  ScratchDir dir("uuid_bad");
  const auto none = dir.file("none.uuid");
  const auto missing = read_uuid_file(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreErrorKind::ABSENT);
  EXPECT_EQ(missing.error().message, "UUID file " + none + " does not exist");

  const auto directory = dir.file("dir.uuid");
  fs::create_directory(directory);  // opens, but cannot be read
  const auto unreadable = read_uuid_file(directory);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, StoreErrorKind::UNREADABLE);
  EXPECT_EQ(unreadable.error().message, "Failed to read " + directory);

  // The temporary file can be written beside the directory, but renaming it onto the directory
  // fails.
  const auto written =
      write_uuid_file(directory, "x");  // the temporary file is fine, not the rename
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StoreErrorKind::UNWRITABLE);
  EXPECT_EQ(written.error().message.rfind("Failed to rename " + directory + kTemporarySuffix, 0),
            0u);
}

}  // namespace
}  // namespace tolvane
