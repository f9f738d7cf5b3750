#pragma once
// What a cloud call returns: success and its result, or the service's error name (the `__type`
// suffix, the S3 `Code`, or a name of the layer's own for transport failures), its message and the
// HTTP status; and how many attempts it took, so callers can see that a retry happened.
#include <string>
#include <utility>

namespace tolvane::cloud {

struct CallError {
  std::string name;  // e.g. "ConditionalCheckFailedException", "NoSuchKey", "TransportError"
  std::string message;
  long http_status = 0;  // 0 when no answer arrived

  bool is_conditional_check_failed() const { return name == "ConditionalCheckFailedException"; }
  bool is_transport_error() const { return name == "TransportError"; }
  std::string describe() const;  // "name: message (HTTP n)"
};

template <class T>
class Outcome {
 public:
  Outcome() = default;
  static Outcome ok(T result, int attempts = 1) {
    Outcome o;
    o.success_ = true;
    o.result_ = std::move(result);
    o.attempts_ = attempts;
    return o;
  }
  static Outcome fail(CallError error, int attempts = 1) {
    Outcome o;
    o.error_ = std::move(error);
    o.attempts_ = attempts;
    return o;
  }

  bool success() const { return success_; }
  explicit operator bool() const { return success_; }
  const T& result() const { return result_; }
  T& result() { return result_; }
  const CallError& error() const { return error_; }
  int attempts() const { return attempts_; }
  bool retried() const { return attempts_ > 1; }

 private:
  bool success_ = false;
  T result_{};
  CallError error_;
  int attempts_ = 0;
};

}  // namespace tolvane::cloud
