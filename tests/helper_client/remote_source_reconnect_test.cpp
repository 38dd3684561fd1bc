// labels: root e2e
// The remote source over a real SSH session with a non-root login (the open
// goes through the real sudo retry) and the TCP fault relay: whole-device
// reads, one relay cut per run at several points of a read (the bytes still
// equal the device, the recovery events are sent, one new connection per cut),
// a disk changed during the outage, a cancel during a stalled read, the copy
// boundary's bounded recoveries, and the Auto choice across a reconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/sha256.hpp"
#include "helper_client/remote_block_read.hpp"
#include "helper_client/remote_partition_preview.hpp"
#include "helper_client/remote_source.hpp"
#include "support/partitioned_images.hpp"
#include "support/scripted_clock.hpp"
#include "support/remote_source_rig.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::RigDisk;
using test::SshRemoteRig;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;

ssh::TransferOptions options(ssh::TransferCompression compression = ssh::TransferCompression::Lz4,
                                  uint64_t chunk = 4 * kMiB) {
  ssh::TransferOptions o;
  o.compression = compression;
  o.compression_level = compression == ssh::TransferCompression::Zstd ? 1 : 0;
  o.chunk_size = chunk;
  o.checksum = true;
  return o;
}

// Member order matters: image is built from images, and ssh, declared last, is destroyed first,
// while the image file still exists. ssh is optional because the file has to be written before the
// disk can be presented. The digest is taken from the file before that, as the reference for
// whole-device reads.
struct Rig {
  test::TempDir images;
  fs::path image = images / "disk.img";
  std::string expected;
  std::optional<SshRemoteRig> ssh;
  explicit Rig(uint64_t size, unsigned seed = 1) {
    test::mixed_image_write(image, size, seed);
    expected = test::sha256sum_of(image.string());
    ssh.emplace(std::vector<RigDisk>{RigDisk{image}});
  }
  // Dereferences the listed disk without a check, so REQUIRE_RIG has to pass before disk() or
  // open() is used.
  const RemoteDisk& disk() { return *ssh->disk_of(ssh->device(0)); }
  Result<RemoteSource> open(const ssh::TransferOptions& o = options()) {
    return remote_disk_open(ssh->session(), disk(), o, false, ssh->timing());
  }
};

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in; inside a
// helper it would end only the helper, and the test would go on without a session.
#define REQUIRE_RIG(rig)                            \
  MORVA_REQUIRE_ROOT();                             \
  ASSERT_TRUE((rig).ssh->ok()) << (rig).ssh->why(); \
  ASSERT_TRUE((rig).ssh->disk_of((rig).ssh->device(0))) << "the presented disk is not listed"

// Reads from the position to the end; `between` runs after every read with the
// bytes read so far.
Result<std::string> read_to_end(RemoteSource& s, size_t buffer_bytes,
                                const std::function<void(uint64_t)>& between = {}) {
  // The digest starts at the current position, so it equals the device's digest only when the
  // source stands at 0. A cut that the source recovers from does not show here. The buffer must
  // not be empty, since a read of 0 bytes is taken as the end.
  Sha256 digest;
  std::vector<uint8_t> buffer(buffer_bytes);
  uint64_t done = 0;
  for (;;) {
    auto n = MORVA_TRY(remote_source_read(s, buffer));
    if (n == 0) break;
    digest.update(std::span<const uint8_t>(buffer.data(), n));
    done += n;
    // Runs on the reading thread after the bytes are handed out, so a cut made in it falls between
    // two reads and not inside one.
    if (between) between(done);
  }
  return sha256_digest_hex(digest.finish());
}

size_t count(const std::vector<uint8_t>& kinds, uint8_t kind) { return std::count(kinds.begin(), kinds.end(), kind); }

// Fits exactly one cut with one recovery: the attempt and the success must each appear once, while
// the cause and the back-off may repeat and are checked as lower bounds.
void expect_one_recovery(test::FakeSshPage& page) {
  auto kinds = page.event_kinds();
  EXPECT_GE(count(kinds, 17), 1u);  // the cause
  EXPECT_GE(count(kinds, 13), 1u);  // the back-off
  EXPECT_EQ(count(kinds, 15), 1u);  // one reconnect attempt
  EXPECT_EQ(count(kinds, 16), 1u);  // reconnected
}

