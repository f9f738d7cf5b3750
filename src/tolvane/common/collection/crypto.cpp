/*
 * Implements lower-case hex conversion, BLAKE3 and MD5 digests of buffers and files, AES-256-CBC
 * through OpenSSL's EVP interface, and random key and IV generation. Both file digests go through
 * read_file_blocks, which opens and sizes the file, streams it through one heap block, and passes
 * each chunk to a digest-specific update lambda while reporting progress. FILE handles and OpenSSL
 * contexts are held by unique_ptr with small deleters, so early returns release them. Cipher
 * failures map to CRYPTO for encryption and UNDECRYPTABLE for decryption.
 */
#include "tolvane/common/collection/crypto.hpp"

#include <blake3.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

namespace tolvane::crypto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts digits in either case and returns -1 for anything else, which the caller treats as a
// parse failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses into a local array and assigns `out` only after every pair is valid. For N = 2, "ff01"
// gives {255, 1}, and "fg01" leaves `out` unchanged.
template <size_t N>
bool hex_to_bytes(std::string_view hex, std::array<uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  std::array<uint8_t, N> parsed{};
  for (size_t i = 0; i < N; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;  // leave `out` untouched on any non-hex character
    parsed[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  out = parsed;
  return true;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The failure to open `path`: ABSENT when nothing is there, else UNREADABLE.
StoreError open_failure(const std::string& path) {
  std::error_code ec;
  // The result is ABSENT only when exists() ran without error and found nothing. If existence
  // itself cannot be checked, the result is UNREADABLE.
  const bool absent = !std::filesystem::exists(path, ec) && !ec;
  return StoreError(absent ? StoreErrorKind::ABSENT : StoreErrorKind::UNREADABLE,
                    fmt::format("Failed to open {} for reading", path));
}

// Reads the file in 1 MiB blocks and feeds them to `update` (progress untouched when nothing is
// read).
template <typename Update>
StoreResult<void> read_file_blocks(const std::string& path, double* progress, uint64_t limit,
                                   Update update) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return open_failure(path);
  std::error_code ec;
  // The size is needed only for progress, but a failure to get it still fails the whole digest.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    return StoreError(StoreErrorKind::UNREADABLE,
                      std::filesystem::filesystem_error("file_size", path, ec).what());
  }
  struct alignas(32) Block {
    uint8_t bytes[kFileBlockBytes];
  };
  // The 1 MiB block is allocated on the heap, not on the stack.
  auto buffer = std::make_unique<Block>();
  uint64_t done = 0;
  do {
    size_t want = kFileBlockBytes;
    // A nonzero limit caps each read at the bytes still wanted. With a limit of 2.5 MiB, the reads
    // are 1 MiB, 1 MiB, then 0.5 MiB, and the loop stops when done reaches the limit.
    if (limit != 0) want = static_cast<size_t>(std::min<uint64_t>(kFileBlockBytes, limit - done));
    const size_t got = std::fread(buffer->bytes, 1, want, f.get());
    // Zero bytes means end of file or an error. A file shorter than the limit ends here, and
    // ferror below tells the two cases apart.
    if (got == 0) break;
    if (progress && size > 0) {
      *progress = static_cast<double>(std::ftell(f.get())) * 100.0 / static_cast<double>(size);
    }
    update(buffer->bytes, got);
    done += got;
  } while (limit == 0 || done < limit);
  // A digest of the part before a read error would pass for the file's.
  if (std::ferror(f.get())) {
    return StoreError(StoreErrorKind::UNREADABLE, fmt::format("Failed to read {}", path));
  }
  return {};
}

}  // namespace

// ---- Hex text ----

std::string bytes_to_hex(const uint8_t* data, size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, then low, so byte 0xA5 becomes "a5".
    s.push_back(kHexDigits[data[i] >> 4]);
    s.push_back(kHexDigits[data[i] & 15]);
  }
  return s;
}

