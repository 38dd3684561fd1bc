// labels: unit
// The exact-read and write-all loops: a system call cut short by a signal is
// repeated, anything else (a stop above all) ends the loop at once.
#include "disk/exact_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/cancellation.hpp"

namespace morva::disk {
namespace {

struct Case {
  const char* what;
  Error failure;
  bool repeated;
};

// A stop that kept being repeated would be seen a hundred times and then the
// loop would succeed; it must end the loop on its first appearance.
std::vector<Case> cases() {
  return {
      {"interrupted system call", Error::from_errno(EINTR, "read"), true},
      {"stop", operation_cancelled_error(), false},
      {"stop with its own text", operation_cancelled_error(ErrorKind::Interrupted, "cancelled"), false},
      {"verification stop", verification_cancelled_error(), false},
      {"interrupted without an OS code", Error(ErrorKind::Interrupted, "remote buffer closed"), false},
      {"other failure", Error::from_errno(EIO, "read"), false},
  };
}

constexpr int kFailures = 100;

TEST(ExactIo, ReadsRepeatOnlySystemInterruptions) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    std::vector<std::uint8_t> buffer(64);
    const Status got = read_exact_with(buffer, "short", [&](std::span<std::uint8_t> rest) -> Result<std::size_t> {
      if (++calls <= kFailures) return fail(c.failure);
      std::memset(rest.data(), 7, rest.size());
      return rest.size();
    });
    EXPECT_EQ(got.has_value(), c.repeated);
    EXPECT_EQ(calls, c.repeated ? kFailures + 1 : 1);
    if (!c.repeated) {
      EXPECT_EQ(got.error().message(), c.failure.message());
      EXPECT_EQ(is_operation_cancelled(got.error()), is_operation_cancelled(c.failure));
      EXPECT_EQ(is_verification_cancelled(got.error()), is_verification_cancelled(c.failure));
    }
  }
}

TEST(ExactIo, WritesRepeatOnlySystemInterruptions) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    std::uint64_t counted = 0;
    const std::vector<std::uint8_t> bytes(64, 3);
    const Status got = write_all_with(
        bytes,
        [&](std::span<const std::uint8_t> rest) -> Result<std::size_t> {
          if (++calls <= kFailures) return fail(c.failure);
          return rest.size();
        },
        [&](std::size_t n) -> Status {
          counted += n;
          return {};
        });
    EXPECT_EQ(got.has_value(), c.repeated);
    EXPECT_EQ(calls, c.repeated ? kFailures + 1 : 1);
    EXPECT_EQ(counted, c.repeated ? bytes.size() : 0u);
    if (!c.repeated) {
      EXPECT_EQ(got.error().message(), c.failure.message());
    }
  }
}

}  // namespace
}  // namespace morva::disk
