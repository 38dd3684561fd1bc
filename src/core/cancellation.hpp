// The two stop payloads and the small constructors of engine errors.
//
// A stopped operation returns an error that carries OperationCancelled (or
// VerificationCancelled for a stopped SHA-256 check). Callers that must tell a
// stop from a failure use is_operation_cancelled / is_verification_cancelled,
// which look only at the payload, never at the kind or the text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morva {

// An operation stopped because it was asked to, not because it failed.
struct OperationCancelled {
  static constexpr std::string_view display = "image operation cancelled";
  static constexpr std::string_view debug_name = "OperationCancelled";
};

// A SHA-256 verification stopped by request.
struct VerificationCancelled {
  static constexpr std::string_view display = "SHA-256 verification cancelled";
  static constexpr std::string_view debug_name = "VerificationCancelled";
};

// An error of `kind` carrying OperationCancelled ("image operation cancelled").
// The imaging engine always passes ErrorKind::Interrupted.
Error operation_cancelled_error(ErrorKind kind = ErrorKind::Interrupted);

// A stop with its own text: an error of `kind` whose message is `message`,
// carrying OperationCancelled. For layers whose stops have always had texts of
// their own ("partition preview cancelled", ...).
Error operation_cancelled_error(ErrorKind kind, std::string_view message);

// An error of kind interrupted carrying VerificationCancelled.
Error verification_cancelled_error();

bool is_operation_cancelled(const Error& error);
bool is_verification_cancelled(const Error& error);

// An interrupted call a loop should simply repeat: kind interrupted, an OS code
// (EINTR) and no stop payload.
bool is_retryable_interruption(const Error& error);

// An error of kind invalid data with its own copy of `message`.
Error invalid_data_error(std::string_view message);

}  // namespace morva