std::string bytes16_to_hex(const Iv& bytes) { return bytes_to_hex(bytes.data(), bytes.size()); }
std::string bytes32_to_hex(const Key& bytes) { return bytes_to_hex(bytes.data(), bytes.size()); }
bool hex_to_bytes16(std::string_view hex, Iv& out) { return hex_to_bytes(hex, out); }
bool hex_to_bytes32(std::string_view hex, Key& out) { return hex_to_bytes(hex, out); }

// ---- Digests ----

void blake3_digest(const void* data, size_t n, Digest& out) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, n);
  blake3_hasher_finalize(&hasher, out.data(), out.size());
}

// std::array's != compares all 32 bytes.
bool digests_differ(const Digest& a, const Digest& b) { return a != b; }

std::string blake3_hasher_hex(const blake3_hasher& hasher) {
  blake3_hasher copy = hasher;
  Digest d;
  blake3_hasher_finalize(&copy, d.data(), d.size());
  return bytes_to_hex(d.data(), d.size());
}

std::string blake3_hex(const void* data, size_t n) {
  Digest d;
  blake3_digest(data, n, d);
  return bytes_to_hex(d.data(), d.size());
}

StoreResult<std::string> blake3_file_hex(const std::string& path, double* progress,
                                         uint64_t limit) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const auto read = read_file_blocks(path, progress, limit, [&](const uint8_t* p, size_t n) {
    blake3_hasher_update(&hasher, p, n);
  });
  // On a read failure the partial hash is discarded and only the error is returned.
  if (!read) return read.error();
  Digest d;
  blake3_hasher_finalize(&hasher, d.data(), d.size());
  return bytes_to_hex(d.data(), d.size());
}

StoreResult<std::string> md5_file_hex(const std::string& path, double* progress, uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A null context or a failed init is reported as CRYPTO, together with OpenSSL's queued error
  // text.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return StoreError(StoreErrorKind::CRYPTO,
                      fmt::format("Error initializing MD5: {}", openssl_error_text()));
  }
  const auto read = read_file_blocks(path, progress, limit, [&](const uint8_t* p, size_t n) {
    EVP_DigestUpdate(ctx.get(), p, n);
  });
  if (!read) return read.error();
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), d, &len);
  // progress is set to 100 only on success. read_file_blocks leaves it untouched for an empty
  // file, and blake3_file_hex does not set it at the end.
  if (progress) *progress = 100.0;
  return bytes_to_hex(d, len);
}

// The archive's lists have carried upper-case digests; a digest is the same number in either case.
// Anything that is not 32 hex digits on both sides (an MD5 never taken, say) never matches.
bool md5_matches(const std::string& computed, const std::string& listed) {
  const auto is_md5_text = [](const std::string& s) {
    // isxdigit accepts both cases, and the loop below compares the strings case-folded. "ABC…"
    // therefore matches "abc…", while a 31-character or empty text matches nothing.
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  };
  if (!is_md5_text(computed) || !is_md5_text(listed)) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (std::tolower(static_cast<unsigned char>(computed[i])) !=
        std::tolower(static_cast<unsigned char>(listed[i]))) {
      return false;
    }
  }
  return true;
}