TEST(RemoteSourceSsh, ANonRootOpenGoesThroughSudoAndStreamsTheDevice) {
  Rig rig(40 * kMiB, 21);
  REQUIRE_RIG(rig);
  auto s = rig.open();
  ASSERT_TRUE(s) << s.error().message();
  auto kinds = rig.ssh->page().event_kinds();
  EXPECT_EQ(count(kinds, 5), 1u);  // the open started
  EXPECT_EQ(count(kinds, 7), 1u);  // privilege required: the sudo retry
  EXPECT_EQ(count(kinds, 6), 1u);  // opened
  EXPECT_TRUE(s->operation_lock && s->operation_lock->held());
  // By the slot rule, 64 MiB holds 15 reads of 4 MiB (67,108,864 / 4,259,968), which is enough for
  // a receiver thread.
  ASSERT_TRUE(remote_source_set_receive_buffer(*s, 64));
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  ASSERT_TRUE(remote_source_enable_follow_on(*s));
  auto digest = read_to_end(*s, 4 * kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, rig.expected);
  EXPECT_GE(remote_source_wire_bytes(*s), 13 * kMiB);
  remote_source_drop(*s);
}

TEST(RemoteSourceSshCut, BetweenSingleReads) {
  Rig rig(12 * kMiB, 22);
  REQUIRE_RIG(rig);
  auto s = rig.open(options(ssh::TransferCompression::Zstd, kMiB));
  ASSERT_TRUE(s) << s.error().message();
  (void)rig.ssh->page().event_kinds();
  const int before = rig.ssh->relay().connections();
  bool cut = false;
  auto digest = read_to_end(*s, 512 * 1024, [&](uint64_t done) {
    // With 512 KiB reads of 1 MiB blocks, 5 MiB is a block edge, so the next read needs an
    // exchange and meets the dead link. The flag is needed because the condition on done stays
    // true for the rest of the device.
    if (!cut && done >= 5 * kMiB) {
      cut = true;
      rig.ssh->relay().cut_all();
    }
  });
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, rig.expected);
  EXPECT_EQ(rig.ssh->relay().connections() - before, 1);
  expect_one_recovery(rig.ssh->page());
  remote_source_drop(*s);
}

TEST(RemoteSourceSshCut, InsideAChunkOnTheCallingThread) {
  Rig rig(24 * kMiB, 23);
  REQUIRE_RIG(rig);
  auto s = rig.open(options(ssh::TransferCompression::None));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  (void)rig.ssh->page().event_kinds();
  const int before = rig.ssh->relay().connections();
  std::vector<uint8_t> first(4 * kMiB);
  ASSERT_TRUE(remote_source_read(*s, first));
  // Slow the link so the next chunk is in flight, and cut it there.
  rig.ssh->relay().throttle(2 * kMiB);
  // The reads below block this thread, so the cut has to come from another one. The delay lets a
  // chunk start on the slowed link, and the limit is lifted before the cut so that the recovery is
  // not slowed as well.
  std::thread cutter([&] {
    std::this_thread::sleep_for(600ms);
    rig.ssh->relay().throttle(0);
    rig.ssh->relay().cut_all();
  });
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 0));
  auto digest = read_to_end(*s, 4 * kMiB);
  cutter.join();
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, rig.expected);
  EXPECT_EQ(rig.ssh->relay().connections() - before, 1);
  expect_one_recovery(rig.ssh->page());
  EXPECT_TRUE(s->streaming);  // the settings survive the rebuild
  remote_source_drop(*s);
}

