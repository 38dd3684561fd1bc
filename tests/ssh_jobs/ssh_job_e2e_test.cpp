// labels: root e2e
// SSH jobs end to end: the real runner, the real helper behind a real sshd
// with a non-root sudo login, loop devices presented to the helper, the TCP
// fault relay between the two.
#include <gtest/gtest.h>

#include "imaging/image_create.hpp"
#include "imaging/stored_image_verify.hpp"
#include "platform/offline_store.hpp"
#include "platform/platform_roots.hpp"
#include "ssh/endpoint_identity.hpp"
#include "ssh_jobs/remote_job_rig.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/remote_source_rig.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;
using morva::test::RigDisk;
using morva::test::SshRemoteRig;

constexpr std::uint64_t kMiB = 1u << 20;

struct E2eCase {
  const char* name;
  imaging::ImageFormat format;
  transfer::TransferCompression transport;
  std::int32_t level;
  unsigned sector;
  std::vector<std::string> decoder;
};

class RemoteImageJob : public ::testing::TestWithParam<E2eCase> {};

// A GPT disk imaged through the real helper: the published image decodes to
// a valid compact GPT disk, the stored-image check passes, helper frames are
// stored as sent where allowed.
TEST_P(RemoteImageJob, GptDiskThroughTheRealHelper) {
  const E2eCase& c = GetParam();
  morva::test::TempDir scratch;
  Remote r(gpt_bytes(scratch / "disk.raw", 20 * kMiB, c.sector), c.sector);
  REQUIRE_REMOTE(r);
  auto config = r.image_config(c.format, c.name);
  config.transfer.compression = c.transport;
  config.transfer.compression_level = c.level;
  const JobRun run = r.h.run(config);
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
  const fs::path image = r.h.out_ / c.name;
  std::string decoded;
  if (c.decoder.empty()) {
    decoded = morva::test::read_file(image);
  } else {
    auto argv = c.decoder;
    argv.push_back(image.string());
    decoded = morva::test::run_ok(argv).value_or("");
  }
  ASSERT_EQ(decoded.size(), (*outcome)->plan.planned_length);
  const fs::path raw = scratch / "decoded.raw";
  morva::test::write_file(raw, decoded);
  std::string verdict;
  if (c.sector == 4096) {
    morva::test::LoopOptions o;
    o.sector_size = 4096;
    o.read_only = true;
    auto loop = morva::test::LoopDevice::attach(raw, o);
    ASSERT_TRUE(loop);
    verdict = morva::test::run_child({"sgdisk", "-v", loop->device()}).out;
  } else {
    verdict = morva::test::run_child({"sgdisk", "-v", raw.string()}).out;
  }
  EXPECT_NE(verdict.find("No problems found"), std::string::npos) << verdict;
  imaging::ImageJobContext context;
  auto recheck = imaging::stored_image_recheck(image, imaging::HashPolicy::Verify, context);
  EXPECT_TRUE(recheck) << recheck.error().message();
  if (c.format == imaging::ImageFormat::Raw)
    EXPECT_EQ((*outcome)->reused_frames, 0u);
  else
    EXPECT_GE((*outcome)->reused_frames, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RemoteImageJob,
    ::testing::Values(
        E2eCase{"disk.img.zst",
                imaging::ImageFormat::Zstandard,
                transfer::TransferCompression::Zstd,
                0,
                512,
                {"zstd", "-dc"}},
        E2eCase{"disk.img.lz4", imaging::ImageFormat::Lz4, transfer::TransferCompression::Lz4, 0, 512, {"lz4", "-dc"}},
        E2eCase{
            "disk.img.gz", imaging::ImageFormat::Gzip, transfer::TransferCompression::Gzip, 6, 512, {"gzip", "-dc"}},
        E2eCase{"disk.img", imaging::ImageFormat::Raw, transfer::TransferCompression::Lz4, 0, 512, {}},
        E2eCase{"k4.img.zst",
                imaging::ImageFormat::Zstandard,
                transfer::TransferCompression::Zstd,
                0,
                4096,
                {"zstd", "-dc"}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == '.') ch = '_';
      return n;
    });

// Resume refusals that come from the session and the connection: a journal
// checkpointed under another host key (refused before any source byte) and a
// known-hosts store whose content changed since the session connected.
TEST(RemoteJobRefusals, HostKeyAndKnownHostsChanges) {
  const std::string blank = morva::test::random_bytes(12 * kMiB, 14);
  Remote r(std::vector<std::uint8_t>(blank.begin(), blank.end()), 512);
  REQUIRE_REMOTE(r);
  auto config = r.image_config(imaging::ImageFormat::Zstandard, "r.img.zst");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Cancelled after the first progress report: a checkpoint to resume.
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !cancel->load(); ++i) {
      {
        auto g = r.h.progress_->sample.lock();
        if (g->has_value() && (*g)->phase == SshProgressPhase::transfer_data) cancel->store(true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const JobRun first = r.h.run(config, std::nullopt, false, cancel);
  canceller.join();
  ASSERT_TRUE(transfer_outcome(first));
  ASSERT_FALSE(*transfer_outcome(first));
  const auto ids = r.h.saved_ids();
  ASSERT_EQ(ids.size(), 1u);

  auto journal = *transfer::transfer_journal_load(r.h.state_root(), ids[0]);
  const std::string saved = morva::test::read_file(r.h.state_root() / ids[0] / "resume.json");
  journal.host_key_fingerprint = "SHA256:AnotherHostKeyAltogether";
  morva::test::write_file(r.h.state_root() / ids[0] / "resume.json",
                          transfer::transfer_journal_to_json(journal).value());
  const JobRun refused = r.h.run(config, ids[0]);
  ASSERT_TRUE(transfer_outcome(refused));
  ASSERT_FALSE(*transfer_outcome(refused));
  EXPECT_EQ(transfer_outcome(refused)->error().message(), "SSH host key changed since this job was checkpointed");
  morva::test::write_file(r.h.state_root() / ids[0] / "resume.json", saved);

  const fs::path known_hosts = config.endpoint.known_hosts_path;
  const std::string before = fs::exists(known_hosts) ? morva::test::read_file(known_hosts) : std::string();
  morva::test::write_file(known_hosts,
                          "[{\"host\":\"10.9.9.9\",\"port\":22,\"algorithm\":\"ssh-ed25519\","
                          "\"fingerprint\":\"AAAA\"}]");
  const JobRun other = r.h.run(config, ids[0]);
  ASSERT_TRUE(transfer_outcome(other));
  ASSERT_FALSE(*transfer_outcome(other));
  EXPECT_EQ(transfer_outcome(other)->error().message(), "persistent SSH session does not match the saved job endpoint");
  EXPECT_EQ(transfer_outcome(other)->error().kind(), ErrorKind::PermissionDenied);
  if (before.empty())
    fs::remove(known_hosts);
  else
    morva::test::write_file(known_hosts, before);

  // Restored, the job resumes to the end.
  const JobRun resumed = r.h.run(config, ids[0]);
  ASSERT_TRUE(transfer_outcome(resumed));
  EXPECT_TRUE(*transfer_outcome(resumed)) << transfer_outcome(resumed)->error().message();
  EXPECT_EQ(morva::test::run_ok({"zstd", "-dc", (r.h.out_ / "r.img.zst").string()}).value_or(""), blank);
}

// The relay cuts the connection inside the capture stream at a spread of
// byte counts, read with and without the wire receiver thread (a receive
// buffer of 128 MiB, or none below 80 MiB of prefetch RAM); every run ends
// with the source's bytes, one new connection per cut.
struct CutCase {
  std::uint64_t offset;
  std::uint32_t prefetch_ram_mib;
};

class RemoteImageCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(RemoteImageCut, CaptureRecoversAndEndsWithTheSourceBytes) {
  const std::string blank = morva::test::random_bytes(16 * kMiB, 15);
  Remote r(std::vector<std::uint8_t>(blank.begin(), blank.end()), 512);
  REQUIRE_REMOTE(r);
  auto config = r.image_config(imaging::ImageFormat::Lz4, "cut.img.lz4");
  config.image_checkpoint.prefetch_ram_mib = GetParam().prefetch_ram_mib;
  auto& relay = r.rig->relay();
  const int before = relay.connections();
  const std::uint64_t at = relay.bytes_to_client() + GetParam().offset;
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    while (!done.load() && relay.bytes_to_client() < at) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!done.load()) relay.cut_all();
  });
  const JobRun run = r.h.run(config);
  done.store(true);
  cutter.join();
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
  EXPECT_EQ(r.rig->relay().connections() - before, 1);
  EXPECT_EQ(morva::test::run_ok({"lz4", "-dc", (r.h.out_ / "cut.img.lz4").string()}).value_or(""), blank);
  // Random bytes cross nearly uncompressed: the payload is the disk (what
  // the cut stream received included), its frame headers, and at most one
  // frame sent again for the cut.
  auto sample = r.h.progress_->sample.lock();
  ASSERT_TRUE(sample->has_value() && (*sample)->ssh_payload_bytes);
  EXPECT_GE(*(*sample)->ssh_payload_bytes, 16 * kMiB);
  EXPECT_LE(*(*sample)->ssh_payload_bytes, 16 * kMiB + 4 * kMiB + 256 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Offsets, RemoteImageCut,
                         ::testing::Values(CutCase{20'000, 64}, CutCase{3 * kMiB, 64}, CutCase{9 * kMiB + 12345, 64},
                                           CutCase{3 * kMiB, 256}, CutCase{9 * kMiB + 12345, 256}),
                         [](const auto& info) {
                           return std::to_string(info.param.offset) + "_prefetch" +
                                  std::to_string(info.param.prefetch_ram_mib);
                         });

// The relay cuts the connection at a named moment of the job, found from its
// progress record: right after the preflight opened the disk (the plan's
// reads follow), and when the capture is flushed (the final partition-table
// re-check follows). The job recovers and ends with a valid image.
class RemoteImageCutAt : public ::testing::TestWithParam<SshProgressPhase> {};

TEST_P(RemoteImageCutAt, JobRecoversFromACutAtThatMoment) {
  morva::test::TempDir scratch;
  const auto source = gpt_bytes(scratch / "disk.raw", 20 * kMiB, 512);
  Remote r(source, 512);
  REQUIRE_REMOTE(r);
  auto config = r.image_config(imaging::ImageFormat::Zstandard, "at.img.zst");
  auto& relay = r.rig->relay();
  const int before = relay.connections();
  const SshProgressPhase when = GetParam();
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    while (!done.load()) {
      bool now = false;
      {
        auto g = r.h.progress_->sample.lock();
        // After the open the second phase-6 sample carries the cipher.
        now = g->has_value() && (*g)->phase == when &&
              (when != SshProgressPhase::connect_and_validate || (*g)->cipher_name.has_value());
      }
      if (now) {
        relay.cut_all();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const JobRun run = r.h.run(config);
  done.store(true);
  cutter.join();
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
  EXPECT_EQ(relay.connections() - before, 1);
  const std::string decoded = morva::test::run_ok({"zstd", "-dc", (r.h.out_ / "at.img.zst").string()}).value_or("");
  EXPECT_TRUE(decoded.substr(34 * 512, 11 * kMiB - 34 * 512) ==
              std::string(source.begin() + 34 * 512, source.begin() + 11 * kMiB));
}

INSTANTIATE_TEST_SUITE_P(Moments, RemoteImageCutAt,
                         ::testing::Values(SshProgressPhase::connect_and_validate, SshProgressPhase::flush_data),
                         [](const auto& info) {
                           return std::string(info.param == SshProgressPhase::flush_data ? "FinalRecheck"
                                                                                         : "AfterOpen");
                         });

// A GPT disk with filesystems read through the real helper and copied onto a
// smaller local disk with its GPT repaired.
TEST(RemoteDiskJob, GptSourceOntoASmallerLocalDisk) {
  MORVA_REQUIRE_ROOT();
  morva::test::TempDir scratch;
  std::vector<std::uint8_t> source = gpt_bytes(scratch / "disk.raw", 20 * kMiB, 512);
  {
    const fs::path part = scratch / "p1";
    morva::test::make_sparse_file(part, 6 * kMiB);
    (void)morva::test::run_ok({"mkfs.ext4", "-q", "-F", part.string()});
    const std::string fs1 = morva::test::read_file(part);
    std::copy(fs1.begin(), fs1.end(), source.begin() + 1 * kMiB);
  }
  const fs::path local = scratch / "local.raw";
  auto loop = local_disk_attach(local, 14 * kMiB);
  ASSERT_TRUE(loop);
  Remote r(source, 512);
  REQUIRE_REMOTE(r);
  auto job = r.disk_job(scratch.path(), loop->name(), "LOCAL-DST-1");
  ASSERT_TRUE(job);
  ASSERT_EQ(disk::local_disk_protection_class(job->destination), disk::DiskProtection::Eligible)
      << disk::local_disk_ineligibility_reason(job->destination).value_or("");
  auto& config = job->config;
  config.transfer.compression = transfer::TransferCompression::Lz4;
  const JobRun run = r.h.run(config);
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
  EXPECT_EQ((*outcome)->copied_bytes, 11 * kMiB);
  loop.reset();
  auto verdict = morva::test::run_child({"sgdisk", "-v", local.string()});
  EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out;
  const std::string copied = morva::test::read_file(local);
  EXPECT_TRUE(copied.substr(34 * 512, 11 * kMiB - 34 * 512) ==
              std::string(source.begin() + 34 * 512, source.begin() + 11 * kMiB));
  morva::test::write_file(scratch / "p1.check", copied.substr(1 * kMiB, 6 * kMiB));
  auto fsck = morva::test::run_child({"e2fsck", "-fn", (scratch / "p1.check").string()});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
}

}  // namespace
}  // namespace morva::ssh_jobs
