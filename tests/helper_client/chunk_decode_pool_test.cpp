// labels: unit
// The chunk decoders of a device stream: blocks come back in submission order
// whatever order the workers finish in, each chunk's own error stays at its
// place, and dropping the decoding or the pool with chunks outstanding
// fulfils every ticket, so no consumer waits for ever.
#include <gtest/gtest.h>

#include <random>

#include "core/sha256.hpp"
#include "helper_client/chunk_decode_pool.hpp"
#include "helper_client/stream_receiver.hpp"
#include "helper_protocol/transport_chunk.hpp"

namespace morva::ssh {
namespace {

// A chunk is 1 MiB, and chunk i starts at i * kChunk, so a chunk's index gives both its place in
// the stream and its content.
constexpr uint64_t kChunk = 1 << 20;
constexpr uint32_t kId = 7;

// The offset seeds the generator, so the same offset gives the same bytes each time. The tests
// rely on this to rebuild the expected block when a ticket is taken, rather than keeping a copy of
// each chunk.
std::vector<uint8_t> chunk_data(uint64_t offset) {
  // Compressible text with a few random words, different in every chunk.
  std::mt19937_64 rng(offset);
  std::vector<uint8_t> data(kChunk);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t("morva clone "[i % 12]);
  for (int i = 0; i < 4096; ++i) data[rng() % data.size()] = uint8_t(rng());
  return data;
}

StreamCursor cursor_at(uint64_t offset, uint64_t chunks) {
  return StreamCursor{
      offset, chunks * kChunk, kChunk, kId, 3, static_cast<uint8_t>(helper_protocol::TransportCodec::Zstd), 1};
}

// Builds the payload by hand: eight bytes of offset, one byte, the SHA-256 of the plain data, then
// the compressed data. The digest covers the data before compression, so it can be compared only
// with the decoded block.
HelperFrame chunk_frame(uint64_t offset, bool damaged = false) {
  auto data = chunk_data(offset);
  auto z = helper_protocol::transport_chunk_encode(helper_protocol::TransportCodec::Zstd, data, 3);
  EXPECT_TRUE(z);
  std::vector<uint8_t> payload;
  // Highest byte first: the offset 0x100000 becomes 00 00 00 00 00 10 00 00.
  for (int i = 0; i < 8; ++i) payload.push_back(uint8_t(offset >> (56 - 8 * i)));
  payload.push_back(1);
  auto digest = sha256(data);
  // One flipped bit in the digest leaves the compressed bytes intact, so the chunk still
  // decompresses and the error is the mismatch, not a decompression failure.
  if (damaged) digest[0] ^= 1;
  payload.insert(payload.end(), digest.begin(), digest.end());
  payload.insert(payload.end(), z->begin(), z->end());
  return HelperFrame{FrameKind::StreamChunk, kId, std::move(payload)};
}

TEST(ChunkDecodePool, BlocksComeBackInStreamOrderWithEachErrorAtItsPlace) {
  constexpr uint64_t kChunks = 24;
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    auto pool = ChunkDecodePool::start(workers);
    ASSERT_TRUE(pool) << pool.error().message();
    std::vector<std::shared_ptr<ChunkDecodeTicket>> tickets;
    for (uint64_t i = 0; i < kChunks; ++i)
      tickets.push_back((*pool)->submit(chunk_frame(i * kChunk, i == 5 || i == 17), cursor_at(i * kChunk, kChunks)));
    for (uint64_t i = 0; i < kChunks; ++i) {
      auto block = tickets[i]->take();
      // The damaged chunks lie in the middle, so the blocks after each of them show that an error
      // does not end the decoding of the rest.
      if (i == 5 || i == 17) {
        ASSERT_FALSE(block);
        EXPECT_EQ(block.error().message(), "remote block SHA-256 mismatch");
        continue;
      }
      ASSERT_TRUE(block) << i << ": " << block.error().message();
      EXPECT_EQ(block->offset, i * kChunk);
      EXPECT_EQ(*block->data, chunk_data(i * kChunk)) << i;
    }
  }
}

TEST(ChunkDecodePool, DroppedDecodingStillFulfilsEveryTicket) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "pool stopped" : "decoding discarded");
    auto pool = ChunkDecodePool::start(2);
    ASSERT_TRUE(pool);
    std::vector<std::shared_ptr<ChunkDecodeTicket>> tickets;
    for (uint64_t i = 0; i < 16; ++i)
      tickets.push_back((*pool)->submit(chunk_frame(i * kChunk), cursor_at(i * kChunk, 16)));
    // The tickets are held here as shared pointers, so they can still be taken after the pool
    // itself is gone.
    if (stop) {
      pool->reset();
    } else {
      (*pool)->discard();
    }
    // Submitted afterwards: never decoded.
    if (!stop) tickets.push_back((*pool)->submit(chunk_frame(16 * kChunk), cursor_at(16 * kChunk, 17)));
    size_t dropped = 0;
    // How many chunks were decoded before the drop depends on the scheduler. Each ticket may
    // therefore hold either its correct block or the "not decoded" error, but take() must return
    // for all of them.
    for (size_t i = 0; i < tickets.size(); ++i) {
      auto block = tickets[i]->take();
      if (block) {
        EXPECT_EQ(*block->data, chunk_data(i * kChunk));
        continue;
      }
      EXPECT_EQ(block.error().message(), "device stream chunk was not decoded");
      ++dropped;
    }
    // Only the ticket submitted after discard() is sure to be dropped. When the pool is stopped
    // instead, no minimum is asked for.
    if (!stop) {
      EXPECT_GE(dropped, 1u);
    }
  }
}

}  // namespace
}  // namespace morva::ssh