TEST(RemoteSourceSshCut, AtAFollowOnWindowWithTheReceiverThread) {
  Rig rig(100 * kMiB, 24);
  REQUIRE_RIG(rig);
  auto s = rig.open();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(remote_source_set_receive_buffer(*s, 128));
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  ASSERT_TRUE(remote_source_enable_follow_on(*s));
  (void)rig.ssh->page().event_kinds();
  const int before = rig.ssh->relay().connections();
  bool cut = false;
  // At 64 MiB the first window has ended and the next one's acknowledgement waits.
  auto digest = read_to_end(*s, 4 * kMiB, [&](uint64_t done) {
    // Reads of 4 MiB reach 64 MiB exactly after the sixteenth. Should a short read step over that
    // point, no cut would happen and the connection count below would fail instead of the case
    // passing unnoticed.
    if (!cut && done == 64 * kMiB) {
      cut = true;
      EXPECT_TRUE(s->pending_follow_on);
      rig.ssh->relay().cut_all();
    }
  });
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, rig.expected);
  EXPECT_EQ(rig.ssh->relay().connections() - before, 1);
  expect_one_recovery(rig.ssh->page());
  // The payload beyond the device stays within what the cut stream had in flight.
  EXPECT_LE(remote_source_wire_bytes(*s), 100 * kMiB + 200 * kMiB);
  remote_source_drop(*s);
}

TEST(RemoteSourceSshCut, DuringTheReopenAfterAReconnect) {
  Rig rig(12 * kMiB, 29);
  REQUIRE_RIG(rig);
  auto s = rig.open(options(ssh::TransferCompression::Lz4, kMiB));
  ASSERT_TRUE(s) << s.error().message();
  std::vector<uint8_t> buffer(kMiB);
  ASSERT_TRUE(remote_source_read(*s, buffer));
  (void)rig.ssh->page().event_kinds();
  const int before = rig.ssh->relay().connections();
  // Once reconnected the link is slowed; when the reopen has started (event 5)
  // and its helper exchanges are under way, the link is cut again.
  std::atomic<bool> done{false}, second_cut{false};
  // Polls the event list instead of sleeping for a fixed time, since the second cut must land
  // between the start of the reopen and its end. Slowing the link widens that gap.
  std::thread watcher([&] {
    bool slowed = false;
    while (!done.load()) {
      auto kinds = rig.ssh->page().event_kinds();
      auto reconnected = std::find(kinds.begin(), kinds.end(), uint8_t{16});
      if (reconnected != kinds.end() && !slowed) {
        rig.ssh->relay().throttle(64 * 1024);
        slowed = true;
      }
      // The search begins at the reconnect event because the list also holds the 5 of the first
      // open, which would match at once.
      if (reconnected != kinds.end() && std::find(reconnected, kinds.end(), uint8_t{5}) != kinds.end()) {
        std::this_thread::sleep_for(50ms);
        rig.ssh->relay().throttle(0);
        rig.ssh->relay().cut_all();
        second_cut.store(true);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  rig.ssh->relay().cut_all();
  // This read starts at 1 MiB, so its digest is not compared with the device; it shows only that
  // the read gets through both cuts. The full comparison follows after the seek to 0.
  auto digest = read_to_end(*s, kMiB);
  done.store(true);
  watcher.join();
  ASSERT_TRUE(second_cut.load());
  ASSERT_TRUE(digest) << digest.error().message();
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 0));
  digest = read_to_end(*s, kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, rig.expected);
  EXPECT_EQ(rig.ssh->relay().connections() - before, 2);
  auto kinds = rig.ssh->page().event_kinds();
  EXPECT_EQ(count(kinds, 16), 2u);
  // The open found the cut inside itself, recovered and opened again: two
  // attempts started after the first open, one completed.
  EXPECT_EQ(count(kinds, 5), 3u);
  EXPECT_EQ(count(kinds, 6), 2u);
  remote_source_drop(*s);
}

TEST(RemoteSourceSsh, AContinuousStreamRestartsOnAReopenedHelper) {
  Rig rig(40 * kMiB, 30);
  REQUIRE_RIG(rig);
  auto s = rig.open();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(remote_source_set_receive_buffer(*s, 64));
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  ASSERT_TRUE(remote_source_enable_continuous_streaming(*s));
  std::vector<uint8_t> buffer(4 * kMiB);
  ASSERT_TRUE(remote_source_read(*s, buffer));
  const int before = rig.ssh->relay().connections();
  const uint64_t wire_before = remote_source_wire_bytes(*s);
  // A read off the running continuous stream ends the helper and reopens the
  // disk on the same connection; the settings and the count carry over.
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 20 * kMiB));
  auto n = remote_source_read(*s, buffer);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + long(*n)), test::file_range(rig.image, 20 * kMiB, *n));
  EXPECT_EQ(rig.ssh->relay().connections(), before);
  EXPECT_TRUE(s->continuous && s->streaming);
  EXPECT_EQ(s->receive_buffer_bytes, 64 * kMiB);
  EXPECT_GE(remote_source_wire_bytes(*s), wire_before);
  EXPECT_TRUE(s->operation_lock && s->operation_lock->held());
  // Another jump off the running stream, which has moved on past 20 MiB, so the whole-device read
  // has to begin with a restart too.
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 0));
  auto digest = read_to_end(*s, 4 * kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, rig.expected);
  remote_source_drop(*s);
}

