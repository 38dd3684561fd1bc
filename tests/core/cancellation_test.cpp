// labels: unit
#include "core/cancellation.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace morva {
namespace {

// Checks how errors that stop work are told apart from ordinary failures. Builders attach a
// payload that marks the kind of stop, the error may then be copied or given a prefix, and the
// predicates must still recognise it without looking at kind or text. Retrying is a separate
// question, decided by the operating system's EINTR code and not by ErrorKind::Interrupted.
TEST(Cancellation, PayloadsAreToldApartByTypeOnly) {
  Error op = operation_cancelled_error(ErrorKind::Interrupted);
  EXPECT_EQ(op.kind(), ErrorKind::Interrupted);
  EXPECT_EQ(op.message(), "image operation cancelled");
  EXPECT_TRUE(is_operation_cancelled(op));
  EXPECT_FALSE(is_verification_cancelled(op));

  Error ver = verification_cancelled_error();
  EXPECT_EQ(ver.kind(), ErrorKind::Interrupted);
  EXPECT_EQ(ver.message(), "SHA-256 verification cancelled");
  EXPECT_TRUE(is_verification_cancelled(ver));
  EXPECT_FALSE(is_operation_cancelled(ver));

  // Same kind and text but no payload: not a stop.
  Error lookalike(ErrorKind::Interrupted, "image operation cancelled");
  EXPECT_FALSE(is_operation_cancelled(lookalike));
  EXPECT_FALSE(is_verification_cancelled(lookalike));

  // The payload survives a prefix and copies, and does not depend on the kind.
  Error other_kind = operation_cancelled_error(ErrorKind::Other);
  EXPECT_EQ(other_kind.kind(), ErrorKind::Other);
  EXPECT_TRUE(is_operation_cancelled(other_kind.with_prefix("capture: ")));
  Error copy = ver;
  EXPECT_TRUE(is_verification_cancelled(copy));
}

TEST(Cancellation, AStopWithItsOwnTextKeepsKindAndText) {
  for (ErrorKind kind : {ErrorKind::Interrupted, ErrorKind::Other}) {
    Error e = operation_cancelled_error(kind, "partition preview cancelled");
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.message(), "partition preview cancelled");
    EXPECT_TRUE(is_operation_cancelled(e));
    // Even a stop of kind Interrupted must not count as retryable, or a loop that retries on this
    // predicate would carry on after being told to stop.
    EXPECT_FALSE(is_retryable_interruption(e));
  }
}

TEST(Cancellation, OnlyASystemInterruptionIsRetryable) {
  struct Case {
    const char* what;
    Error error;
    bool retryable;
  };
  // The second row adds a context and a prefix, so the OS code has to survive both. The fifth has
  // the Interrupted kind but no code, so it must not be retried.
  const Case cases[] = {
      {"EINTR", Error::from_errno(EINTR), true},
      {"EINTR with a context", Error::from_errno(EINTR, "disk read").with_prefix("capture: "), true},
      {"stop", operation_cancelled_error(), false},
      {"verification stop", verification_cancelled_error(), false},
      {"interrupted without an OS code", Error(ErrorKind::Interrupted, "remote buffer closed"), false},
      {"other OS error", Error::from_errno(EIO), false},
      {"other kind", Error(ErrorKind::Other, "failed"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_retryable_interruption(c.error), c.retryable);
  }
}

TEST(Cancellation, InvalidDataOwnsItsMessage) {
  std::string text = "seek index is truncated";
  Error e = invalid_data_error(text);
  // Overwriting the source after the call exposes an error that only refers to the caller's
  // string.
  text.assign("changed");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(e.message(), "seek index is truncated");
  EXPECT_FALSE(is_operation_cancelled(e));
}

}  // namespace
}  // namespace morva
