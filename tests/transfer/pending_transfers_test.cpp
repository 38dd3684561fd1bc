// labels: root
// The saved-transfers scan and removal over crafted state trees on a tmpfs
// mounted in a private mount namespace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/presented_disks.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"
#include "transfer/pending_transfers.hpp"
#include "transfer/ssh_job_samples.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::transfer {
namespace {

namespace fs = std::filesystem;
using namespace test_samples;
using test::write_file;

// Mounting needs root, which is why each test checks for it first. The mount point is made
// beforehand, and a failed mount returns from the inner function before `body` runs. The status
// check makes a non-zero result of the private run fail the calling test.
void on_tmpfs(const std::function<void(const fs::path& mount)>& body) {
  test::TempDir dir;
  const fs::path mount = dir / "mnt";
  fs::create_directory(mount);
  const int status = test::run_in_private_mounts([&] {
    ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=256m"), 0) << std::strerror(errno);
    body(mount);
  });
  EXPECT_EQ(status, 0);
}

// A checkpoint of a disk copy caught in the middle. Its descriptions and identities are fixed
// sample texts; what varies is the id, which should equal the folder name, and the fingerprint of
// the settings.
imaging::TransferJournal journal_for(const std::string& id, const SshJobConfig& config) {
  imaging::TransferJournal j;
  j.id = id;
  j.kind = imaging::TransferKind::disk;
  j.phase = imaging::TransferPhase::copying;
  j.source_description = "root@10.0.0.7:/dev/nvme0n1";
  j.destination_description = "/dev/sdc";
  j.source_identity = "remote|dev:259:0";
  j.destination_identity = "disk|USB-77";
  j.total_source_bytes = 4096000;
  // This ties a checkpoint to its job file: the listing accepts the pair only when the stored job
  // yields the same fingerprint.
  j.settings_fingerprint = *job_settings_fingerprint(config);
  return j;
}

// A transfer folder with the given files; `mtime` stamps resume.json.
void saved_transfer(const fs::path& root, const std::string& id, bool with_journal, bool with_config,
                    const SshJobConfig& journal_settings, const SshJobConfig& config, time_t mtime = 1700000000) {
  // The root must exist already, since only the last folder is made. The journal and the job file
  // take separate settings so that a caller can make them disagree.
  fs::create_directory(root / id);
  if (with_journal) {
    write_file(root / id / "resume.json", transfer_journal_to_json(journal_for(id, journal_settings)).value());
    // Stamped after the write, which would otherwise set the time anew. The half second on top
    // lets the tests see that a row's time is in whole seconds.
    const struct timespec times[2] = {{mtime, 500000000}, {mtime, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / id / "resume.json").c_str(), times, 0), 0);
  }
  if (with_config) {
    // A copy, so that the id can follow the folder name without changing the caller's job.
    SshJobConfig stored = config;
    stored.id = id;
    write_file(root / id / "job.json", *ssh_job_config_to_json(stored));
  }
}

// Builds a 32-character id: 'b' gives b followed by 31 zeros. The first character alone then
// decides how such ids sort.
std::string id_of(char first, char fill = '0') { return std::string(1, first) + std::string(31, fill); }

// Only the application folder exists beforehand, so the listing itself has to make work/transfers
// and report an empty result, not an error.
TEST(PendingTransfers, MissingRootIsCreatedAndListsNothing) {
  MORVA_REQUIRE_ROOT();
  on_tmpfs([](const fs::path& mount) {
    const fs::path exe = mount / "app";
    fs::create_directory(exe);
    auto rows = pending_transfers_list(exe);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_TRUE(rows->empty());
    EXPECT_TRUE(fs::is_directory(exe / "work" / "transfers"));
  });
}

