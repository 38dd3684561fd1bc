// labels: root
// Reads of a remote source over the real helper on a local channel: the
// table of reads (empty buffers and the end without an exchange, the block
// cache, a read that starts in the cache, 4,096-byte sectors, a last partial
// sector, seeks), the stream settings and their refusals, the Auto choice
// with injected durations, and the read cancel flag.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper_client/remote_block_read.hpp"
#include "helper_client/remote_source.hpp"
#include "support/loop_device.hpp"
#include "support/remote_source_rig.hpp"
#include "support/scripted_clock.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::LocalRemoteSourceRig;
using test::RigDisk;

constexpr uint64_t kMiB = 1 << 20;

std::string file_bytes(const fs::path& path, uint64_t offset, size_t length) {
  return test::file_range(path, offset, length);
}

std::string as_text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

nlohmann::json request_json(const test::RecordedRequest& r) { return nlohmann::json::parse(r.payload); }

// The chunk size is also the block size of the plain reads: with the default of 1 MiB, the read
// table expects its first block to end at kMiB. The level 3 set here comes back in the zstd trial
// request of the Auto test.
ssh::TransferOptions options(ssh::TransferCompression compression, uint64_t chunk = kMiB) {
  ssh::TransferOptions o;
  o.compression = compression;
  o.compression_level = 3;
  o.chunk_size = chunk;
  o.checksum = true;
  return o;
}

TEST(RemoteSourceRead, TableOfReadsAndSeeks) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path image = dir / "disk.img";
  test::mixed_image_write(image, 8 * kMiB, 1);
  LocalRemoteSourceRig rig({RigDisk{image}});
  ASSERT_TRUE(rig.ok()) << rig.why();
  auto opened = rig.open(0, options(ssh::TransferCompression::Lz4));
  ASSERT_TRUE(opened) << opened.error().message();
  RemoteSourceReader reader(std::move(*opened));
  RemoteSource& s = reader.source();
  EXPECT_EQ(reader.stream_len(), 8 * kMiB);

  // A case without a seek continues from where the case before it left the position, so the order
  // of the rows matters. expect_from is compared only when bytes are expected.
  struct Case {
    const char* what;
    std::optional<std::pair<SeekOrigin, int64_t>> seek;
    size_t buffer;
    size_t expect_bytes;
    uint64_t expect_from;  // file offset of the bytes returned
    size_t expect_requests;
  };
  // The first read loads bytes 0 to 1 MiB. A read stops at the end of the cached block instead of
  // joining two blocks: at kMiB - 5 a buffer of 100 gets 5 bytes without an exchange, which leaves
  // the position at kMiB, where the next row must fetch. The row at end minus 10 likewise leaves
  // the position at the size for the row after it.
  const std::vector<Case> cases = {
      {"empty buffer", std::nullopt, 0, 0, 0, 0},
      {"first read fetches a block", std::nullopt, 10, 10, 0, 1},
      {"inside the cache", std::pair{SeekOrigin::Start, int64_t{100}}, 10, 10, 100, 0},
      {"starts in the cache, reaches past it", std::pair{SeekOrigin::Start, int64_t(kMiB - 5)}, 100, 5, kMiB - 5, 0},
      {"next block", std::nullopt, 100, 100, kMiB, 1},
      {"end minus 10", std::pair{SeekOrigin::End, int64_t{-10}}, 100, 10, 8 * kMiB - 10, 1},
      {"at the end", std::nullopt, 100, 0, 0, 0},
      {"past the end", std::pair{SeekOrigin::Current, int64_t{4096}}, 100, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig.clear_requests();
    if (c.seek) {
      ASSERT_TRUE(reader.seek(c.seek->first, c.seek->second));
    }
    std::vector<uint8_t> buffer(c.buffer);
    auto n = reader.read(buffer);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.expect_bytes);
    if (c.expect_bytes) {
      EXPECT_EQ(as_text(std::span(buffer).first(*n)), file_bytes(image, c.expect_from, *n));
    }
    EXPECT_EQ(rig.requests().size(), c.expect_requests);
  }
  // Seeks outside the range fail and keep the position.
  ASSERT_TRUE(reader.seek(SeekOrigin::Start, 4096));
  // Each of the three seeks resolves to -1: 4096 - 4097 from the position, and 8 MiB - (8 MiB + 1)
  // from the end. The reader must still stand at 4096 after the first refusal for the sum of the
  // second to hold.
  for (auto [origin, offset] : std::vector<std::pair<SeekOrigin, int64_t>>{
           {SeekOrigin::Start, -1}, {SeekOrigin::Current, -4097}, {SeekOrigin::End, -int64_t(8 * kMiB) - 1}}) {
    auto bad = reader.seek(origin, offset);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(bad.error().message(), "remote seek is outside the supported range");
    EXPECT_EQ(reader.stream_position(), 4096u);
  }
  // A position far past the end is allowed. This moves it to 4096 + 2^63 - 1, which still fits in
  // 64 unsigned bits; the same step again would need 2^64 + 4094, so the next seek has to fail.
  auto over = reader.seek_relative(std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(over);
  EXPECT_FALSE(reader.seek(SeekOrigin::Current, std::numeric_limits<int64_t>::max()));
  reader.rewind();
  EXPECT_EQ(reader.stream_position(), 0u);
  // The block of every exchange is offered once; a cached read offers none.
  EXPECT_TRUE(remote_source_take_last_block(s));
  // The block taken just above belongs to the row at end minus 10, the last one that made an
  // exchange. Taking it empties the slot, so a second take finds nothing.
  EXPECT_FALSE(remote_source_take_last_block(s));
  std::vector<uint8_t> one(1);
  // The cache still holds the tail of the disk, so a read of one byte at 0 has to fetch. The later
  // one-byte read, at position 1, falls inside the new block and leaves nothing to take.
  ASSERT_TRUE(reader.read(one));
  auto block = remote_source_take_last_block(s);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->offset, 0u);
  EXPECT_EQ(block->codec, helper_protocol::TransportCodec::Lz4);
  EXPECT_FALSE(block->frame_codec);  // 1 MiB is not an image frame
  EXPECT_FALSE(remote_source_take_last_block(s));
  ASSERT_TRUE(reader.read(one));
  EXPECT_FALSE(remote_source_take_last_block(s));
  EXPECT_GT(remote_source_wire_bytes(s), 0u);
}

