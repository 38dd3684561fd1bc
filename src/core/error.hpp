// The error value every fallible operation returns, and Result<T>.
//
// An Error carries a kind, an English message naming the object and the failed
// check, an optional operating-system error code, and an optional typed payload
// (for example OperationCancelled) that callers test by type, never by text.
// Errors are values: nothing here throws.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace morva {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  NotConnected,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  ResourceBusy,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  Other,
};

// The kind's debug name ("PermissionDenied", "UnexpectedEof", ...), as error texts
// that name a kind show it.
std::string_view error_kind_name(ErrorKind kind);

// The kind's description ("permission denied", "unexpected end of file", ...),
// used as the message of an error that has only a kind.
std::string_view error_kind_description(ErrorKind kind);

// The kind an errno value stands for (ENOENT -> NotFound, EACCES -> PermissionDenied, ...).
ErrorKind error_kind_from_errno(int errno_value);

class Error {
 public:
  Error(ErrorKind kind, std::string message);

  // An operating-system error: the kind from the errno value, the message the
  // system's text followed by " (os error N)".
  static Error from_errno(int errno_value);
  // The same, with a context prefix: "<context>: <system text> (os error N)".
  static Error from_errno(int errno_value, std::string_view context);

  // An error that carries a typed payload; `display` is the payload's text.
  template <typename Payload>
  static Error with_payload(ErrorKind kind, Payload payload, std::string display) {
    Error e(kind, std::move(display));
    e.payload_ = std::make_shared<std::any>(std::move(payload));
    return e;
  }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::optional<int> os_code() const { return os_code_; }

  template <typename Payload>
  bool has_payload() const {
    return payload_ && payload_->type() == typeid(Payload);
  }
  template <typename Payload>
  const Payload* payload() const {
    return payload_ ? std::any_cast<Payload>(payload_.get()) : nullptr;
  }

  // The same error with "<prefix>" in front of its message (kind, code and
  // payload kept).
  Error with_prefix(std::string_view prefix) const;

  // The display text, as shown to the user: the message.
  const std::string& to_string() const { return message_; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<int> os_code_;
  std::shared_ptr<const std::any> payload_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
inline std::unexpected<Error> fail_errno(int errno_value) {
  return std::unexpected<Error>(Error::from_errno(errno_value));
}
inline std::unexpected<Error> fail_errno(int errno_value, std::string_view context) {
  return std::unexpected<Error>(Error::from_errno(errno_value, context));
}

}  // namespace morva

// Propagates the error of a Result/Status expression, otherwise yields its value.
//   auto file = MORVA_TRY(open_file(path));
#define MORVA_TRY(expr)                                              \
  ({                                                                 \
    auto&& morva_try_result_ = (expr);                               \
    if (!morva_try_result_)                                          \
      return std::unexpected<::morva::Error>(                        \
          std::move(morva_try_result_).error());                     \
    std::move(morva_try_result_).value();                            \
  })

// Propagates the error of a Status (or any Result whose value is not needed).
#define MORVA_CHECK(expr)                                            \
  do {                                                               \
    auto&& morva_check_result_ = (expr);                             \
    if (!morva_check_result_)                                        \
      return std::unexpected<::morva::Error>(                        \
          std::move(morva_check_result_).error());                   \
  } while (0)
