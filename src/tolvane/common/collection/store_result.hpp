#pragma once
// The collection room's one error channel. Every function here that reads, writes, decrypts or
// checks stored data returns a StoreResult: its value, or a StoreError that says what kind of
// failure it was and carries the text for the log, made once where the failure is found. Nothing
// in the room logs a failure; the caller that handles it logs it once (log_store_error) or, where
// its own channel is exceptions, throws it on (or_throw). Exceptions from this room mean a broken
// precondition (a programming error, an argument the caller had to check) or an exhausted
// allocator; only the path makers of data_files.hpp, which create folders for the stages' own
// writers, throw the file system's error.
//
// ABSENT is an ordinary outcome, not a fault: a file that need not exist yet (no checkpoint before
// the first save, no UUID file before a collection is made) is simply not there. Plain values;
// any thread.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <spdlog/logger.h>

namespace tolvane {

enum class StoreErrorKind {
  ABSENT,         // no file at the path
  UNREADABLE,     // the file exists (or may) but cannot be opened, sized or read whole, or is empty
  UNDECRYPTABLE,  // the key and IV do not decrypt the bytes (damaged, or another key)
  INVALID,        // the bytes were read but are not what they must be: verification, digest,
                  // duplicate key
  UNWRITABLE,     // making the directory, opening, writing, flushing, closing or renaming failed;
                  // the previous file is untouched
  CRYPTO,         // the cipher or the random source refused to work; no file was touched
};

struct StoreError {
  StoreError(StoreErrorKind kind, std::string message, std::string cause = {},
             spdlog::level::level_enum cause_level = spdlog::level::debug)
      : kind(kind),
        message(std::move(message)),
        cause(std::move(cause)),
        cause_level(cause_level) {}

  StoreErrorKind kind;
  std::string message;  // the whole text for the log
  // A lower-level report behind `message` (the cipher's or the parser's own text), logged before
  // the message at `cause_level`; empty when there is none.
  std::string cause;
  spdlog::level::level_enum cause_level;

  // A file is there but cannot be used: resuming from it or starting over would both be guesses.
  bool corrupt() const {
    return kind == StoreErrorKind::UNREADABLE || kind == StoreErrorKind::INVALID;
  }
};

// A write that failed; the previous file is untouched.
inline StoreError unwritable(std::string message) {
  return StoreError(StoreErrorKind::UNWRITABLE, std::move(message));
}

// A value of type T, or the StoreError that prevented it.
template <class T>
class [[nodiscard]] StoreResult {
 public:
  StoreResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  StoreResult(StoreError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; asking for it after a failure is a programming error (std::logic_error).
  T& value() & {
    check();
    return std::get<0>(state_);
  }
  const T& value() const& {
    check();
    return std::get<0>(state_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }

  // The failure; asking for it after a success is a programming error (std::logic_error).
  const StoreError& error() const {
    if (ok()) throw std::logic_error("StoreResult::error() on a success");
    return std::get<1>(state_);
  }

 private:
  void check() const {
    if (!ok()) {
      throw std::logic_error("StoreResult::value() on an error: " + std::get<1>(state_).message);
    }
  }

  std::variant<T, StoreError> state_;
};

// Success with nothing to hand back, or the StoreError.
template <>
class [[nodiscard]] StoreResult<void> {
 public:
  StoreResult() = default;
  StoreResult(StoreError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const StoreError& error() const {
    if (ok()) throw std::logic_error("StoreResult::error() on a success");
    return *error_;
  }

 private:
  std::optional<StoreError> error_;
};

// ---- Where a failure is handled ----

// Logs the cause of `error` at its level, when there is one.
void log_store_cause(const std::shared_ptr<spdlog::logger>& logger, const StoreError& error);

// Logs `error` once: its cause (when there is one) at the cause's level, then the message at
// `level`.
void log_store_error(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                     const StoreError& error);

// For callers whose own channel is exceptions (the processing stages): logs the cause (when there
// is one) and throws std::runtime_error with the message.
[[noreturn]] void throw_store_error(const std::shared_ptr<spdlog::logger>& logger,
                                    const StoreError& error);

// The value of `result` (nothing for StoreResult<void>), or throw_store_error of its failure.
template <class T>
T or_throw(StoreResult<T>&& result, const std::shared_ptr<spdlog::logger>& logger) {
  if (!result) throw_store_error(logger, result.error());
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace tolvane
