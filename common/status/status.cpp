/*
 * Names status codes and builds or recognises error messages. Context is put in front, so the
 * outermost layer reads first. ErrnoError and IsStorageFull both take the system's text from
 * strerror, which lets a full disk be recognised from the message after context was added.
 */
#include "common/status/status.h"

#include <cerrno>
#include <cstring>

namespace acs {

std::string_view StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return "OK";
    case StatusCode::kInvalidArgument: return "INVALID_ARGUMENT";
    case StatusCode::kNotFound: return "NOT_FOUND";
    case StatusCode::kAlreadyExists: return "ALREADY_EXISTS";
    case StatusCode::kPermissionDenied: return "PERMISSION_DENIED";
    case StatusCode::kUnauthenticated: return "UNAUTHENTICATED";
    case StatusCode::kFailedPrecondition: return "FAILED_PRECONDITION";
    case StatusCode::kUnavailable: return "UNAVAILABLE";
    case StatusCode::kDeadlineExceeded: return "DEADLINE_EXCEEDED";
    case StatusCode::kCancelled: return "CANCELLED";
    case StatusCode::kResourceExhausted: return "RESOURCE_EXHAUSTED";
    case StatusCode::kDataLoss: return "DATA_LOSS";
    case StatusCode::kInternal: return "INTERNAL";
  }
  // Reached only by a value outside the enumeration; with no default case, compilers can warn
  // about an enumerator left out above.
  return "UNKNOWN";
}

Status Status::WithContext(std::string_view context) const {
  // An OK status takes no context, so callers may add it without checking first.
  if (ok()) return *this;
  std::string m;
  m.reserve(context.size() + 2 + message_.size());
  m.append(context).append(": ").append(message_);
  return Status(code_, std::move(m));
}

bool IsStorageFull(std::string_view message) {
  // Searches rather than compares, because layers above may have put context before the text.
  return message.find(kStorageFullMessage) != std::string_view::npos ||
         message.find(std::strerror(ENOSPC)) != std::string_view::npos;
}

Status ErrnoError(std::string_view context, int error_number) {
  // Stays for errors not picked out below, such as EIO or ENOSPC.
  StatusCode code = StatusCode::kUnavailable;
  if (error_number == ENOENT) code = StatusCode::kNotFound;
  if (error_number == EACCES || error_number == EPERM) code = StatusCode::kPermissionDenied;
  std::string m(context);
  m.append(": ").append(std::strerror(error_number));
  return Status(code, std::move(m));
}

}  // namespace acs
