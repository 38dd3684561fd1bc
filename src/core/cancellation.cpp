/*
 * Makes stop errors and recognises them by payload type, so a stop given another kind or text is
 * still known as one.
 */
#include "core/cancellation.hpp"

namespace morva {

Error operation_cancelled_error(ErrorKind kind) {
  return Error::with_payload(kind, OperationCancelled{}, std::string(OperationCancelled::display));
}

Error operation_cancelled_error(ErrorKind kind, std::string_view message) {
  return Error::with_payload(kind, OperationCancelled{}, std::string(message));
}

Error verification_cancelled_error() {
  return Error::with_payload(ErrorKind::Interrupted, VerificationCancelled{},
                             std::string(VerificationCancelled::display));
}

bool is_operation_cancelled(const Error& error) { return error.has_payload<OperationCancelled>(); }

bool is_verification_cancelled(const Error& error) {
  return error.has_payload<VerificationCancelled>();
}

// A requested stop is of kind Interrupted by default too, so the kind alone cannot decide: the
// payload tests keep a loop from repeating work it was told to end.
bool is_retryable_interruption(const Error& error) {
  return error.kind() == ErrorKind::Interrupted && error.os_code().has_value() && !is_operation_cancelled(error) &&
         !is_verification_cancelled(error);
}

Error invalid_data_error(std::string_view message) {
  return Error(ErrorKind::InvalidData, std::string(message));
}

}  // namespace morva
