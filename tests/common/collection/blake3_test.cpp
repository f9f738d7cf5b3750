/*
 * Computes BLAKE3 digests with the C library's init, update and finalize calls and prints them as
 * lowercase hex. Checks two fixed digests, then compares against the b3sum tool over generated
 * inputs when the tool is installed.
 */
#include <gtest/gtest.h>

#include <blake3.h>

#include <string>
#include <vector>

#include "support/test_helpers.hpp"

namespace {

std::string blake3_hex(const std::vector<uint8_t>& data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  // Each byte gives two characters, high nibble first, in lowercase to match b3sum's output.
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : out) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // 251 is prime, so the byte pattern never repeats in step with the 1024-byte sizes tested below.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::string b3sum_of(const std::vector<uint8_t>& data) {
  tolvane::testing::ScratchDir dir;
  const auto path = dir.file("data");
  tolvane::testing::write_bytes(path, data);
  return tolvane::testing::run_command("b3sum --no-names '" + path + "'");
}

}  // namespace

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex({'a', 'b', 'c'}),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, AgreesWithTheB3sumTool) {
  if (!tolvane::testing::have_tool("b3sum")) GTEST_SKIP() << "b3sum not installed";
  // The sizes sit on and around multiples of BLAKE3's 1024-byte chunk, where the tree hashing
  // changes shape; 0 covers the empty input.
  for (size_t n : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 31744u, 102400u}) {
    const auto data = pattern(n);
    EXPECT_EQ(blake3_hex(data), b3sum_of(data)) << n;
  }
}
