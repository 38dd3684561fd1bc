// The saved transfers as the page lists them: the entry texts over scanned
// rows (ages, destinations, journal lines, the cuts), the tab label, the line
// under a long list, and the removal of a saved state over real folders.
#include "ssh_page/saved_transfers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ssh_page/ssh_page_fixture.hpp"
#include "transfer/ssh_job_samples.hpp"
#include "transfer/transfer_state_store.hpp"
#include "ui/utf8_text.hpp"

namespace morva::ssh_page::test {
namespace {

namespace fs = std::filesystem;
using transfer::PendingTransfer;

// The rows sit on both sides of each change of unit: 59 and 60, 3599 and 3600, 86399 and 86400.
// Counts are cut down, not rounded: 3599 s is 59.98 minutes and must read 59. A count of one takes
// the singular.
TEST(SavedTransferTexts, AgeTable) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "just now"},         {59, "just now"},         {60, "1 minute ago"},   {61, "1 minute ago"},
      {120, "2 minutes ago"},  {3599, "59 minutes ago"}, {3600, "1 hour ago"},   {7200, "2 hours ago"},
      {86399, "23 hours ago"}, {86400, "1 day ago"},     {172800, "2 days ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_transfer_age_text(c.seconds), c.text) << c.seconds;
}

imaging::TransferJournal journal(imaging::TransferPhase phase, std::uint64_t committed, std::uint64_t total) {
  imaging::TransferJournal j;
  j.phase = phase;
  j.committed_source_bytes = committed;
  j.total_source_bytes = total;
  return j;
}

// The percentage is cut down, so 1 of 3 gives 33. A total of zero must give 0% instead of dividing
// by zero. In the last row 2^63 of 2^64 - 1 is a hair over one half and must still come out as 50.
TEST(SavedTransferTexts, JournalLineTable) {
  const struct {
    imaging::TransferJournal j;
    const char* text;
  } cases[] = {
      {journal(imaging::TransferPhase::planned, 0, 0), "Planned \u00b7 0% \u00b7 0 / 0 bytes"},
      {journal(imaging::TransferPhase::copying, 1, 3), "Copying \u00b7 33% \u00b7 1 / 3 bytes"},
      {journal(imaging::TransferPhase::finalizing, 2048000, 4096000),
       "Finishing \u00b7 50% \u00b7 2048000 / 4096000 bytes"},
      {journal(imaging::TransferPhase::publishing, 10, 10), "Publishing \u00b7 100% \u00b7 10 / 10 bytes"},
      // committed × 100 does not fit 64 bits.
      {journal(imaging::TransferPhase::copying, 9223372036854775808ull, 18446744073709551615ull),
       "Copying \u00b7 50% \u00b7 9223372036854775808 / 18446744073709551615 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_transfer_journal_line(c.j), c.text);
}

TEST(SavedTransferTexts, EntryRowsOverScannedRows) {
  // The current time is passed in, so a fixed value keeps the ages the same on every run.
  const std::uint64_t now = 1800000000;
  PendingTransfer disk;
  disk.name = "fedcba9876543210fedcba9876543210";
  disk.modified = now - 7200;
  disk.config = transfer::test_samples::disk_job();
  disk.journal = journal(imaging::TransferPhase::copying, 1024000, 4096000);
  SavedTransferEntryRow row = saved_transfer_entry_row(disk, now);
  EXPECT_EQ(row.identifier, disk.name);
  EXPECT_EQ(row.second_line, "2 hours ago");
  EXPECT_EQ(row.endpoint, "10.0.0.7:22 \u00b7 /dev/nvme0n1");
  EXPECT_EQ(row.detail, "/dev/sdc");
  EXPECT_EQ(row.journal_activity, "Copying \u00b7 25% \u00b7 1024000 / 4096000 bytes");
  EXPECT_FALSE(row.error);
  // This row has a config and a journal and carries no problem. Two later cases change one of
  // these each: the image row has no journal, and the end of the test gives this same disk a
  // problem.
  EXPECT_TRUE(row.resumable);
  EXPECT_TRUE(row.password_auth);

  PendingTransfer image;
  image.name = "0123456789abcdef0123456789abcdef";
  image.modified = now + 30;  // a clock that went back: no negative age
  image.config = transfer::test_samples::image_job();
  // The stamp lies 30 s ahead of now. In unsigned arithmetic a plain now - modified would wrap to
  // an enormous count and read as a very old transfer.
  row = saved_transfer_entry_row(image, now);
  EXPECT_EQ(row.second_line, "just now");
  EXPECT_EQ(row.endpoint, "backup.example.org:2222 \u00b7 /dev/sdb");
  EXPECT_EQ(row.detail, transfer::test_samples::kImage + " (Zstandard (.dd.zstd))");
  EXPECT_FALSE(row.journal_activity);
  EXPECT_FALSE(row.resumable) << "no journal";
  EXPECT_FALSE(row.password_auth);

  // One config is reused and just its format changes, so a wrong text here points at the format
  // label. std::get throws if the sample stops being an image job.
  for (auto [format, text] :
       {std::pair{imaging::ImageFormat::Raw, "Raw (.dd)"}, std::pair{imaging::ImageFormat::Gzip, "Gzip (.dd.gz)"},
        std::pair{imaging::ImageFormat::Lz4, "LZ4 (.dd.lz4)"}}) {
    std::get<transfer::ImageDestination>(image.config->destination).format = format;
    EXPECT_EQ(saved_transfer_destination_text(*image.config), transfer::test_samples::kImage + " (" + text + ")");
  }

  // Time, config and journal stay at their defaults, as for a folder that could not be read. The
  // row must then leave out the age and the endpoint, yet still show the cut name and the problem.
  PendingTransfer broken;
  broken.name = std::string(100, 'x');
  broken.problem = "transfer directory name is invalid";
  row = saved_transfer_entry_row(broken, now);
  EXPECT_EQ(row.identifier, std::string(64, 'x'));
  EXPECT_FALSE(row.second_line);
  EXPECT_FALSE(row.endpoint);
  EXPECT_EQ(row.error, "transfer directory name is invalid");
  EXPECT_FALSE(row.resumable);

  // A usable-looking row with a problem is not resumable.
  disk.problem = "job settings fingerprint differs";
  // The config and journal that made this row resumable above are still in place, so the problem
  // alone must turn it off.
  EXPECT_FALSE(saved_transfer_entry_row(disk, now).resumable);
}

TEST(SavedTransferTexts, LongTextsAreCutByCharacters) {
  PendingTransfer entry;
  entry.name = std::string(70, 'a');
  entry.config = transfer::test_samples::disk_job();
  // Two-byte characters: a byte cut would end inside one.
  std::string host;
  // 400 characters make 800 bytes, so the host alone already overruns the 300-character limit and
  // the port and disk path that follow it fall away.
  for (int i = 0; i < 400; ++i) host += "\xC3\xA9";
  entry.config->endpoint.host = host;
  std::get<transfer::DiskDestination>(entry.config->destination).selection.path = "/dev/" + std::string(400, 'd');
  entry.problem = std::string(500, 'e');
  const SavedTransferEntryRow row = saved_transfer_entry_row(entry, 0);
  // The identifier has its own limit of 64; the endpoint, detail and error below are cut at 300.
  EXPECT_EQ(row.identifier.size(), 64u);
  ASSERT_TRUE(row.endpoint && row.detail && row.error);
  EXPECT_EQ(ui::utf8_length(*row.endpoint), 300u);
  EXPECT_TRUE(ui::utf8_valid(*row.endpoint));
  EXPECT_EQ(*row.endpoint, std::string(ui::utf8_prefix(host, 300)));
  // Path and problem are plain ASCII, where bytes and characters are the same number, so size() is
  // enough here. The endpoint above needs utf8_length, as its 300 characters take 600 bytes.
  EXPECT_EQ(row.detail->size(), 300u);
  EXPECT_EQ(row.error->size(), 300u);
}

// The line under the list appears once there are more entries than the 100 shown: exactly 100
// gives no line, 101 gives the first one. The tab label counts them all and keeps its number even
// at zero.
TEST(SavedTransferTexts, TabLabelAndShownLine) {
  EXPECT_EQ(ssh_pending_tab_label(ui::Language::English, 3), "Pending transfers (3)");
  EXPECT_EQ(ssh_pending_tab_label(ui::Language::Spanish, 3), "Pendientes (3)");
  EXPECT_EQ(ssh_pending_tab_label(ui::Language::English, 0), "Pending transfers (0)");
  EXPECT_FALSE(saved_transfers_shown_line(ui::Language::English, 0));
  EXPECT_FALSE(saved_transfers_shown_line(ui::Language::English, 100));
  EXPECT_EQ(saved_transfers_shown_line(ui::Language::English, 101), "Showing 100 of 101 saved transfers");
  EXPECT_EQ(saved_transfers_shown_line(ui::Language::English, 150), "Showing 100 of 150 saved transfers");
  EXPECT_EQ(saved_transfers_shown_line(ui::Language::Spanish, 150), "Mostrando 100 de 150 transferencias guardadas");
}

// The removal worker over a real state folder beside a destination file it
// must never touch.
struct SavedStateRemoval : ::testing::Test {
  // Declared before the page, so it is destroyed after it: the page is built on this world's
  // context and services.
  World world;
  std::unique_ptr<SshPage> page;
  // The removal takes the transfer's machine-wide claim: an identifier of
  // this process's own, as this file's tests run side by side.
  const std::string id = *transfer::transfer_id_generate();
  fs::path folder;
  fs::path destination;

  void SetUp() override {
    page = std::make_unique<SshPage>(world.context, world.services());
    page->saved_transfers_loaded = true;
    auto location = transfer::transfer_state_open(world.dir.path());
    ASSERT_TRUE(location) << location.error().message();
    folder = transfer::transfer_folder_path(world.dir.path(), id);
    // create_directory makes just the last level, so the parent folder must already exist; the
    // state is therefore opened first.
    fs::create_directory(folder);
    // The contents are mere placeholders. These tests look at whether the files are still there,
    // not at what a job says.
    for (const char* name : {"job.json", "resume.json", "image.seek.partial"}) std::ofstream(folder / name) << "{}";
    destination = world.dir.path() / "image.dd.zstd";
    std::ofstream(destination) << "image bytes";
  }
};

TEST_F(SavedStateRemoval, RemovesOnlyTheStateAndRescans) {
  page->pending_removal = id;
  // Taken before the call, so that the comparison at the end counts just the scans this removal
  // causes.
  const int scans = world.scans.load();
  ssh_remove_state_confirmed(*page);
  EXPECT_FALSE(page->pending_removal) << "the window closes at once";
  ASSERT_TRUE(page->worker);
  EXPECT_EQ(page->worker->kind, SshWorkerKind::SavedState);
  // Removal and rescan are two workers, one after the other, and each needs its own drain. The
  // scan count is checked after both.
  drain(*page);
  drain(*page);  // the rescan that follows
  EXPECT_EQ(page->notice, "Saved checkpoint " + id + " removed; destination untouched.");
  EXPECT_FALSE(fs::exists(folder));
  // Just the transfer's own folder may go; the folder that holds all saved states stays for the
  // others.
  EXPECT_TRUE(fs::exists(folder.parent_path()));
  std::ifstream in(destination);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "image bytes");
  EXPECT_EQ(world.scans.load(), scans + 1);
}

TEST_F(SavedStateRemoval, FailedRemovalReportsAndStillRescans) {
  // Well formed as an identifier, but no folder was made for it, so the removal has nothing to
  // find. The list is scanned again all the same, and the fixture's own folder must survive.
  const std::string missing = "ffffffffffffffffffffffffffffffff";
  page->pending_removal = missing;
  const int scans = world.scans.load();
  ssh_remove_state_confirmed(*page);
  drain(*page);
  drain(*page);
  ASSERT_TRUE(page->notice);
  EXPECT_TRUE(page->notice->starts_with("Could not remove saved state: ")) << *page->notice;
  EXPECT_EQ(world.scans.load(), scans + 1);
  EXPECT_TRUE(fs::exists(folder));
}

// Two separate reasons to refuse, in turn: the worker slot is taken, then the executable's folder
// is unknown. Both times the window closes and the saved files stay.
TEST_F(SavedStateRemoval, OccupiedSlotOrNoFolderStartsNothing) {
  // A scan holds the slot: nothing is removed and the window closes.
  Latch latch;
  ASSERT_TRUE(ssh_worker_start(*page, SshWorkerKind::SavedState, kWorkerThreadName,
                               [&latch](const WorkerTools&) -> std::optional<SshWorkerReply> {
                                 latch.wait();
                                 // No reply is returned, so this worker brings the page nothing to
                                 // apply and serves just to hold the slot.
                                 return std::nullopt;
                               }));
  page->pending_removal = id;
  ssh_remove_state_confirmed(*page);
  EXPECT_FALSE(page->pending_removal);
  // The worker waits on the latch until this call, so the release has to come before the drain.
  // Checking the file after the drain also shows that the refused removal was not kept for later.
  latch.release();
  drain(*page);
  EXPECT_TRUE(fs::exists(folder / "job.json"));

  page->services.executable_directory = []() -> Result<fs::path> {
    return fail(ErrorKind::NotFound, "executable has no parent directory");
  };
  page->pending_removal = id;
  ssh_remove_state_confirmed(*page);
  EXPECT_FALSE(page->pending_removal);
  // The lookup fails before a worker starts, so the notice is already set when the call returns
  // and no drain is needed.
  EXPECT_FALSE(page->worker);
  EXPECT_EQ(page->notice, "executable has no parent directory");
  EXPECT_TRUE(fs::exists(folder / "job.json"));
}

}  // namespace
}  // namespace morva::ssh_page::test