// Puts one entry of each kind side by side and expects a row for every one: a broken entry carries
// its problem and neither hides the others nor fails the listing.
TEST(PendingTransfers, EveryEntryBecomesARowInByteOrder) {
  MORVA_REQUIRE_ROOT();
  on_tmpfs([](const fs::path& mount) {
    const fs::path exe = mount / "app";
    const fs::path root = exe / "work" / "transfers";
    fs::create_directories(root);
    const SshJobConfig job = disk_job();
    SshJobConfig other = disk_job();
    // One changed setting is enough to give the job another fingerprint than the one in the
    // journal; the mismatch entry below uses this.
    other.block_mib = 8;

    const std::string usable = id_of('b');
    const std::string upper = id_of('B');
    const std::string no_journal = id_of('1');
    const std::string no_config = id_of('c');
    const std::string mismatch = id_of('d');
    const std::string malformed = id_of('e');
    saved_transfer(root, usable, true, true, job, job, 1700000001);
    saved_transfer(root, upper, true, true, job, job);
    saved_transfer(root, no_journal, false, true, job, job);
    saved_transfer(root, no_config, true, false, job, job, 1700000002);
    saved_transfer(root, mismatch, true, true, job, other);
    fs::create_directory(root / malformed);
    // Well-formed JSON that lacks the journal's fields, so the file parses as JSON but is still
    // refused as a journal.
    write_file(root / malformed / "resume.json", "{\"version\":1}");
    write_file(root / id_of('f'), "stray file named like a transfer");
    // Points at a folder that is itself listed as usable, so the row can only be refused because
    // the entry is a link.
    fs::create_directory_symlink(root / usable, root / id_of('a'));
    fs::create_directory(root / "Zbad-name");
    // The byte FF cannot occur in UTF-8. The expected row shows the replacement character EF BF BD
    // in its place, but is sorted by the raw byte.
    fs::create_directory(root / "b\xFFname");

    auto rows = pending_transfers_list(exe);
    ASSERT_TRUE(rows) << rows.error().message();
    // The two flags say which parts a row still offers. A journal without its job file is kept,
    // and so is a job without a journal; when the two disagree, the journal stays and the job is
    // withheld.
    struct Expected {
      std::string name;
      std::string problem;  // empty: usable
      bool journal;
      bool config;
    };
    // A transfer stopped before its first checkpoint shows what it wrote to.
    const std::vector<Expected> expected = {
        {no_journal, std::string(kNoCheckpointProblem), false, true},
        {upper, "", true, true},
        {"Zbad-name", "transfer directory name is invalid", false, false},
        {id_of('a'), "transfer entry is not a safe directory", false, false},
        {usable, "", true, true},
        {"b\xEF\xBF\xBDname", "transfer directory name is invalid", false, false},
        {no_config, std::string(kNoJobFileProblem), true, false},
        {mismatch, "job config does not match its checkpoint", true, false},
        {malformed, "resume journal is malformed", false, false},
        {id_of('f'), "transfer entry is not a safe directory", false, false},
    };
    // Fatal, because the loop below indexes the rows by the expected count. The order is that of
    // unsigned bytes: '1', 'B', 'Z', 'a', 'b', then 'c' to 'f', and b0... comes before b followed
    // by FF.
    ASSERT_EQ(rows->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const PendingTransfer& row = (*rows)[i];
      const Expected& want = expected[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(row.name, want.name);
      EXPECT_EQ(row.problem.value_or(""), want.problem);
      EXPECT_EQ(row.journal.has_value(), want.journal);
      EXPECT_EQ(row.config.has_value(), want.config);
      EXPECT_EQ(row.usable(), want.problem.empty());
    }
    // Rows 4 and 6 are the usable entry and the one without a job file, each with its own stamp.
    // Row 0 has no resume.json and therefore no time.
    EXPECT_EQ((*rows)[4].modified, 1700000001u);
    EXPECT_EQ((*rows)[6].modified, 1700000002u);
    EXPECT_EQ((*rows)[0].modified, std::nullopt);
    EXPECT_EQ((*rows)[4].config->id, usable);
    EXPECT_EQ((*rows)[4].journal->id, usable);
  });
}

// Checks both sides of the limit: 10,000 entries are listed in full, and one more makes the whole
// listing fail instead of being cut short.
TEST(PendingTransfers, AtMostTenThousandEntries) {
  MORVA_REQUIRE_ROOT();
  on_tmpfs([](const fs::path& mount) {
    const fs::path exe = mount / "app";
    const fs::path root = exe / "work" / "transfers";
    fs::create_directories(root);
    char name[16];
    for (int i = 0; i < 10000; ++i) {
      // Zero padding makes byte order equal to number order, so the first and last rows can be
      // named below.
      std::snprintf(name, sizeof name, "e%05d", i);
      // Empty plain files are enough, since an entry that is no transfer folder still gets a row
      // and counts towards the limit.
      const int fd = ::open((root / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    auto rows = pending_transfers_list(exe);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), 10000u);
    EXPECT_EQ(rows->front().name, "e00000");
    EXPECT_EQ(rows->back().name, "e09999");
    fs::create_directory(root / "one-more");
    auto refused = pending_transfers_list(exe);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().message(), "too many pending SSH jobs");
  });
}

// The steps share one saved transfer and depend on their order: the scans and the cancelled
// removal must leave it in place for the real removal, and the last step needs it gone.
TEST(PendingTransfers, WorkersSendOneResultOrNone) {
  MORVA_REQUIRE_ROOT();
  on_tmpfs([](const fs::path& mount) {
    const fs::path exe = mount / "app";
    const fs::path root = exe / "work" / "transfers";
    fs::create_directories(root);
    // Random: the removal takes the machine-wide transfer lock.
    const std::string id = *transfer_id_generate();
    saved_transfer(root, id, true, true, disk_job(), disk_job());
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    auto running = std::make_shared<std::atomic<bool>>(false);

    {
      auto [tx, rx] = channel<SavedTransfersResult>();
      pending_transfers_scan(exe, cancelled, std::move(tx));
      auto got = rx.recv();
      // A cancelled scan sends nothing, so the receiver sees the channel close without a value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), RecvError::Closed);
    }
    {
      auto [tx, rx] = channel<SavedTransfersResult>();
      pending_transfers_scan(exe, running, std::move(tx));
      auto got = rx.recv();
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->rows);
      ASSERT_EQ(got->rows->size(), 1u);
      EXPECT_TRUE(got->rows->front().usable());
      // After the one result the channel is closed, which shows that no second one follows.
      EXPECT_EQ(rx.recv().error(), RecvError::Closed);
    }
    {
      auto [tx, rx] = channel<TransferRemoveResult>();
      transfer_state_remove_worker(exe, id, id, cancelled, std::move(tx));
      auto got = rx.recv();
      // Unlike the scan, a cancelled removal still answers, with the id and an Interrupted error,
      // and leaves the folder untouched.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->id, id);
      ASSERT_FALSE(got->outcome);
      EXPECT_EQ(got->outcome.error().kind(), ErrorKind::Interrupted);
      EXPECT_EQ(got->outcome.error().message(), "cancelled");
      EXPECT_TRUE(fs::exists(root / id));
    }
    {
      auto [tx, rx] = channel<TransferRemoveResult>();
      transfer_state_remove_worker(exe, id, id, running, std::move(tx));
      auto got = rx.recv();
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->outcome);
      EXPECT_FALSE(fs::exists(root / id));
    }
    {
      auto [tx, rx] = channel<TransferRemoveResult>();
      // The same removal again: the folder went in the step before, so this reports NotFound and
      // not a second success.
      transfer_state_remove_worker(exe, id, id, running, std::move(tx));
      auto got = rx.recv();
      ASSERT_TRUE(got);
      ASSERT_FALSE(got->outcome);
      EXPECT_EQ(got->outcome.error().kind(), ErrorKind::NotFound);
    }
  });
}

}  // namespace
}  // namespace morva::transfer
