// labels: root e2e
// The relay cuts the connection while a job re-reads what it already holds:
// an image job's resumed re-check of its last committed frame and its final
// partition-table re-check, a disk job's resumed re-check of its last batch. The read that meets the cut is the first
// one of the re-check, so the recovery happens inside it; the job ends with
// what an uninterrupted run of the same job leaves, over one new connection,
// and the payload counter shows at most one frame sent again.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ssh_jobs/remote_job_rig.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kFrame = 4 * kMiB;
// Helper frame headers and the plan's table reads.
constexpr std::uint64_t kEnvelopes = 256 * 1024;

// The opened remote disk with a cut of the relay before the first read that
// `at` picks (by the read's position); everything else passes through.
class CutBeforeRead final : public JobRemoteSource {
 public:
  CutBeforeRead(std::unique_ptr<JobRemoteSource> inner, morva::test::TcpRelay& relay,
                std::function<bool(std::uint64_t)> at, std::shared_ptr<std::atomic<int>> cuts)
      : inner_(std::move(inner)), relay_(relay), at_(std::move(at)), cuts_(std::move(cuts)) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (cuts_->load() == 0 && at_(inner_->position())) {
      relay_.cut_all();
      // The relay resets its links on its next turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cuts_->fetch_add(1);
    }
    return inner_->read(out);
  }
  std::uint64_t position() const override { return inner_->position(); }
  void set_position(std::uint64_t position) override { inner_->set_position(position); }
  std::uint64_t payload_bytes_received() const override { return inner_->payload_bytes_received(); }
  std::optional<imaging::HelperEncodedFrame> take_encoded_frame() override { return inner_->take_encoded_frame(); }
  std::uint64_t size_bytes() const override { return inner_->size_bytes(); }
  std::uint32_t logical_sector_bytes() const override { return inner_->logical_sector_bytes(); }
  bool can_stream() const override { return inner_->can_stream(); }
  bool can_stream_continuously() const override { return inner_->can_stream_continuously(); }
  Status set_remote_buffer(std::uint32_t mib) override { return inner_->set_remote_buffer(mib); }
  Status set_receive_buffer(std::uint32_t mib) override { return inner_->set_receive_buffer(mib); }
  Status set_copy_boundary(std::uint64_t end) override { return inner_->set_copy_boundary(end); }
  Status enable_streaming() override { return inner_->enable_streaming(); }
  Status enable_continuous_streaming() override { return inner_->enable_continuous_streaming(); }
  RemoteSessionFacts session_facts() const override { return inner_->session_facts(); }

 private:
  std::unique_ptr<JobRemoteSource> inner_;
  morva::test::TcpRelay& relay_;
  std::function<bool(std::uint64_t)> at_;
  std::shared_ptr<std::atomic<int>> cuts_;
};

// The rig's job services with the relay cut before the read `at` picks; the
// count of cuts made.
std::shared_ptr<std::atomic<int>> cut_before_read(Remote& r, std::function<bool(std::uint64_t)> at) {
  auto cuts = std::make_shared<std::atomic<int>>(0);
  auto open = r.h.services_->source_open;
  auto& relay = r.rig->relay();
  r.h.services_->source_open = [open, &relay, at, cuts](
                                   const ssh::SshSession& session,
                                   const transfer::SshJobConfig& config) -> Result<std::unique_ptr<JobRemoteSource>> {
    auto inner = MORVA_TRY(open(session, config));
    return std::unique_ptr<JobRemoteSource>(std::make_unique<CutBeforeRead>(std::move(inner), relay, at, cuts));
  };
  return cuts;
}

// The payload the job's last progress sample reports.
std::uint64_t payload_reported(const JobHarness& h) {
  auto sample = h.progress_->sample.lock();
  EXPECT_TRUE(sample->has_value() && (*sample)->ssh_payload_bytes);
  return sample->has_value() && (*sample)->ssh_payload_bytes ? *(*sample)->ssh_payload_bytes : ~std::uint64_t{0};
}

// The same job run whole, without a cut, into a folder of its own; the
// published image.
fs::path uninterrupted_image(Remote& r, transfer::SshJobConfig config, JobHarness& whole, const char* name) {
  whole.session_ = r.h.session_;
  whole.services_ = r.h.services_;
  std::get<transfer::ImageDestination>(config.destination).output_path = (whole.out_ / name).string();
  const JobRun run = whole.run(config);
  const auto* outcome = transfer_outcome(run);
  EXPECT_TRUE(outcome && *outcome) << (outcome && !*outcome ? outcome->error().message() : "no result");
  return whole.out_ / name;
}

