// labels: unit root
// The restore questions of the local pages with the real engine behind them:
// an image whose metadata went away after the page looked at it fails with the
// engine's missing-checksum failure, which opens the restore-without-checksum
// question, and continuing restores the disk without a verified digest; and a
// job waiting for the skip-verification answer that is cancelled drops the
// request it kept for the restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/cancellation.hpp"
#include "support/disk_write_fixture.hpp"
#include "support/local_job_wait.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/image_create.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/local_page_frames.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using namespace local_pages;
using page_parts::AppServices;
using page_parts::DeviceWatcher;
using test::DiskSet;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kSourceBytes = 48 * kMiB;

std::string zstd_image_of(const std::string& file, const fs::path& out) {
  auto source = disk::FilePartitionSource::open(file);
  EXPECT_TRUE(source) << source.error().message();
  if (!source) return {};
  imaging::ImageJobContext ctx;
  auto report = imaging::partition_boundary_image_of_source(*source, 512, out, morva::imaging::ImageFormat::Zstandard,
                                                            4 * kMiB, ctx);
  EXPECT_TRUE(report) << report.error().message();
  return out.string();
}

AppServices quiet_services() {
  AppServices s;
  s.device_watcher_start = [] { return std::unique_ptr<DeviceWatcher>(); };
  s.environment = [](const char*) -> const char* { return nullptr; };
  s.clipboard_set_text = [](const std::string&) {};
  return s;
}

TEST(RestoreChecksumQuestion, MetadataGoneBeforeTheJobAsksAndContinueRestoresUnverified) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("q-src", kSourceBytes, false);
  set.add("q-dst", kSourceBytes, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(set.attach());
  const std::string image = zstd_image_of(src, set.dir.path() / "q.dd.zst");
  auto meta = imaging::image_metadata_parse(test::read_file(image + ".meta.ini"));
  ASSERT_TRUE(meta) << meta.error().message();
  const std::uint64_t decoded = meta->original_size;
  // The page saw a complete image set; the metadata is gone when the job runs.
  fs::remove(image + ".meta.ini");
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(1);
    ASSERT_TRUE(d);
    morva::test::LocalPagesAlone pages(quiet_services());
    LocalPages& page = pages.page;
    imaging::RestoreToDiskRequest r;
    r.image_path = image;
    r.destination = *d;
    r.block_size_bytes = 4 * kMiB;
    local_job_start_confirmed(page, imaging::LocalJobRequest{r});
    ASSERT_EQ(page.local_job.state, LocalJobState::Running) << page.local_status_message.value_or("");
    ASSERT_TRUE(test::local_job_ended(page));
    ASSERT_EQ(page.local_job.state, LocalJobState::Failed);
    EXPECT_EQ(page.local_job.failure_text.value_or(""), "required SHA-256 manifest is missing");
    EXPECT_TRUE(page.restore_without_checksum_open);
    restore_checksum_answer(page, true);
    EXPECT_FALSE(page.restore_without_checksum_open);
    ASSERT_TRUE(page.pages.pending_request);
    const auto* again = std::get_if<imaging::RestoreToDiskRequest>(&*page.pages.pending_request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hash_policy, imaging::HashPolicy::AcceptMissing);
    EXPECT_EQ(again->destination.serial, d->serial);
    // The confirmed request, as the window starts it after the destination's
    // preparation.
    imaging::LocalJobRequest confirmed = *page.pages.pending_request;
    page.pages.pending_request.reset();
    page.pending_confirmed_request = false;
    local_job_start_confirmed(page, std::move(confirmed));
    ASSERT_TRUE(test::local_job_ended(page));
    ASSERT_EQ(page.local_job.state, LocalJobState::Completed) << page.local_job.failure_text.value_or("");
    ASSERT_TRUE(page.local_job.last_outcome && page.local_job.last_outcome->disk);
    EXPECT_FALSE(page.local_job.last_outcome->disk->image_digest_verified);
    EXPECT_FALSE(page.restore_without_checksum_open);
  });
  ASSERT_EQ(status, 0);
  auto r = test::run_child({"cmp", "-n", std::to_string(decoded), src, set.disks[1].backing});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(RestoreChecksumQuestion, CancelledSkipQuestionDropsTheKeptRequest) {
  morva::test::LocalPagesAlone pages(quiet_services());
  LocalPages& page = pages.page;
  imaging::RestoreToFileRequest r;
  r.image_path = "/nonexistent/first.dd";
  r.target_path = "/nonexistent/first.img";
  r.block_size_bytes = 4 * kMiB;
  const imaging::LocalJobRequest request{r};
  page.pages.row_plan = local_job_row_plan(request);
  page.pages.job_class = LocalJobClass::FileRestore;
  page.pages.running_request = request;
  ASSERT_TRUE(local_job_spawn(
      page.local_job, page.window.services.spawn,
      [](const LocalJobFlags& flags) -> Result<LocalJobOutcome> {
        flags.stop_checksum->store(true);
        return std::unexpected(verification_cancelled_error());
      },
      true));
  ASSERT_TRUE(test::local_job_ended(page));
  ASSERT_EQ(page.local_job.state, LocalJobState::AwaitingSkipConfirmation);
  ASSERT_TRUE(page.pages.running_request);
  local_job_cancel_from_page(page);
  EXPECT_EQ(page.local_job.state, LocalJobState::Cancelled);
  EXPECT_FALSE(page.pages.running_request);
  // The question is gone with its request: a late restart answer has nothing
  // to restart, and the next start runs its own request.
  EXPECT_EQ(local_job_skip_answer(page, true).error().message(), "no skip-verification confirmation is pending");
  imaging::RestoreToFileRequest next;
  next.image_path = "/nonexistent/second.dd";
  next.target_path = "/nonexistent/second.img";
  next.block_size_bytes = 4 * kMiB;
  local_job_start(page, imaging::LocalJobRequest{next}, "started");
  ASSERT_TRUE(page.pages.running_request);
  EXPECT_EQ(std::get<imaging::RestoreToFileRequest>(*page.pages.running_request).image_path, next.image_path);
  ASSERT_TRUE(test::local_job_ended(page));
}

}  // namespace
}  // namespace morva::app
