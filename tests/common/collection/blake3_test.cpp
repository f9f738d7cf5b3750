#include <gtest/gtest.h>

#include <blake3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

std::string blake3_hex(const std::vector<uint8_t>& data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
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
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::string b3sum_of(const std::vector<uint8_t>& data) {
  const auto path =
      std::filesystem::temp_directory_path() / ("tolvane_b3_" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const std::string cmd = "b3sum --no-names '" + path.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[128];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex({'a', 'b', 'c'}),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, AgreesWithTheB3sumTool) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  for (size_t n : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 31744u, 102400u}) {
    const auto data = pattern(n);
    EXPECT_EQ(blake3_hex(data), b3sum_of(data)) << n;
  }
}
