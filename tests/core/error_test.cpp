/*
 * Checks how errors are built, described and passed up through results. One path starts from an
 * errno value and must give a kind, the code and a full message; another starts in a helper that
 * fails and travels through MORVA_TRY to the outer caller. Payloads are looked up by their C++
 * type and must outlast a change to the message.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace morva {
namespace {

struct Payload {
  int value;
};

Result<int> half(int v) {
  if (v % 2) return fail(ErrorKind::InvalidInput, "odd value " + std::to_string(v));
  return v / 2;
}

Result<int> quarter(int v) {
  // MORVA_TRY yields the value on success and otherwise returns the failure from this function, so
  // the second call runs only if the first succeeded.
  int h = MORVA_TRY(half(v));
  return MORVA_TRY(half(h));
}

TEST(Error, OsErrorsCarryKindCodeAndSystemText) {
  // EIO stands for codes without a kind of their own: they fall back to Other, and the code and
  // system text still tell them apart.
  struct Row {
    int code;
    ErrorKind kind;
  } rows[] = {{ENOENT, ErrorKind::NotFound}, {EACCES, ErrorKind::PermissionDenied},
              {EEXIST, ErrorKind::AlreadyExists}, {EPIPE, ErrorKind::BrokenPipe},
              {EBUSY, ErrorKind::ResourceBusy}, {ECONNREFUSED, ErrorKind::ConnectionRefused},
              {ECONNRESET, ErrorKind::ConnectionReset}, {ECONNABORTED, ErrorKind::ConnectionAborted},
              {EIO, ErrorKind::Other}};
  for (auto row : rows) {
    Error e = Error::from_errno(row.code, "open x");
    EXPECT_EQ(e.kind(), row.kind) << row.code;
    EXPECT_EQ(e.os_code(), row.code);
    EXPECT_EQ(e.message(), std::string("open x: ") + strerror(row.code) + " (os error " +
                               std::to_string(row.code) + ")");
  }
}

TEST(Error, ConnectionKindsHaveTheirNamesAndDescriptions) {
  struct Row {
    ErrorKind kind;
    std::string_view name, description;
  } rows[] = {{ErrorKind::ConnectionRefused, "ConnectionRefused", "connection refused"},
              {ErrorKind::ConnectionReset, "ConnectionReset", "connection reset"},
              {ErrorKind::ConnectionAborted, "ConnectionAborted", "connection aborted"}};
  for (auto row : rows) {
    EXPECT_EQ(error_kind_name(row.kind), row.name);
    EXPECT_EQ(error_kind_description(row.kind), row.description);
  }
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  // Half of 6 is 3, so the first step passes and the second fails; the message names 3 and not the
  // original 6.
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "odd value 3");
}

TEST(Error, PayloadIsTestedByTypeAndSurvivesPrefix) {
  Error e = Error::with_payload(ErrorKind::Interrupted, Payload{7}, "stopped").with_prefix("job: ");
  EXPECT_TRUE(e.has_payload<Payload>());
  // Asking for a type other than the stored one is simply answered with false.
  EXPECT_FALSE(e.has_payload<int>());
  EXPECT_EQ(e.payload<Payload>()->value, 7);
  EXPECT_EQ(e.message(), "job: stopped");
}

}  // namespace
}  // namespace morva
