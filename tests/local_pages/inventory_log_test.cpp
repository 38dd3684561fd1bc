// labels: unit
// What a disk inventory leaves in the event log: a disk's report when the
// disk first appears or its report changed, nothing more for a disk that did
// not change, so that a session of ordinary re-scans keeps a job's lines in
// the 512-entry log.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "disk_list/disk_texts.hpp"
#include "local_pages/local_pages.hpp"
#include "support/local_disk_records.hpp"

namespace morva::local_pages {
namespace {

using namespace std::chrono_literals;

// A page whose inventory returns `disks` with the report lines of `reports`.
struct Pages {
  page_parts::WindowContext window;
  LocalPages page{window};
  std::vector<disk::LocalDisk> disks;
  std::vector<std::vector<std::string>> reports;
  Pages() {
    window.event_log = page_parts::event_log_create([] { return std::uint64_t{0}; });
    window.services.inventory = [this]() -> page_parts::InventoryResult {
      return page_parts::InventoryReport{disks, reports};
    };
  }
  void add(const std::string& serial, const std::string& path, std::size_t lines) {
    disks.push_back(test::usb_disk_record(serial, path));
    std::vector<std::string> report;
    for (std::size_t i = 0; i < lines; ++i) report.push_back(serial + " line " + std::to_string(i));
    reports.push_back(std::move(report));
  }
  // One inventory, polled until its result is applied (at most 10 s); the
  // log entries it added.
  std::vector<std::string> scan() {
    const std::size_t before = page_parts::event_log_snapshot(window.event_log).size();
    local_inventory_start(page);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (page.local_inventory_worker.running() && std::chrono::steady_clock::now() < deadline) {
      local_pages_poll(page);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(page.local_inventory_worker.running());
    std::vector<std::string> added;
    const auto log = page_parts::event_log_snapshot(window.event_log);
    for (std::size_t i = before; i < log.size(); ++i) added.push_back(log[i].message);
    return added;
  }
};

using Lines = std::vector<std::string>;

TEST(InventoryLog, ADiskIsDetailedWhenItAppearsOrChanges) {
  Pages p;
  p.add("A", "\\\\.\\PhysicalDrive1", 2);
  p.add("B", "\\\\.\\PhysicalDrive2", 2);
  EXPECT_EQ(p.scan(), (Lines{"Disk inventory started.", "A line 0", "A line 1", "B line 0", "B line 1",
                             "Disk inventory completed: 2 whole disks found."}));
  // Nothing changed: the start and the summary only.
  EXPECT_EQ(p.scan(), (Lines{"Disk inventory started.", "Disk inventory completed: 2 whole disks found."}));

  // B's report changed (its destination lock is held, say) and C appeared:
  // only those two are detailed.
  p.reports[1] = {"B line 0", "B busy"};
  p.add("C", "\\\\.\\PhysicalDrive3", 1);
  EXPECT_EQ(p.scan(), (Lines{"Disk inventory started.", "B line 0", "B busy", "C line 0",
                             "Disk inventory completed: 3 whole disks found."}));

  // A left, and came back on the same path with the same report: a disk that
  // left is forgotten, so its return is detailed again.
  const disk::LocalDisk a = p.disks.front();
  const std::vector<std::string> a_report = p.reports.front();
  p.disks.erase(p.disks.begin());
  p.reports.erase(p.reports.begin());
  EXPECT_EQ(p.scan(), (Lines{"Disk inventory started.", "Disk inventory completed: 2 whole disks found."}));
  p.disks.push_back(a);
  p.reports.push_back(a_report);
  EXPECT_EQ(p.scan(), (Lines{"Disk inventory started.", "A line 0", "A line 1",
                             "Disk inventory completed: 3 whole disks found."}));

  // A failed inventory keeps what was logged: the next unchanged scan adds
  // no detail.
  p.window.services.inventory = [] { return page_parts::InventoryResult(fail(ErrorKind::TimedOut, "late")); };
  EXPECT_EQ(p.scan(), (Lines{"Disk inventory started.", "Disk inventory failed."}));
  p.window.services.inventory = [&p]() -> page_parts::InventoryResult {
    return page_parts::InventoryReport{p.disks, p.reports};
  };
  EXPECT_EQ(p.scan(), (Lines{"Disk inventory started.", "Disk inventory completed: 3 whole disks found."}));
}

// Four disks of about 30 report lines in all, re-scanned as often as a long
// session of clicks does: the job's lines stay in the log.
TEST(InventoryLog, AJobsLinesSurviveASessionOfRescans) {
  Pages p;
  for (int i = 0; i < 4; ++i) p.add("DISK-" + std::to_string(i), "\\\\.\\PhysicalDrive" + std::to_string(10 + i), 8);
  p.scan();
  page_parts::event_log_push(p.window.event_log, page_parts::EventLevel::Info, "Local operation",
                             "Creating an image from the confirmed disk.");
  page_parts::event_log_push(p.window.event_log, page_parts::EventLevel::Info, "Local operation",
                             "Disk data operation completed.");
  // 17 inventories in 2.5 minutes were seen; 200 are over 25 minutes of that.
  for (int i = 0; i < 200; ++i) p.scan();
  const auto log = page_parts::event_log_snapshot(p.window.event_log);
  std::size_t job_lines = 0;
  for (const auto& e : log) job_lines += e.category == "Local operation";
  EXPECT_EQ(job_lines, 2u);
  EXPECT_NE(page_parts::event_log_copy_text(log).find("Creating an image from the confirmed disk."), std::string::npos);
}

}  // namespace
}  // namespace morva::local_pages
