// labels: unit
// The read-ahead hands out exactly what a plain loop over the source reads, in
// order, with errors after the blocks read before them.
#include "imaging/restore_to_disk_decode_ahead.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/cancellation.hpp"

namespace morva::imaging {
namespace {

// Answers reads with the scripted steps in turn: a run of bytes (a running
// pattern, handed out over as many reads as the buffers take) or an error.
class ScriptedReader final : public ByteReader {
 public:
  struct Step {
    std::size_t bytes = 0;
    std::optional<Error> error;
  };
  explicit ScriptedReader(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (left_ == 0) {
      if (next_ == steps_.size()) return std::size_t{0};
      const Step& s = steps_[next_++];
      if (s.error) return std::unexpected(*s.error);
      left_ = s.bytes;
    }
    const std::size_t n = std::min(left_, out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(counter_++ * 7 + 3);
    left_ -= n;
    return n;
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::size_t left_ = 0;
  std::uint64_t counter_ = 0;
};

std::string drain(DecodeAhead& ahead, std::optional<Error>* error) {
  std::string out;
  for (;;) {
    auto block = ahead.next();
    if (!block) {
      *error = block.error();
      return out;
    }
    if (block->empty()) return out;
    out.append(block->begin(), block->end());
  }
}

TEST(DecodeAhead, SameBytesAsAPlainLoopAndErrorsInOrder) {
  using Step = ScriptedReader::Step;
  const std::vector<Step> steps = {
      {4096, {}}, {100, {}}, {0, Error::from_errno(EINTR, "try again")}, {65536, {}}, {1, {}}, {8000, {}}};
  // The reference: the same source read by hand, interrupted reads repeated.
  std::string expected;
  {
    ScriptedReader plain(steps);
    std::vector<std::uint8_t> buffer(8192);
    for (;;) {
      auto n = plain.read(buffer);
      if (!n) continue;
      if (*n == 0) break;
      expected.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  ScriptedReader source(steps);
  DecodeAhead ahead(source, 8192, "test-read-ahead");
  std::optional<Error> error;
  EXPECT_EQ(drain(ahead, &error), expected);
  EXPECT_FALSE(error);
  auto again = ahead.next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // A failure comes after the blocks read before it; a stop is not repeated.
  for (const Error& failure : {Error(ErrorKind::InvalidData, "zstd: corrupted"), operation_cancelled_error()}) {
    ScriptedReader failing({{512, {}}, {512, {}}, {0, failure}, {512, {}}});
    DecodeAhead failing_ahead(failing, 4096, "test-read-ahead");
    std::optional<Error> got;
    EXPECT_EQ(drain(failing_ahead, &got).size(), 1024u);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message(), failure.message());
    EXPECT_EQ(is_operation_cancelled(*got), is_operation_cancelled(failure));
  }
}

TEST(DecodeAhead, StoppingEarlyEndsTheReadingThread) {
  ScriptedReader endless(std::vector<ScriptedReader::Step>(1000, {4096, {}}));
  {
    DecodeAhead ahead(endless, 4096, "test-read-ahead");
    auto first = ahead.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 4096u);
  }  // the destructor joins the thread, which is waiting for a free buffer
  SUCCEED();
}

}  // namespace
}  // namespace morva::imaging