TEST(RemoteSourceRead, FourKSectorsAlignTheBlockAndALastPartialSectorFails) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path image = dir / "disk.img";
  test::mixed_image_write(image, 8 * kMiB, 2);
  LocalRemoteSourceRig rig({RigDisk{image, 4096}});
  ASSERT_TRUE(rig.ok()) << rig.why();
  auto opened = rig.open(0, options(ssh::TransferCompression::None));
  ASSERT_TRUE(opened) << opened.error().message();
  RemoteSource& s = *opened;
  EXPECT_EQ(s.sector_alignment, 4096u);
  // The position is written directly here, without a seek. The read has to round it down to a
  // sector start: 5000 / 4096 is 1 whole sector, so the block begins at 4096 and the wanted bytes
  // lie 904 bytes into it.
  s.position = 5000;
  std::vector<uint8_t> buffer(100);
  auto n = remote_source_read(s, buffer);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 100u);
  EXPECT_EQ(as_text(buffer), file_bytes(image, 5000, 100));
  auto requests = rig.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(request_json(requests[0])["offset"], 4096);
  EXPECT_EQ(s.block_start, 4096u);

  // A size that is no sector multiple: the last partial sector has no block.
  s.size_bytes = 8 * kMiB - 512;
  // Rounded down, this is the sector start 8 MiB - 4096. Only 4096 - 512 = 3,584 bytes remain from
  // there to the shortened size, less than one sector, so no aligned block fits although 488 bytes
  // are left to read.
  s.position = 8 * kMiB - 1000;
  rig.clear_requests();
  auto partial = remote_source_read(s, buffer);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(partial.error().message(), "remote source geometry cannot satisfy bounded read");
  EXPECT_EQ(s.position, 8 * kMiB - 1000);
  EXPECT_TRUE(rig.requests().empty());
  remote_source_drop(s);
}