TEST(RemoteSourceSsh, ADiskChangedDuringTheOutageIsRefused) {
  Rig rig(8 * kMiB, 25);
  REQUIRE_RIG(rig);
  auto s = rig.open(options(ssh::TransferCompression::Lz4, kMiB));
  ASSERT_TRUE(s) << s.error().message();
  std::vector<uint8_t> buffer(kMiB);
  ASSERT_TRUE(remote_source_read(*s, buffer));
  // One byte of the first MiB changes while the connection is down.
  test::file_write_at(rig.ssh->device(0), 4096, "\x5a");
  rig.ssh->relay().cut_all();
  // The first MiB is used up, so this read needs the link, finds it cut and reconnects. Byte 4096
  // lies in a part already read: the refusal rests on a comparison made during the reconnect, not
  // on the bytes asked for, and keeps data of two disk states from being joined.
  auto r = remote_source_read(*s, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "remote source identity changed during reconnect");
  EXPECT_EQ(s->position, kMiB);
  remote_source_drop(*s);
}

TEST(RemoteSourceSsh, TheCancelFlagEndsAStalledRead) {
  Rig rig(8 * kMiB, 26);
  REQUIRE_RIG(rig);
  auto s = rig.open(options(ssh::TransferCompression::Lz4, kMiB));
  ASSERT_TRUE(s) << s.error().message();
  rig.ssh->relay().stall(true);
  // The thread keeps its own handle on the flag and so touches nothing else of the source while
  // the read is using it.
  auto cancel = s->cancel_flag;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  std::vector<uint8_t> buffer(100);
  auto started = std::chrono::steady_clock::now();
  auto r = remote_source_read(*s, buffer);
  auto took = std::chrono::steady_clock::now() - started;
  // Joined ahead of the assertions: an ASSERT that returned with the thread still joinable would
  // end the whole process.
  canceller.join();
  rig.ssh->relay().stall(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().message(), "SSH read cancelled");
  EXPECT_LT(took, 4s);  // well before a stall would be declared
  EXPECT_EQ(s->position, 0u);
  remote_source_drop(*s);
}

TEST(RemoteSourceSsh, AReadAtTheCopyBoundaryRecoversThreeTimesThenFails) {
  Rig rig(8 * kMiB, 27);
  REQUIRE_RIG(rig);
  auto s = rig.open();
  ASSERT_TRUE(s) << s.error().message();
  // The boundary is half of the device, so the first 4 MiB read ends on it and the second one asks
  // for bytes that exist on the disk but lie beyond the planned extent of the stream.
  ASSERT_TRUE(remote_source_set_copy_boundary(*s, 4 * kMiB));
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  std::vector<uint8_t> buffer(4 * kMiB);
  ASSERT_TRUE(remote_source_read(*s, buffer));
  const int before = rig.ssh->relay().connections();
  auto r = remote_source_read(*s, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "read beyond planned stream extent");
  // Each new connection meets the same boundary, so retrying cannot help and the recoveries have
  // to be bounded. After three, the next read fails at once with another message and opens no
  // connection, which the unchanged count shows.
  EXPECT_EQ(rig.ssh->relay().connections() - before, 3);
  auto next = remote_source_read(*s, buffer);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "device stream failed; reconnect before reading");
  EXPECT_EQ(rig.ssh->relay().connections() - before, 3);
  EXPECT_EQ(s->position, 4 * kMiB);
  remote_source_drop(*s);
}

