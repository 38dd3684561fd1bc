/*
 * Builds Error values and supplies the texts and kinds they use. An errno value passes through
 * error_kind_from_errno for its kind and through the system's text for its message, and the number
 * itself stays available as os_code. The variants that add a context or a prefix work on a
 * finished Error and change only its message, so kind, code and payload survive.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace morva {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::Other: return "Other";
  }
  // The switch has no default, so compilers can warn about an enumerator without a case; this line
  // serves values outside the enum.
  return "Other";
}

std::string_view error_kind_description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::NotConnected: return "not connected";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::NotADirectory: return "not a directory";
    case ErrorKind::IsADirectory: return "is a directory";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::ResourceBusy: return "resource busy";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::ConnectionAborted: return "connection aborted";
    case ErrorKind::Other: return "other error";
  }
  return "other error";
}

// Many errno values share Other, EIO among them, so a caller that must tell them apart needs
// os_code. InvalidData, WriteZero and UnexpectedEof never come from here.
ErrorKind error_kind_from_errno(int e) {
  switch (e) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    // EWOULDBLOCK is the same number on Linux, where a case of its own would be a duplicate.
    case EAGAIN: return ErrorKind::WouldBlock;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    default: return ErrorKind::Other;
  }
}

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

Error Error::from_errno(int errno_value) {
  char buf[256];
  // This is the GNU form, which returns the text and may leave buf unused, so the message must be
  // built from the returned pointer.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  Error e(error_kind_from_errno(errno_value),
          std::string(text) + " (os error " + std::to_string(errno_value) + ")");
  // The constructor leaves the code empty, so only errors made here carry one.
  e.os_code_ = errno_value;
  return e;
}

// ENOENT with the context "open" gives "open: No such file or directory (os error 2)".
Error Error::from_errno(int errno_value, std::string_view context) {
  Error e = from_errno(errno_value);
  e.message_ = std::string(context) + ": " + e.message_;
  return e;
}

// Unlike the context above, the prefix is joined without a separator, so the caller includes any
// ": " it wants. The copy shares the payload with this error instead of duplicating it.
Error Error::with_prefix(std::string_view prefix) const {
  Error e = *this;
  e.message_ = std::string(prefix) + e.message_;
  return e;
}

}  // namespace morva
