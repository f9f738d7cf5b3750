/*
 * Tests the crypto helpers: fixed-width lower-case hex conversion of 32- and 16-byte arrays,
 * BLAKE3 and MD5 digests of buffers, files and a running hasher, and AES-256-CBC encryption with
 * generated keys. File digests take an optional progress pointer and a byte limit. They report
 * unreadable files as a StoreError kind and message rather than as a digest, and cipher failures
 * carry a kind and message in the same way. Where b3sum or md5sum is installed, the results are
 * also checked against those tools.
 */
#include "tolvane/common/collection/crypto.hpp"

#include <gtest/gtest.h>

#include "common/collection/data_model_test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Produces deterministic test bytes where the value at i is (i * 7 + 3) % 251, so byte 0 is 3,
// byte 1 is 10, and no value reaches 251.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + 3) % 251);
  return v;
}

TEST(CryptoHex, BytesToHexIsLowerCaseWithLeadingZeros) {
  crypto::Key zero{};
  // A zero key still prints all 64 digits, two per byte.
  EXPECT_EQ(crypto::bytes32_to_hex(zero), std::string(64, '0'));
  crypto::Iv iv{};
  iv[0] = 0xAB;
  iv[15] = 0x05;
  EXPECT_EQ(crypto::bytes16_to_hex(iv),
            "ab00000000000000000000000000"
            "0005");
}

TEST(CryptoHex, ParsingFillsOnlyOnExactLengthAndHexDigits) {
  crypto::Key key{};
  key.fill(0x11);
  const crypto::Key before = key;
  // Wrong lengths and non-hex characters leave the array exactly as it was.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "zz",
        std::string(62, 'a') + " 1", std::string(62, 'a') + "-1"}) {
    EXPECT_FALSE(crypto::hex_to_bytes32(bad, key)) << bad;
    EXPECT_EQ(key, before) << bad;
  }
  // Upper- and lower-case input parse to the same bytes, and printing gives the lower-case text
  // back, so the two directions round-trip.
  crypto::Key lower{}, upper{};
  const std::string hex = "00ff10ab" + std::string(56, 'c');
  std::string hex_upper = hex;
  for (auto& c : hex_upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(crypto::hex_to_bytes32(hex, lower));
  ASSERT_TRUE(crypto::hex_to_bytes32(hex_upper, upper));
  EXPECT_EQ(lower, upper);
  EXPECT_EQ(lower[1], 0xff);
  EXPECT_EQ(crypto::bytes32_to_hex(lower), hex);

  crypto::Iv iv{};
  // The 16-byte parser wants exactly 32 digits; 32 ones fill each byte with 0x11.
  EXPECT_FALSE(crypto::hex_to_bytes16(std::string(31, '1'), iv));
  EXPECT_TRUE(crypto::hex_to_bytes16(std::string(32, '1'), iv));
  EXPECT_EQ(iv[7], 0x11);
}