using test::ScriptedClock;

TEST(RemoteSourceSsh, TheAutoChoiceHoldsAfterAReconnect) {
  Rig rig(8 * kMiB, 28);
  REQUIRE_RIG(rig);
  // 105 against 95 is above 1.1 times, so zstd is chosen. The script holds the four readings of
  // one pair of trials, which the first read uses up; after the cut the choice must be kept and
  // not timed again.
  ScriptedClock clock({0ms, 105ms, 1ms, 95ms});
  auto timing = rig.ssh->timing();
  timing.auto_clock = &clock;
  // Opened directly because Rig::open passes the rig's own timing, without the scripted clock.
  auto s = remote_disk_open(rig.ssh->session(), rig.disk(), options(ssh::TransferCompression::Auto, kMiB), false,
                            timing);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<uint8_t> buffer(kMiB);
  ASSERT_TRUE(remote_source_read(*s, buffer));
  EXPECT_EQ(s->resolved_compression, 3);
  rig.ssh->relay().cut_all();
  auto digest = read_to_end(*s, kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(s->resolved_compression, 3);
  // This block comes from the last exchange, made after the reconnect, so its codec shows that the
  // choice is in use on the new connection and not only kept in the field.
  auto block = remote_source_take_last_block(*s);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->codec, helper_protocol::TransportCodec::Zstd);
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 0));
  digest = read_to_end(*s, kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, rig.expected);
  remote_source_drop(*s);
}

TEST(RemoteSourceSsh, ThePreviewWorkerReadsARemoteDiskThroughItsOwnOpen) {
  MORVA_REQUIRE_ROOT();
  test::TempDir images;
  const fs::path image = images / "disk.img";
  const std::string made = test::gpt_filesystems_image_make(image, 4096);
  ASSERT_TRUE(made.empty()) << made;
  SshRemoteRig rig({RigDisk{image, 4096}});
  ASSERT_TRUE(rig.ok()) << rig.why();
  const RemoteDisk* disk = rig.disk_of(rig.device(0));
  ASSERT_TRUE(disk);
  // The worker runs on this thread and has replied by the time it returns, so try_recv is enough.
  // With nobody receiving during the run, the send must not wait for a receiver.
  auto [tx, rx] = channel<browse::PreviewReply>(0);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  partition_preview_remote_run(rig.session(), *disk, false, "k", cancel, tx);
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->result) << reply->result.error().message();
  EXPECT_EQ(reply->result->table_kind, browse::PreviewTableKind::Gpt);
  EXPECT_EQ(reply->result->gpt_backup, browse::GptBackupStatus::Valid);
  ASSERT_EQ(reply->result->partitions.size(), 3u);
  EXPECT_EQ(reply->result->partitions[0].filesystem, "ext4");
  EXPECT_EQ(reply->result->partitions[1].filesystem, "FAT32");
  EXPECT_EQ(reply->result->partitions[2].filesystem, "NTFS");
  EXPECT_EQ(reply->result->partitions[0].device_name, rig.device(0) + "p1");
  // The worker's source was dropped: the session's operation lock is free.
  auto lock = session_operation_lock_take(rig.session());
  ASSERT_TRUE(lock) << lock.error().message();
  lock->release();

  // A flag set before the start still yields a reply, an error, so whoever waits on the channel is
  // not left without an answer.
  cancel->store(true);
  partition_preview_remote_run(rig.session(), *disk, false, "k2", cancel, tx);
  reply = rx.try_recv();
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->result);
  EXPECT_EQ(reply->result.error().message(), "partition preview cancelled");

  ASSERT_TRUE(ssh_session_disconnect(rig.session()));
  // A fresh flag is passed, since the old one is still set and could bring the cancelled message
  // instead of the one for the lost session.
  partition_preview_remote_run(rig.session(), *disk, false, "k3", std::make_shared<std::atomic<bool>>(false), tx);
  reply = rx.try_recv();
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->result);
  EXPECT_EQ(reply->result.error().kind(), ErrorKind::NotConnected);
  EXPECT_EQ(reply->result.error().message(), "remote SSH session unavailable");
}

}  // namespace
}  // namespace morva::ssh
