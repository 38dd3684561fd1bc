// labels: unit
// The read-ahead's digest thread: the running digest and its fork are those of
// the bytes handed out, whatever the ring depth, and a failing source or an
// early stop leaves the handed-out bytes as a plain loop gives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "imaging/format/byte_stream.hpp"
#include "imaging/restore_to_disk_decode_ahead.hpp"

namespace morva::imaging {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Hands out at most `piece` bytes per read and fails at `fail_at`.
class PiecewiseReader final : public ByteReader {
 public:
  PiecewiseReader(std::span<const std::uint8_t> bytes, std::size_t piece, std::size_t fail_at = ~std::size_t{0})
      : bytes_(bytes), piece_(piece), fail_at_(fail_at) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (at_ >= fail_at_) return fail(ErrorKind::Other, "source read failed at " + std::to_string(at_));
    std::size_t n = std::min({out.size(), piece_, bytes_.size() - at_});
    if (fail_at_ > at_) n = std::min(n, fail_at_ - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::size_t fail_at_;
  std::size_t at_ = 0;
};

TEST(DecodeAheadDigest, DigestAndForkAreThoseOfTheBytesHandedOut) {
  struct Case {
    std::size_t size, block, piece, buffers;
    std::uint64_t fork_at;
  };
  const std::vector<Case> cases = {
      {0, 4096, 4096, 3, 1},                           // nothing read: no fork
      {1, 4096, 4096, 3, 1},
      {10 * 4096, 4096, 4096, 3, 4096},                 // fork on a block edge
      {10 * 4096 + 7, 4096, 1000, 8, 5 * 4096 + 123},  // inside a block, short reads
      {3 << 20, 1 << 20, 65536, 4, (3 << 20) - 1},
      {3 << 20, 1 << 20, 65536, 2, ~0ull},             // never reached: no fork
      {100000, 4096, 4096, 3, 100001},                 // past the end: no fork
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " fork " + std::to_string(c.fork_at) + " buffers " +
                 std::to_string(c.buffers));
    const auto data = pattern(c.size);
    PiecewiseReader source(data, c.piece);
    Sha256 running;
    std::optional<Sha256> fork;
    std::vector<std::uint8_t> out;
    {
      DecodeAhead ahead(source, c.block, "test-read", c.buffers, DecodeAheadDigest{&running, &fork, c.fork_at});
      for (;;) {
        auto block = ahead.next();
        ASSERT_TRUE(block) << block.error().message();
        if (block->empty()) break;
        EXPECT_LE(block->size(), c.block);
        out.insert(out.end(), block->begin(), block->end());
      }
      ahead.digest_wait();
    }
    EXPECT_EQ(out, data);
    EXPECT_EQ(running.finish(), sha256(data));
    if (c.fork_at <= c.size) {
      ASSERT_TRUE(fork);
      EXPECT_EQ(fork->finish(), sha256(std::span(data).first(static_cast<std::size_t>(c.fork_at))));
    } else {
      EXPECT_FALSE(fork);
    }
  }
}

TEST(DecodeAheadDigest, FailingSourceAndEarlyStopMatchThePlainRing) {
  const auto data = pattern(20 * 4096);
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{4096}, std::size_t{7 * 4096 + 100}}) {
    SCOPED_TRACE(fail_at);
    std::vector<std::vector<std::uint8_t>> blocks[2];
    std::string errors[2];
    for (int digest = 0; digest < 2; ++digest) {
      PiecewiseReader source(data, 3000, fail_at);
      Sha256 running;
      std::optional<DecodeAhead> ahead;
      if (digest)
        ahead.emplace(source, 4096, "test-read", 5, DecodeAheadDigest{&running});
      else
        ahead.emplace(source, 4096, "test-read");
      for (;;) {
        auto block = ahead->next();
        if (!block) {
          errors[digest] = block.error().message();
          break;
        }
        ASSERT_FALSE(block->empty());
        blocks[digest].emplace_back(block->begin(), block->end());
      }
    }
    EXPECT_EQ(blocks[0], blocks[1]);
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_EQ(errors[1], "source read failed at " + std::to_string(fail_at));
  }
  // A caller that stops after a few blocks leaves the reader and the digest
  // thread mid-stream; both end with the read-ahead.
  for (std::size_t taken : {0u, 1u, 3u}) {
    PiecewiseReader source(data, 4096);
    Sha256 running;
    DecodeAhead ahead(source, 4096, "test-read", 3, DecodeAheadDigest{&running});
    for (std::size_t i = 0; i < taken; ++i) ASSERT_TRUE(ahead.next());
  }
}

}  // namespace
}  // namespace morva::imaging