TEST(CryptoDigest, Blake3OfBuffersAndFilesAgreesWithB3sum) {
  EXPECT_EQ(crypto::blake3_hex("", 0),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  ScratchDir dir("crypto");
  const auto data = pattern((1 << 20) + 1);  // one full block and one byte
  const auto path = dir.file("data.bin");
  testing::write_bytes(path, data);
  // Starting at -1 shows whether the progress pointer was written at all.
  double progress = -1;
  const auto whole = crypto::blake3_file_hex(path, &progress).value();
  EXPECT_EQ(whole, crypto::blake3_hex(data.data(), data.size()));
  EXPECT_DOUBLE_EQ(progress, 100.0);
  if (testing::have_tool("b3sum")) {
    EXPECT_EQ(whole, testing::run_command("b3sum --no-names '" + path + "'"));
  }
  // Limits: beyond the file hashes all of it; 1 MiB + 1 reads one block and then one byte.
  EXPECT_EQ(crypto::blake3_file_hex(path, nullptr, 10u << 20).value(), whole);
  EXPECT_EQ(crypto::blake3_file_hex(path, nullptr, 100).value(),
            crypto::blake3_hex(data.data(), 100));
  testing::write_bytes(path, {});
  progress = -1;
  EXPECT_EQ(crypto::blake3_file_hex(path, &progress).value(), crypto::blake3_hex("", 0));
  EXPECT_EQ(progress, -1);  // nothing was read
}

// A file without a digest is an error, never a digest of nothing or of the part before a failure.
TEST(CryptoDigest, FilesThatCannotBeReadHaveNoDigest) {
  ScratchDir dir("digest_bad");
  fs::create_directory(dir.file("dir"));
  struct Case {
    std::string name;
    StoreErrorKind kind;
    std::string message;
  };
  // A missing path is ABSENT with an open-failure message; a directory is UNREADABLE, and its
  // message is that of a filesystem_error from file_size.
  const std::vector<Case> cases = {
      {"missing", StoreErrorKind::ABSENT, "Failed to open " + dir.file("missing") + " for reading"},
      {"dir", StoreErrorKind::UNREADABLE,
       fs::filesystem_error("file_size", dir.file("dir"),
                            std::make_error_code(std::errc::is_a_directory))
           .what()},
  };
  for (const auto& c : cases) {
    // The BLAKE3 and MD5 file digests must report the same kind and message for each case.
    for (const auto& digest :
         {crypto::blake3_file_hex(dir.file(c.name)), crypto::md5_file_hex(dir.file(c.name))}) {
      ASSERT_FALSE(digest) << c.name;
      EXPECT_EQ(digest.error().kind, c.kind) << c.name;
      EXPECT_EQ(digest.error().message, c.message) << c.name;
    }
  }
}

// A running digest read out part way keeps going as if it had not been read.
TEST(CryptoDigest, RunningBlake3ReadsOutWithoutDisturbingTheHasher) {
  const auto data = pattern(5000);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // Read-outs after 0, 1000 and 5000 bytes each equal the one-shot digest of that prefix, so later
  // updates continue from the full state.
  EXPECT_EQ(crypto::blake3_hasher_hex(hasher), crypto::blake3_hex("", 0));
  blake3_hasher_update(&hasher, data.data(), 1000);
  EXPECT_EQ(crypto::blake3_hasher_hex(hasher), crypto::blake3_hex(data.data(), 1000));
  blake3_hasher_update(&hasher, data.data() + 1000, 4000);
  EXPECT_EQ(crypto::blake3_hasher_hex(hasher), crypto::blake3_hex(data.data(), data.size()));
}

TEST(CryptoDigest, Md5OfFiles) {
  ScratchDir dir("md5");
  const auto path = dir.file("abc");
  testing::write_bytes(path, {'a', 'b', 'c'});
  double progress = 0;
  EXPECT_EQ(crypto::md5_file_hex(path, &progress).value(), "900150983cd24fb0d6963f7d28e17f72");
  // A complete read leaves the progress value at 100.
  EXPECT_EQ(progress, 100.0);
  EXPECT_EQ(crypto::md5_file_hex(path, nullptr, 2).value(),
            "187ef4436122d1cc2f40dc2b92f0eba0");  // "ab"
}

// The Explorer keys its backends by this digest of their names.
TEST(ViewerHelpers, Md5HexOfTextsAgreesWithMd5sum) {
  ScratchDir dir("md5_hex");
  for (const std::string text : {"", "localhost:8080", "Tolvane Öffentlich \xe2\x9c\x93"}) {
    const auto hex = crypto::md5_hex(text);
    EXPECT_EQ(hex.size(), 32u);
    if (!testing::have_tool("md5sum")) continue;
    const auto path = dir.file("text");
    testing::write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    // cut keeps the 32 hex digits and drops whatever md5sum prints after them for standard input.
    EXPECT_EQ(testing::run_command("md5sum < '" + path + "' | cut -c1-32"), hex) << text;
  }
  EXPECT_EQ(crypto::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CryptoCipher, RoundTripsAndPadsToWholeBlocks) {
  crypto::Key key;
  crypto::Iv iv;
  ASSERT_TRUE(crypto::generate_key_iv(key, iv));
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const auto plain = pattern(n);
    std::vector<uint8_t> cipher, back;
    ASSERT_TRUE(crypto::aes256cbc_encrypt(plain, key, iv, cipher));
    // Padding always adds bytes: n = 0 and 15 give 16, 16 and 17 give 32, and 1000 gives 1008.
    EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16) << n;
    ASSERT_TRUE(crypto::aes256cbc_decrypt(cipher, key, iv, back));
    EXPECT_EQ(back, plain) << n;
  }
}

TEST(CryptoCipher, WrongKeyOrDamagedDataFailsAtFinalisation) {
  crypto::Key key{}, other{};
  crypto::Iv iv{};
  other[0] = 1;
  std::vector<uint8_t> cipher, back;
  ASSERT_TRUE(crypto::aes256cbc_encrypt(pattern(100), key, iv, cipher));
  // A wrong key gives valid padding only by chance; this key is known not to.
  std::vector<uint8_t> truncated(cipher.begin(), cipher.end() - 1);
  for (const auto& decrypted : {crypto::aes256cbc_decrypt(cipher, other, iv, back),
                                crypto::aes256cbc_decrypt(truncated, key, iv, back)}) {
    ASSERT_FALSE(decrypted);
    EXPECT_EQ(decrypted.error().kind, StoreErrorKind::UNDECRYPTABLE);
    // rfind from position 0 returning 0 checks that the message starts with this prefix.
    EXPECT_EQ(decrypted.error().message.rfind("Error finalizing decryption: 0 - ", 0), 0u)
        << decrypted.error().message;
  }
}

TEST(CryptoCipher, RefusesInputsOfTwoGigabytesOrMore) {
  crypto::Key key{};
  crypto::Iv iv{};
  std::vector<uint8_t> out;
  const uint8_t byte = 0;
  // The size is refused before any byte is read.
  const auto encrypted = crypto::aes256cbc_encrypt(&byte, size_t{1} << 31, key, iv, out);
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().kind, StoreErrorKind::CRYPTO);
  EXPECT_EQ(encrypted.error().message,
            "Error initializing encryption: input of 2147483648 bytes is too large");
  const auto decrypted = crypto::aes256cbc_decrypt(&byte, size_t{1} << 31, key, iv, out);
  ASSERT_FALSE(decrypted);
  EXPECT_EQ(decrypted.error().kind, StoreErrorKind::UNDECRYPTABLE);
  EXPECT_EQ(decrypted.error().message,
            "Error initializing decryption: input of 2147483648 bytes is too large");
}

TEST(CryptoCipher, GeneratedKeysDiffer) {
  crypto::Key k1, k2;
  crypto::Iv i1, i2;
  ASSERT_TRUE(crypto::generate_key_iv(k1, i1));
  ASSERT_TRUE(crypto::generate_key_iv(k2, i2));
  // Two calls must yield different keys and different IVs.
  EXPECT_NE(k1, k2);
  EXPECT_NE(i1, i2);
}

}  // namespace
}  // namespace tolvane