std::array<uint8_t, 16> md5_digest(const void* data, size_t n) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  // An MD5 digest is 16 bytes, so it fills `out` exactly.
  EVP_Digest(data, n, out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::string md5_hex(std::string_view text) {
  const auto d = md5_digest(text.data(), text.size());
  return bytes_to_hex(d.data(), d.size());
}

// ---- AES-256-CBC ----

StoreResult<void> aes256cbc_encrypt(const std::vector<uint8_t>& plain, const Key& key, const Iv& iv,
                                    std::vector<uint8_t>& out) {
  return aes256cbc_encrypt(plain.data(), plain.size(), key, iv, out);
}

StoreResult<void> aes256cbc_encrypt(const uint8_t* plain, size_t n, const Key& key, const Iv& iv,
                                    std::vector<uint8_t>& out) {
  const auto failed = [](std::string message) {
    return StoreError(StoreErrorKind::CRYPTO, std::move(message));
  };
  // EVP_EncryptUpdate takes the length as an int, hence this cap.
  if (n > kMaxCipherInput) {
    return failed(fmt::format("Error initializing encryption: input of {} bytes is too large", n));
  }
  // The buffer has room for one extra padding block. For example, 20 bytes become 32 and 32 bytes
  // become 48, both within n + 16.
  out.resize(n + 16);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed("Error creating encryption context");
  int rc = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  if (rc != 1) return failed(fmt::format("Error initializing encryption: {}", rc));
  int update_len = 0;
  rc = EVP_EncryptUpdate(ctx.get(), out.data(), &update_len, plain, static_cast<int>(n));
  if (rc != 1) return failed(fmt::format("Error during encryption: {}", rc));
  int final_len = 0;
  rc = EVP_EncryptFinal_ex(ctx.get(), out.data() + update_len, &final_len);
  if (rc != 1) return failed(fmt::format("Error finalizing encryption: {}", rc));
  // Shrinks the buffer to the bytes actually written, which is the ciphertext length.
  out.resize(static_cast<size_t>(update_len) + static_cast<size_t>(final_len));
  return {};
}

StoreResult<void> aes256cbc_decrypt(const std::vector<uint8_t>& cipher, const Key& key,
                                    const Iv& iv, std::vector<uint8_t>& out) {
  return aes256cbc_decrypt(cipher.data(), cipher.size(), key, iv, out);
}

StoreResult<void> aes256cbc_decrypt(const uint8_t* cipher, size_t n, const Key& key, const Iv& iv,
                                    std::vector<uint8_t>& out) {
  const auto failed = [](std::string message) {
    return StoreError(StoreErrorKind::UNDECRYPTABLE, std::move(message));
  };
  if (n > kMaxCipherInput) {
    return failed(fmt::format("Error initializing decryption: input of {} bytes is too large", n));
  }
  // EVP_DecryptUpdate may write up to inl + block size - 1 bytes.
  out.resize(n + 16);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    return failed(fmt::format("Error creating encryption context: {}", openssl_error_text()));
  int rc = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  if (rc != 1) {
    return failed(fmt::format("Error initializing decryption: {}: {}", rc, openssl_error_text()));
  }
  int update_len = 0;
  // Update may hold back the last block. The final call below checks the PKCS#7 padding, strips
  // it, and writes what remains.
  rc = EVP_DecryptUpdate(ctx.get(), out.data(), &update_len, cipher, static_cast<int>(n));
  if (rc != 1) {
    return failed(fmt::format("Error during decryption: {} - {}", rc, openssl_error_text()));
  }
  int final_len = 0;
  // This is where a wrong key or damaged ciphertext usually fails, because the padding does not
  // check out.
  rc = EVP_DecryptFinal_ex(ctx.get(), out.data() + update_len, &final_len);
  if (rc != 1) {
    return failed(fmt::format("Error finalizing decryption: {} - {}", rc, openssl_error_text()));
  }
  // Example: 48 ciphertext bytes from 32 plaintext bytes end as 32 bytes in `out`.
  out.resize(static_cast<size_t>(update_len) + static_cast<size_t>(final_len));
  return {};
}

StoreResult<void> generate_key_iv(Key& key, Iv& iv) {
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return StoreError(StoreErrorKind::CRYPTO, "Error generating key");
  }
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return StoreError(StoreErrorKind::CRYPTO, "Error generating IV");
  }
  return {};
}

std::string openssl_error_text() {
  std::string text;
  char buf[256];
  // The loop runs until ERR_get_error returns 0. Messages are appended with no separator, and each
  // is cut to 255 characters by the 256-byte buffer.
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    text += buf;
  }
  return text;
}

}  // namespace tolvane::crypto