// The job run with the relay slowed to `rate` bytes a second and cancelled
// once `at_least` source bytes are committed; the id and journal it saved.
std::optional<std::pair<std::string, imaging::TransferJournal>> cancelled_midway(Remote& r,
                                                                                 const transfer::SshJobConfig& config,
                                                                                 std::uint64_t rate,
                                                                                 std::uint64_t at_least) {
  auto& relay = r.rig->relay();
  relay.throttle(rate);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    for (int i = 0; i < 20000 && !cancel->load(); ++i) {
      {
        auto g = r.h.progress_->sample.lock();
        if (g->has_value() && (*g)->phase == SshProgressPhase::transfer_data &&
            (*g)->committed_source_bytes >= at_least)
          cancel->store(true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const JobRun first = r.h.run(config, std::nullopt, false, cancel);
  canceller.join();
  relay.throttle(0);
  const auto* outcome = transfer_outcome(first);
  if (!outcome || *outcome) {
    ADD_FAILURE() << "the first run was not cancelled";
    return std::nullopt;
  }
  const auto ids = r.h.saved_ids();
  if (ids.size() != 1) {
    ADD_FAILURE() << ids.size() << " saved transfers";
    return std::nullopt;
  }
  auto journal = transfer::transfer_journal_load(r.h.state_root(), ids[0]);
  if (!journal) {
    ADD_FAILURE() << journal.error().message();
    return std::nullopt;
  }
  EXPECT_GE(journal->committed_source_bytes, at_least);
  return std::pair(ids[0], *journal);
}

// The saved job `id` resumed with the relay cut before its first read in
// [from, to); the run, once it ended well after that one cut and one new
// connection.
std::optional<JobRun> resumed_through_cut(Remote& r, const transfer::SshJobConfig& config, const std::string& id,
                                          std::uint64_t from, std::uint64_t to) {
  auto cuts = cut_before_read(r, [from, to](std::uint64_t at) { return at >= from && at < to; });
  auto& relay = r.rig->relay();
  const int before = relay.connections();
  JobRun resumed = r.h.run(config, id);
  const auto* outcome = transfer_outcome(resumed);
  if (!outcome || !*outcome) {
    ADD_FAILURE() << (outcome ? outcome->error().message() : "no result");
    return std::nullopt;
  }
  EXPECT_EQ(cuts->load(), 1);
  EXPECT_EQ(relay.connections() - before, 1);
  return resumed;
}

// A resumed job: the first run is cancelled once two frames are committed
// (the relay slowed so the cancel lands mid-disk), then the resume meets the
// cut on the first read of its checkpoint re-check, the last committed frame.
TEST(RecheckCut, ResumedCheckpointRecheck) {
  constexpr std::uint64_t kDisk = 24 * kMiB;
  const std::string bytes = morva::test::random_bytes(kDisk, 31);
  Remote r(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 512);
  REQUIRE_REMOTE(r);
  const char* name = "ck.img.zst";
  auto config = r.image_config(imaging::ImageFormat::Zstandard, name);
  const auto saved = cancelled_midway(r, config, 8 * kMiB, 2 * kFrame);
  ASSERT_TRUE(saved);
  const auto& [id, journal] = *saved;
  const std::uint64_t c = journal.committed_source_bytes;
  ASSERT_LT(c, kDisk);
  const std::uint64_t b = c % kFrame != 0 ? c % kFrame : kFrame;

  // The plan's table reads stay in the first and last few KiB of the disk.
  const auto resumed = resumed_through_cut(r, config, id, c - b, c);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->stages, (std::vector<ResumeStage>{ResumeStage::validating_source, ResumeStage::checking_checkpoint,
                                                       ResumeStage::resuming}));
  // The frames left, the re-checked frame, and at most one frame again.
  const std::uint64_t payload = payload_reported(r.h);
  EXPECT_GE(payload, kDisk - c);
  EXPECT_LE(payload, (kDisk - c) + b + kFrame + kEnvelopes);

  JobHarness whole;
  expect_same_image_set(r.h.out_ / name, uninterrupted_image(r, config, whole, name));
  EXPECT_EQ(morva::test::run_ok({"zstd", "-dc", (r.h.out_ / name).string()}).value_or(""), bytes);
}

// A GPT disk: the cut meets the first read of the final partition-table
// re-check, after every frame is written.
TEST(RecheckCut, FinalPartitionTableRecheck) {
  morva::test::TempDir scratch;
  const auto source = gpt_bytes(scratch / "disk.raw", 20 * kMiB, 512);
  Remote r(source, 512);
  REQUIRE_REMOTE(r);
  const char* name = "pt.img.zst";
  auto config = r.image_config(imaging::ImageFormat::Zstandard, name);
  auto progress = r.h.progress_;
  auto cuts = cut_before_read(r, [progress](std::uint64_t) {
    auto g = progress->sample.lock();
    return g->has_value() && (*g)->phase == SshProgressPhase::flush_data;
  });
  auto& relay = r.rig->relay();
  const int before = relay.connections();
  const JobRun run = r.h.run(config);
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
  EXPECT_EQ(cuts->load(), 1);
  EXPECT_EQ(relay.connections() - before, 1);
  const std::uint64_t payload = payload_reported(r.h);
  EXPECT_GE(payload, (*outcome)->plan.planned_length - 34 * 512);
  EXPECT_LE(payload, (*outcome)->plan.planned_length + kFrame + kEnvelopes);

  JobHarness whole;
  const fs::path other = uninterrupted_image(r, config, whole, name);
  expect_same_image_set(r.h.out_ / name, other);
  const fs::path decoded = scratch / "decoded.raw";
  morva::test::write_file(decoded, morva::test::run_ok({"zstd", "-dc", (r.h.out_ / name).string()}).value_or(""));
  const auto verdict = morva::test::run_child({"sgdisk", "-v", decoded.string()});
  EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out;
}

// A disk job onto a smaller local disk with its GPT repaired: the first run
// is cancelled once three batches are on the disk, the resume meets the cut
// on the first read of its checkpoint re-check (the last committed batch,
// read from the source and the destination). The disk ends as the
// uninterrupted job left it, and the payload counter shows the bytes left,
// the re-checked batch and at most one frame again.
TEST(RecheckCut, ResumedDiskCheckpointRecheck) {
  MORVA_REQUIRE_ROOT();
  morva::test::TempDir scratch;
  const auto source = gpt_bytes(scratch / "disk.raw", 20 * kMiB, 512);
  const fs::path local = scratch / "local.raw";
  auto loop = local_disk_attach(local, 14 * kMiB);
  ASSERT_TRUE(loop);
  Remote r(source, 512);
  REQUIRE_REMOTE(r);
  auto job = r.disk_job(scratch.path(), loop->name(), "LOCAL-DST-CUT");
  ASSERT_TRUE(job);
  auto& config = job->config;
  config.transfer.compression = transfer::TransferCompression::None;
  const std::uint64_t batch = std::uint64_t{config.block_mib} * kMiB;

  // The uninterrupted job's disk, then the disk blanked for the cut one.
  const JobRun whole = r.h.run(config);
  ASSERT_TRUE(transfer_outcome(whole));
  ASSERT_TRUE(*transfer_outcome(whole)) << transfer_outcome(whole)->error().message();
  const std::uint64_t boundary = (*transfer_outcome(whole))->copied_bytes;
  const std::string expected = morva::test::read_file(local);
  ASSERT_TRUE(morva::test::run_ok(
      {"dd", "if=/dev/zero", "of=" + loop->device(), "bs=1M", "count=14", "oflag=direct", "status=none"}));

  const auto saved = cancelled_midway(r, config, 2 * kMiB, 3 * batch);
  ASSERT_TRUE(saved);
  const auto& [id, journal] = *saved;
  const std::uint64_t c = journal.committed_source_bytes;
  ASSERT_LT(c, boundary);

  ASSERT_TRUE(resumed_through_cut(r, config, id, c - batch, c));
  const std::uint64_t payload = payload_reported(r.h);
  EXPECT_GE(payload, boundary - c);
  EXPECT_LE(payload, (boundary - c) + batch + kFrame + kEnvelopes);
  loop.reset();
  EXPECT_TRUE(morva::test::read_file(local) == expected);
  auto verdict = morva::test::run_child({"sgdisk", "-v", local.string()});
  EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out;
}

}  // namespace
}  // namespace morva::ssh_jobs
