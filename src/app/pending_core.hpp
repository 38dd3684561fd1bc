// Cancellation payloads the shell tests for, until the shared ones are on main.
#pragma once

#include "core/error.hpp"

namespace morva::app {

struct OperationCancelled {};
struct VerificationCancelled {};

inline Error operation_cancelled_error() {
  return Error::with_payload(ErrorKind::Interrupted, OperationCancelled{}, "image operation cancelled");
}
inline Error verification_cancelled_error() {
  return Error::with_payload(ErrorKind::Interrupted, VerificationCancelled{}, "SHA-256 verification cancelled");
}
inline bool is_operation_cancelled(const Error& e) { return e.has_payload<OperationCancelled>(); }
inline bool is_verification_cancelled(const Error& e) { return e.has_payload<VerificationCancelled>(); }

}  // namespace morva::app
