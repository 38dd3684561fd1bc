// labels: root
// resource_lock: loop_devices
// The destination identity of a disk job keeps every byte of the disk's
// serial and model: bytes that are not UTF-8 (a SCSI serial may hold 0xFF)
// are written \xNN and a backslash doubled, so two different serials never
// share an identity and the journal stores and compares it unchanged
// checkpoint after checkpoint. A presented disk whose serial holds 0xFF is
// refused before anything is written.
#include <gtest/gtest.h>

#include <set>

#include "core/utf8.hpp"
#include "ssh_jobs/job_harness.hpp"
#include "ssh_jobs/ssh_disk_job.hpp"
#include "support/disk_write_fixture.hpp"
#include "support/fixtures.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;
constexpr std::uint64_t kMiB = 1u << 20;

disk::LocalDisk local_disk(std::string serial, std::string model = "Fixture Disk") {
  disk::LocalDisk d;
  d.path = "\\\\.\\PhysicalDrive7";
  d.serial = std::move(serial);
  d.model = std::move(model);
  d.size_bytes = 16 * kMiB;
  d.logical_sector_bytes = 512;
  return d;
}

TEST(DestinationIdentity, EveryByteOfTheSerialAndModelIsKept) {
  struct Case {
    const char* name;
    std::string serial, model, identity;
  } cases[] = {
      {"plain", " Ser-1 ", "Fixture  Disk", "usb:ser-1:fixture disk:16777216:512"},
      {"a byte 0xFF", "DST-\xFF-1", "Fixture Disk", "usb:dst-\\xff-1:fixture disk:16777216:512"},
      {"the replacement character", "DST-\xEF\xBF\xBD-1", "Fixture Disk", "usb:dst-\xEF\xBF\xBD-1:fixture disk:16777216:512"},
      {"the text \\xff", "DST-\\xff-1", "Fixture Disk", "usb:dst-\\\\xff-1:fixture disk:16777216:512"},
      {"a lone lead byte", "DST-\xC3", "Fixture Disk", "usb:dst-\\xc3:fixture disk:16777216:512"},
      {"a two-byte letter", "DST-\xC3\xA9", "Fixture Disk", "usb:dst-\xC3\xA9:fixture disk:16777216:512"},
      {"a model byte 0x80", "SER", "Disk \x80", "usb:ser:disk \\x80:16777216:512"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = destination_portable_identity(local_disk(c.serial, c.model));
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(*identity, c.identity);
    EXPECT_TRUE(utf8_is_valid(*identity));
    EXPECT_TRUE(seen.insert(*identity).second);
  }
}

imaging::TransferJournal disk_journal(const std::string& destination_identity) {
  imaging::TransferJournal j;
  j.id = *transfer::transfer_id_generate();
  j.kind = imaging::TransferKind::disk;
  j.phase = imaging::TransferPhase::planned;
  j.source_description = "127.0.0.1:22 /dev/sdb";
  j.destination_description = "\\\\.\\PhysicalDrive7";
  j.source_identity = "remote|dev:8:16";
  j.destination_identity = destination_identity;
  j.total_source_bytes = 8 * kMiB;
  j.settings_fingerprint = std::string(64, 'a');
  return j;
}

// The journal of a disk whose serial holds 0xFF is stored, read back with the
// same identity and accepted again at the next checkpoint.
TEST(DestinationIdentity, AJournalKeepsTheIdentityOfASerialWithAByteFF) {
  morva::test::TempDir dir;
  const fs::path root = dir / "transfers";
  fs::create_directory(root);
  auto identity = destination_portable_identity(local_disk("DST-\xFF-1"));
  ASSERT_TRUE(identity) << identity.error().message();
  imaging::TransferJournal journal = disk_journal(*identity);
  ASSERT_TRUE(transfer::transfer_journal_store(root, journal));
  auto stored = transfer::transfer_journal_load(root, journal.id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->destination_identity, *identity);

  // The next checkpoint: the identity the job computes again is the stored one.
  auto again = destination_portable_identity(local_disk("DST-\xFF-1"));
  ASSERT_TRUE(again);
  imaging::TransferJournal next = journal;
  next.destination_identity = *again;
  next.phase = imaging::TransferPhase::copying;
  next.committed_source_bytes = next.committed_output_bytes = 4 * kMiB;
  auto checkpoint = transfer::transfer_journal_store(root, next);
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_EQ(transfer::transfer_journal_load(root, journal.id)->committed_source_bytes, 4 * kMiB);
}

// A local disk presented with a serial holding 0xFF: the inventory lists it,
// and the job is refused before anything reaches the disk or the state store.
TEST(DestinationIdentity, APresentedDiskWhoseSerialHoldsAByteFFIsRefusedBeforeAnyWrite) {
  MORVA_REQUIRE_ROOT();
  morva::test::DiskSet set;
  set.add("dst", 16 * kMiB, true);
  const std::string suffix = "-" + std::to_string(::getpid());
  set.disks[0].serial = "MV-\xFF" + suffix;
  ASSERT_TRUE(set.attach());
  JobHarness h;
  const std::string content = morva::test::random_bytes(6 * kMiB, 41);
  h.disk_->bytes.assign(content.begin(), content.end());
  const std::string before = morva::test::sha256_of_file(set.device(0));

  const int status = morva::test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto all = disk::windows_disk_inventory();
    ASSERT_TRUE(all) << all.error().message();
    std::optional<disk::LocalDisk> listed;
    for (const auto& d : *all)
      if (d.serial && d.serial->starts_with("MV-") && d.serial->ends_with(suffix))
        listed = d;
    ASSERT_TRUE(listed) << "the presented disk is not listed";
    auto config = h.image_config(imaging::ImageFormat::Zstandard, "unused.img.zst");
    config.destination = transfer::DiskDestination{transfer::LocalDiskSelection{
        listed->path, listed->size_bytes, listed->logical_sector_bytes.value_or(0), listed->model,
        listed->serial.value_or(""), listed->connection ? listed->connection->bus : std::nullopt}};
    config.repair_gpt = true;
    const JobRun run = h.run(config);
    const auto* outcome = transfer_outcome(run);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_NE(outcome->error().message(), "transfer checkpoint changed identity/settings or moved backwards");
    EXPECT_TRUE(h.saved_ids().empty());
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(morva::test::sha256_of_file(set.device(0)), before);
}

}  // namespace
}  // namespace morva::ssh_jobs