TEST(RemoteSourceRead, StreamSettingsTable) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path image = dir / "disk.img";
  test::mixed_image_write(image, 4 * kMiB, 3);
  LocalRemoteSourceRig rig({RigDisk{image, 4096}});
  ASSERT_TRUE(rig.ok()) << rig.why();
  auto opened = rig.open(0);
  ASSERT_TRUE(opened) << opened.error().message();
  RemoteSource& s = *opened;
  ASSERT_TRUE(s.capabilities.device_streaming);
  const uint64_t size = s.size_bytes;

  // One settings call, with the capabilities the source is made to hold for it. Rows are filled by
  // position, so a row with a refusal has to spell out all three flags first. Without a refusal
  // the call must succeed.
  struct Case {
    const char* what;
    std::function<Status(RemoteSource&)> apply;
    bool configurable = true, streaming = true, continuous = true;
    std::optional<std::pair<ErrorKind, std::string>> refusal;
  };
  const std::string buffers = "helper does not support adjustable remote buffers; update the helper";
  // The rows act on one source, so accepted values carry over to the checks after the loop. A
  // remote buffer of 256 is accepted even without the capability, while 128 is refused. For the
  // boundary, size + 4096 is aligned but too far, and 4,608 is inside the device but no multiple
  // of 4,096.
  const std::vector<Case> cases = {
      {"remote 256 without the capability", [](auto& x) { return remote_source_set_remote_buffer(x, 256); }, false},
      {"remote 128 without the capability", [](auto& x) { return remote_source_set_remote_buffer(x, 128); }, false,
       true, true, std::pair{ErrorKind::Unsupported, buffers}},
      {"remote 128 with it", [](auto& x) { return remote_source_set_remote_buffer(x, 128); }},
      {"remote 63", [](auto& x) { return remote_source_set_remote_buffer(x, 63); }, true, true, true,
       std::pair{ErrorKind::InvalidInput, std::string("remote buffer must be 64–512 MiB")}},
      {"remote 513", [](auto& x) { return remote_source_set_remote_buffer(x, 513); }, true, true, true,
       std::pair{ErrorKind::InvalidInput, std::string("remote buffer must be 64–512 MiB")}},
      {"receive 0", [](auto& x) { return remote_source_set_receive_buffer(x, 0); }},
      {"receive 500", [](auto& x) { return remote_source_set_receive_buffer(x, 500); }},
      {"receive 501", [](auto& x) { return remote_source_set_receive_buffer(x, 501); }, true, true, true,
       std::pair{ErrorKind::InvalidInput, std::string("receive buffer exceeds 500 MiB")}},
      {"boundary 0", [](auto& x) { return remote_source_set_copy_boundary(x, 0); }, true, true, true,
       std::pair{ErrorKind::InvalidInput, std::string("invalid stream copy boundary")}},
      {"boundary size + sector", [size](auto& x) { return remote_source_set_copy_boundary(x, size + 4096); }, true,
       true, true, std::pair{ErrorKind::InvalidInput, std::string("invalid stream copy boundary")}},
      {"boundary unaligned", [](auto& x) { return remote_source_set_copy_boundary(x, 4096 + 512); }, true, true, true,
       std::pair{ErrorKind::InvalidInput, std::string("invalid stream copy boundary")}},
      {"boundary at the size", [size](auto& x) { return remote_source_set_copy_boundary(x, size); }},
      {"streaming unsupported", [](auto& x) { return remote_source_enable_streaming(x); }, true, false, true,
       std::pair{ErrorKind::Unsupported, std::string("helper does not support device streaming")}},
      {"continuous unsupported", [](auto& x) { return remote_source_enable_continuous_streaming(x); }, true, true,
       false, std::pair{ErrorKind::Unsupported, std::string("helper does not support continuous streaming")}},
      {"streaming", [](auto& x) { return remote_source_enable_streaming(x); }},
      {"follow-on", [](auto& x) { return remote_source_enable_follow_on(x); }},
      {"continuous", [](auto& x) { return remote_source_enable_continuous_streaming(x); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The capabilities are overwritten for every row, so a flag that one row turned off does not
    // leak into the next.
    s.capabilities.configurable_stream_buffer = c.configurable;
    s.capabilities.device_streaming = c.streaming;
    s.capabilities.continuous_device_streaming = c.continuous;
    // Taken before the call, because a refused setting must leave the old value in place.
    const uint32_t remote_before = s.remote_buffer_mib;
    const auto boundary_before = s.copy_boundary;
    auto r = c.apply(s);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.refusal->first);
      EXPECT_EQ(r.error().message(), c.refusal->second);
      EXPECT_EQ(s.remote_buffer_mib, remote_before);
      EXPECT_EQ(s.copy_boundary, boundary_before);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // What remains is the last accepted value of each setting: 128 survived the refused 63 and 513,
  // and 500 survived the refused 501. The receive buffer is set in MiB but held in bytes.
  EXPECT_EQ(s.remote_buffer_mib, 128u);
  EXPECT_EQ(s.receive_buffer_bytes, 500u * kMiB);
  EXPECT_EQ(s.copy_boundary, size);
  EXPECT_TRUE(s.streaming && s.follow_on_enabled && s.continuous);
  // No setting touched the helper.
  EXPECT_TRUE(rig.requests().empty());
  remote_source_drop(s);
}

TEST(RemoteSourceRead, ReceiveSlotsAndCodecsArePureRules) {
  // slots = buffer / (read + 65,664); a thread from 4 slots, min(slots - 3, 256) items.
  EXPECT_EQ(stream_receive_slots(0, 4 * kMiB), 0u);
  EXPECT_EQ(stream_receiver_capacity(0, 4 * kMiB), 0u);
  // 16 MiB / 4,259,968 is 3.9, so 3 slots and no thread. 256 MiB gives 63 slots and 63 - 3 = 60
  // items. 500 MiB with 64 KiB reads gives 3,996 slots, which the cap brings down to 256 items.
  EXPECT_EQ(stream_receive_slots(16 * kMiB, 4 * kMiB), 3u);
  EXPECT_EQ(stream_receiver_capacity(16 * kMiB, 4 * kMiB), 0u);
  EXPECT_EQ(stream_receive_slots(256 * kMiB, 4 * kMiB), 63u);
  EXPECT_EQ(stream_receiver_capacity(256 * kMiB, 4 * kMiB), 60u);
  EXPECT_EQ(stream_receiver_capacity(500 * kMiB, 64 * 1024), 256u);
  // The codec is the compression setting less one. Only settings 2 and 3 pass the level 7 on; 1
  // and 4 get level 0. Setting 0 is Auto, which has no codec until the trials have chosen one.
  struct CodecCase {
    uint8_t compression;
    std::optional<RequestCodec> expect;
  };
  for (const auto& c : std::vector<CodecCase>{{0, std::nullopt},
                                              {1, RequestCodec{0, 0}},
                                              {2, RequestCodec{1, 7}},
                                              {3, RequestCodec{2, 7}},
                                              {4, RequestCodec{3, 0}}}) {
    auto r = request_codec_for(c.compression, 7);
    if (!c.expect) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(), "Auto must be resolved before sending a block");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->codec, c.expect->codec);
      EXPECT_EQ(r->level, c.expect->level);
    }
  }
  using std::chrono::milliseconds;
  // No compression is kept only while its time is under 1.1 times that of zstd. With zstd at 95 ms
  // the limit is 104.5 ms, so 100 stays and 105 does not.
  EXPECT_TRUE(remote_auto_keeps_none(milliseconds(100), milliseconds(95)));
  EXPECT_FALSE(remote_auto_keeps_none(milliseconds(105), milliseconds(95)));
  EXPECT_FALSE(remote_auto_keeps_none(milliseconds(110), milliseconds(100)));  // exactly 1.1 times: zstd
}

