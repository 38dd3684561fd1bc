// labels: unit root
// The local pages' destination preview of a real disk (a loop device presented
// as a SATA disk) after a job wrote it: a clone that completed, and jobs that
// rewrote the table and then failed or were cancelled. Each time the preview
// reads the disk again and shows the new table, not the one it held from
// before the job.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/cancellation.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/local_previews.hpp"
#include "support/disk_write_fixture.hpp"
#include "support/local_job_wait.hpp"

namespace morva::local_pages {
namespace {

using namespace std::chrono_literals;
using morva::test::DiskSet;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kDiskBytes = 48 * kMiB;

// A page over the real services, without a device watcher.
struct PageWorld {
  page_parts::WindowContext context;
  LocalPages page{context};
  PageWorld() {
    context.event_log = page_parts::event_log_create([] { return std::uint64_t{0}; });
    context.services.environment = [](const char*) -> const char* { return nullptr; };
  }
};

// The destination preview's partition count once its worker settles (at most
// 10 s), as the page's frames ask for it.
std::optional<std::size_t> destination_partitions(LocalPages& page, const disk::LocalDisk& destination) {
  local_preview_frame(page, true, destination);
  for (int i = 0; i < 5000 && page.destination_preview.worker; ++i) {
    local_pages_poll(page);
    std::this_thread::sleep_for(2ms);
  }
  if (page.destination_preview.worker || !page.destination_preview.result) return std::nullopt;
  const auto* preview = std::get_if<browse::PartitionPreview>(&*page.destination_preview.result);
  if (!preview) return std::nullopt;
  return preview->partitions.size();
}

// A table of `count` partitions of 4 MiB on `device`, written by sgdisk.
bool write_table(const std::string& device, int count) {
  std::vector<std::string> args = {"sgdisk", "-o"};
  for (int i = 1; i <= count; ++i) {
    args.push_back("-n");
    args.push_back(std::to_string(i) + ":" + (i == 1 ? "2048" : "0") + ":+4M");
  }
  args.push_back(device);
  return morva::test::run_ok(args).has_value();
}

TEST(LocalDestinationPreview, AJobThatWroteTheDiskShowsItsNewTable) {
  MORVA_REQUIRE_ROOT();
  if (!morva::test::have_program("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
  DiskSet set;
  const std::string source = set.add("pv-src", kDiskBytes, false);
  const std::string destination = set.add("pv-dst", kDiskBytes, true);
  ASSERT_TRUE(morva::test::make_gpt_source(source, 512));  // two partitions
  ASSERT_TRUE(write_table(destination, 1));
  ASSERT_TRUE(set.attach());

  const int status = morva::test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto a = set.local(0);
    auto b = set.local(1);
    ASSERT_TRUE(a && b);
    PageWorld world;
    LocalPages& page = world.page;
    page.local_disks = {*a, *b};
    page.selected_source_disk = 0;
    page.selected_destination_disk = 1;
    ASSERT_EQ(destination_partitions(page, *b), 1u);

    // A clone that completes writes A's table onto B.
    imaging::CloneRequest clone;
    clone.source = *a;
    clone.destination = *b;
    clone.block_size_bytes = 4 * kMiB;
    local_job_start_confirmed(page, imaging::LocalJobRequest{clone});
    ASSERT_EQ(page.local_job.state, LocalJobState::Running) << page.local_status_message.value_or("");
    ASSERT_TRUE(morva::test::local_job_ended(page));
    ASSERT_EQ(page.local_job.state, LocalJobState::Completed) << page.local_job.failure_text.value_or("");
    EXPECT_EQ(destination_partitions(page, *b), 2u) << "the preview still shows the table from before the clone";

    // Jobs that rewrite the table and then stop: the preview reads it again.
    struct Case {
      const char* name;
      int partitions;
      std::function<Error(const LocalJobFlags&)> stop;
      LocalJobState state;
    } cases[] = {
        {"failed", 3, [](const LocalJobFlags&) { return fail(ErrorKind::Other, "write failed").error(); },
         LocalJobState::Failed},
        {"cancelled", 4,
         [](const LocalJobFlags& flags) {
           flags.cancel->store(true);
           return operation_cancelled_error();
         },
         LocalJobState::Cancelled},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(destination_partitions(page, *b));
      const std::string device = set.device(1);
      ASSERT_TRUE(local_job_spawn(page.local_job, page.window.services.spawn,
                                  [&c, device](const LocalJobFlags& flags) -> Result<LocalJobOutcome> {
                                    if (!write_table(device, c.partitions)) return fail(ErrorKind::Other, "sgdisk");
                                    return std::unexpected(c.stop(flags));
                                  }));
      ASSERT_TRUE(morva::test::local_job_ended(page));
      EXPECT_EQ(page.local_job.state, c.state) << page.local_job.failure_text.value_or("");
      EXPECT_EQ(destination_partitions(page, *b), static_cast<std::size_t>(c.partitions))
          << "the preview still shows the table from before the job";
      EXPECT_EQ(page.selected_destination_disk, 1u) << "the destination stays chosen";
    }
  });
  EXPECT_EQ(status, 0) << "the namespace's run failed (its failures are printed above)";
}

}  // namespace
}  // namespace morva::local_pages
