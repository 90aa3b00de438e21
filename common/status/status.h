// Status and Result: the one error type that travels upward through every package.
//
// A Status is either OK or a code with a message. The code says what the caller should do next
// (retry, fix the input, give up); the message says what went wrong, with context added by each
// layer on the way up ("load line slice: GET ...: HTTP 503"). Messages never carry secrets.
//
// Result<T> holds a value or the Status that explains why there is none. Both are cheap to move and
// must not be ignored.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace acs {

enum class StatusCode {
  kOk = 0,
  kInvalidArgument,     // bad input: do not retry the same call
  kNotFound,            // the thing asked for does not exist
  kAlreadyExists,       // a unique key is taken
  kPermissionDenied,    // the caller may not do this
  kUnauthenticated,     // the caller is not known
  kFailedPrecondition,  // wrong state: retry only after something changes
  kUnavailable,         // a peer (broker, back end, store) is down: retry later
  kDeadlineExceeded,    // a peer did not answer in time
  kCancelled,           // the caller went away or shutdown started
  kResourceExhausted,   // a limit was reached
  kDataLoss,            // stored data is corrupted
  kInternal,            // a broken invariant or an unexpected library failure
};

std::string_view StatusCodeName(StatusCode code);

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // Returns a copy whose message is "<context>: <message>", keeping the code.
  Status WithContext(std::string_view context) const;

  // Marks a Status as deliberately ignored.
  void IgnoreError() const {}

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

inline Status InvalidArgumentError(std::string m) {
  return {StatusCode::kInvalidArgument, std::move(m)};
}
inline Status NotFoundError(std::string m) { return {StatusCode::kNotFound, std::move(m)}; }
inline Status AlreadyExistsError(std::string m) {
  return {StatusCode::kAlreadyExists, std::move(m)};
}
inline Status PermissionDeniedError(std::string m) {
  return {StatusCode::kPermissionDenied, std::move(m)};
}
inline Status UnauthenticatedError(std::string m) {
  return {StatusCode::kUnauthenticated, std::move(m)};
}
inline Status FailedPreconditionError(std::string m) {
  return {StatusCode::kFailedPrecondition, std::move(m)};
}
inline Status UnavailableError(std::string m) { return {StatusCode::kUnavailable, std::move(m)}; }
inline Status DeadlineExceededError(std::string m) {
  return {StatusCode::kDeadlineExceeded, std::move(m)};
}
inline Status CancelledError(std::string m) { return {StatusCode::kCancelled, std::move(m)}; }
inline Status ResourceExhaustedError(std::string m) {
  return {StatusCode::kResourceExhausted, std::move(m)};
}
inline Status DataLossError(std::string m) { return {StatusCode::kDataLoss, std::move(m)}; }
inline Status InternalError(std::string m) { return {StatusCode::kInternal, std::move(m)}; }

// The message of a store write refused for want of space (SQLite's SQLITE_FULL; the code stays
// kUnavailable: the same write may succeed once space is back).
inline constexpr std::string_view kStorageFullMessage = "storage full: no space left for the write";
// Whether `message` tells of a full disk: it holds kStorageFullMessage or the system's text for
// ENOSPC. HTTP answers turn such a failure into 507 (common/httpjson).
bool IsStorageFull(std::string_view message);

// A Status for a failed system call: "<context>: <strerror(errno)>"; ENOENT maps to kNotFound,
// EACCES/EPERM to kPermissionDenied, everything else to kUnavailable.
Status ErrnoError(std::string_view context, int error_number);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {  // NOLINT: implicit by design
    assert(!std::get<Status>(v_).ok() && "Result built from an OK status");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace acs

#define ACS_CONCAT_INNER_(a, b) a##b
#define ACS_CONCAT_(a, b) ACS_CONCAT_INNER_(a, b)

// Returns the Status from the enclosing function when `expr` is not OK.
#define ACS_RETURN_IF_ERROR(expr)              \
  do {                                         \
    ::acs::Status acs_status_ = (expr);        \
    if (!acs_status_.ok()) return acs_status_; \
  } while (0)

// ACS_ASSIGN_OR_RETURN(auto x, Compute()): binds the value or returns the Status.
#define ACS_ASSIGN_OR_RETURN(lhs, expr) \
  ACS_ASSIGN_OR_RETURN_IMPL_(ACS_CONCAT_(acs_result_, __LINE__), lhs, expr)
#define ACS_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.status();              \
  lhs = std::move(tmp).value()
