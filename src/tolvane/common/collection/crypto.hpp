#pragma once
// Digests (BLAKE3, MD5), lower-case hex text and AES-256-CBC for collection data. Free functions
// without shared state: every call has its own hash state, cipher context and buffer, so any
// thread may call them. Failures come back as StoreResult errors; nothing here logs, and no error
// text holds a key or an IV.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <blake3.h>

#include "tolvane/common/collection/store_result.hpp"

namespace tolvane::crypto {

using Key = std::array<uint8_t, 32>;
using Iv = std::array<uint8_t, 16>;
using Digest = std::array<uint8_t, 32>;

// Largest input the cipher takes: OpenSSL counts lengths in a signed 32-bit int.
inline constexpr size_t kMaxCipherInput = (size_t{1} << 31) - 1;
// Files are hashed through one buffer of this size per call.
inline constexpr size_t kFileBlockBytes = size_t{1} << 20;

// ---- Hex text ----

std::string bytes_to_hex(const uint8_t* data, size_t n);
std::string bytes16_to_hex(const Iv& bytes);
std::string bytes32_to_hex(const Key& bytes);
// Fill `out` only when `hex` has exactly 2 * N characters that are all hex digits (either case);
// otherwise `out` is left as it was. Returns whether it was filled.
bool hex_to_bytes16(std::string_view hex, Iv& out);
bool hex_to_bytes32(std::string_view hex, Key& out);

// ---- Digests ----

void blake3_digest(const void* data, size_t n, Digest& out);
bool digests_differ(const Digest& a, const Digest& b);
// Hex digest of everything `hasher` has taken in so far. Finishes a copy, so a running digest
// goes on undisturbed.
std::string blake3_hasher_hex(const blake3_hasher& hasher);
std::string blake3_hex(const void* data, size_t n);
// Hex digest of the file's first `limit` bytes (0 = whole file). `progress` (optional) receives
// the percent read. ABSENT when there is no file; UNREADABLE when it cannot be opened, sized or
// read ("Failed to open {} for reading", the file system's text, "Failed to read {}"). Callers
// that compare digests take a file without one as the empty text, which matches no digest.
StoreResult<std::string> blake3_file_hex(const std::string& path, double* progress = nullptr,
                                         uint64_t limit = 0);
StoreResult<std::string> md5_file_hex(const std::string& path, double* progress = nullptr,
                                      uint64_t limit = 0);
// Whether a computed MD5 (hex text) matches a listed one: both 32 hex digits, equal in either case.
bool md5_matches(const std::string& computed, const std::string& listed);
// MD5 of a buffer as 16 raw bytes.
std::array<uint8_t, 16> md5_digest(const void* data, size_t n);
// MD5 of the text's bytes as 32 lower-case hex digits (also for the empty text). The Explorer keys
// its backends by it.
std::string md5_hex(std::string_view text);

// ---- AES-256-CBC with PKCS#7 padding ----

// On success `out` holds the ciphertext (input length rounded up to the next multiple of 16, one
// whole block more when it already is one). A failure is CRYPTO, its message the cipher's report
// ("Error during encryption: {}", ...), which callers log at error level; inputs of 2^31 bytes or
// more are refused that way.
StoreResult<void> aes256cbc_encrypt(const std::vector<uint8_t>& plain, const Key& key, const Iv& iv,
                                    std::vector<uint8_t>& out);
StoreResult<void> aes256cbc_encrypt(const uint8_t* plain, size_t n, const Key& key, const Iv& iv,
                                    std::vector<uint8_t>& out);
// On success `out` holds the plaintext. A failure is UNDECRYPTABLE, its message the cipher's
// report ("Error finalizing decryption: {} - {}", ...), which callers log at debug level: a wrong
// key or damaged data mostly fails the padding check.
StoreResult<void> aes256cbc_decrypt(const std::vector<uint8_t>& cipher, const Key& key,
                                    const Iv& iv, std::vector<uint8_t>& out);
StoreResult<void> aes256cbc_decrypt(const uint8_t* cipher, size_t n, const Key& key, const Iv& iv,
                                    std::vector<uint8_t>& out);

// Fills key then IV from OpenSSL's random source. A failure is CRYPTO with the message "Error
// generating key" (the IV is then not attempted) or "Error generating IV".
StoreResult<void> generate_key_iv(Key& key, Iv& iv);

// All pending OpenSSL errors of the calling thread, concatenated; empties the queue.
std::string openssl_error_text();

}  // namespace tolvane::crypto