using test::ScriptedClock;

TEST(RemoteSourceRead, AutoTimesBothTrialReadsThroughTheClock) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path image = dir / "disk.img";
  test::mixed_image_write(image, 4 * kMiB, 4);
  LocalRemoteSourceRig rig({RigDisk{image}});
  ASSERT_TRUE(rig.ok()) << rig.why();
  using std::chrono::milliseconds;
  struct Case {
    milliseconds none, zstd;
    uint8_t chosen;
    helper_protocol::TransportCodec codec;
  };
  for (const auto& c :
       std::vector<Case>{{milliseconds(100), milliseconds(95), 1, helper_protocol::TransportCodec::Raw},
                         {milliseconds(105), milliseconds(95), 3, helper_protocol::TransportCodec::Zstd}}) {
    SCOPED_TRACE(c.none.count());
    // Readings: before and after the raw read, before and after the zstd read.
    ScriptedClock clock({milliseconds(0), c.none, milliseconds(1), c.zstd});
    RemoteSourceTiming timing;
    // The timing holds only a pointer to the clock, so the clock is declared before the source and
    // outlives it.
    timing.auto_clock = &clock;
    auto opened = rig.open(0, options(ssh::TransferCompression::Auto), timing);
    ASSERT_TRUE(opened) << opened.error().message();
    RemoteSource& s = *opened;
    // 255 stands for a choice not yet made: opening times nothing, and the first read that needs a
    // block runs both trials.
    EXPECT_EQ(s.resolved_compression, 255);
    std::vector<uint8_t> buffer(3000);
    s.position = 12345;
    auto n = remote_source_read(s, buffer);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(as_text(buffer), file_bytes(image, 12345, 3000));
    EXPECT_EQ(s.resolved_compression, c.chosen);
    auto requests = rig.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(request_json(requests[0])["codec"], 0);
    EXPECT_EQ(request_json(requests[1])["codec"], 2);
    EXPECT_EQ(request_json(requests[1])["level"], 3);
    // The block on offer is that of the winning trial. In the first case this is the raw one,
    // although the zstd exchange came after it.
    auto block = remote_source_take_last_block(s);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->codec, c.codec);
    // Later reads use the choice without trials.
    rig.clear_requests();
    // 2 MiB lies beyond the 1 MiB block fetched near 12345, so this read cannot be served from the
    // cache and shows which codec is sent.
    s.position = 2 * kMiB;
    ASSERT_TRUE(remote_source_read(s, buffer));
    requests = rig.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(request_json(requests[0])["codec"], c.chosen == 1 ? 0 : 2);
    remote_source_drop(s);
  }
}

TEST(RemoteSourceRead, TheReadCancelFlagEndsAReadWithKindOther) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path image = dir / "disk.img";
  test::mixed_image_write(image, 4 * kMiB, 5);
  LocalRemoteSourceRig rig({RigDisk{image}});
  ASSERT_TRUE(rig.ok()) << rig.why();
  auto opened = rig.open(0);
  ASSERT_TRUE(opened) << opened.error().message();
  RemoteSource& s = *opened;
  // Set before the read starts, so the read must notice it ahead of its first exchange: no request
  // is recorded and the position stays at 0.
  s.cancel_flag->store(true);
  std::vector<uint8_t> buffer(10);
  auto r = remote_source_read(s, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().message(), "SSH read cancelled");
  EXPECT_EQ(s.position, 0u);
  EXPECT_TRUE(rig.requests().empty());
  remote_source_drop(s);
}

}  // namespace
}  // namespace morva::ssh
