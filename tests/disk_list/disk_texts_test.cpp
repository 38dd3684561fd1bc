// labels: unit
#include "disk_list/disk_texts.hpp"

#include <gtest/gtest.h>

#include "ui/log_text_chunks.hpp"
#include "disk/destination_lock.hpp"
#include "platform/storage_fixtures.hpp"

namespace morva::page_parts {
namespace {

// Both "known" flags are set and no protecting flag is, so the disk counts as eligible. A test can
// then turn on one flag, such as is_boot, and see the effect of that flag alone. The size of 1536
// MiB shows as "1.5 GiB".
disk::LocalDisk sata_disk() {
  disk::LocalDisk d;
  d.path = "\\\\.\\PhysicalDrive3";
  d.model = "Fixture SSD";
  d.serial = "TEXTS-SERIAL-1";
  d.size_bytes = 1536ull << 20;
  d.logical_sector_bytes = 512;
  d.kind = disk::DiskKind::Internal;
  d.connection = ConnectionInfo{ConnectionBus::Sata};
  d.protection_facts_complete = true;
  d.executable_host_known = true;
  return d;
}

TEST(LogTextChunks, LinesAndPiecesOf180Characters) {
  EXPECT_EQ(ui::log_text_chunks(""), std::vector<std::string>{});
  // Empty lines yield no chunk, and the carriage return of a Windows line ending is removed.
  EXPECT_EQ(ui::log_text_chunks("a\n\nb\r\n\n"), (std::vector<std::string>{"a", "b"}));
  std::string long_line(400, 'x');
  // A line of 400 characters splits into pieces of 180, 180 and 40.
  auto pieces = ui::log_text_chunks(long_line);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 180u);
  EXPECT_EQ(pieces[2].size(), 40u);
  // Characters, not bytes: 181 two-byte letters give 180 and 1.
  std::string accents;
  for (int i = 0; i < 181; ++i) accents += "\u00e9";
  pieces = ui::log_text_chunks(accents);
  ASSERT_EQ(pieces.size(), 2u);
  // std::string counts bytes, so 180 letters of two bytes each measure 360. A cut made at 180
  // bytes would give 90 letters here.
  EXPECT_EQ(pieces[0].size(), 360u);
  EXPECT_EQ(pieces[1], "\u00e9");
  ui::LogTextChunks it("one\ntwo");
  EXPECT_EQ(ui::log_text_chunks_next(it), "one");
  EXPECT_EQ(ui::log_text_chunks_next(it), "two");
  EXPECT_EQ(ui::log_text_chunks_next(it), std::nullopt);
  // Asking again after the end still gives nothing, so a caller may poll past the last chunk.
  EXPECT_EQ(ui::log_text_chunks_next(it), std::nullopt);
}

TEST(DiskTexts, ProtectionKindAndReasonTextsInBothLanguages) {
  EXPECT_EQ(disk_protection_class_text(disk::DiskProtection::SystemBootOrSwap, ui::Language::English),
            "Protected: system, boot, or swap disk");
  EXPECT_EQ(disk_protection_class_text(disk::DiskProtection::SystemBootOrSwap, ui::Language::Spanish),
            "Protegido: disco de sistema, arranque o intercambio");
  EXPECT_EQ(disk_protection_class_text(disk::DiskProtection::UsbAncestryUnverified, ui::Language::Spanish),
            "Protegido: no se ha verificado la conexión USB");
  EXPECT_EQ(disk_protection_class_text(disk::DiskProtection::HostMappingUnresolved, ui::Language::English),
            "Protected: device or host mapping is unresolved");
  // An eligible disk has no protection to name, so its text is empty and not a word for "none".
  EXPECT_EQ(disk_protection_class_text(disk::DiskProtection::Eligible, ui::Language::Spanish), "");
  // The English text doubles as the lookup key: asking in English returns it unchanged, and asking
  // in Spanish returns its translation. Rewording a reason means changing its key here as well.
  struct Reason {
    const char* english;
    const char* spanish;
  } reasons[] = {
      {"Disk capacity is unknown or zero", "Capacidad del disco desconocida o cero"},
      {"USB device identity or ancestry verification failed; see Log",
       "No se pudo verificar la identidad o conexión USB; consulte el registro"},
      {"Disk transport is unknown", "Transporte del disco desconocido"},
      {"Disk logical sector size is missing, invalid, or inconsistent with capacity",
       "Tamaño de sector lógico ausente, inválido o inconsistente con la capacidad"},
  };
  for (const Reason& r : reasons) {
    EXPECT_EQ(ineligibility_reason_text(ui::Language::English, r.english), r.english);
    EXPECT_EQ(ineligibility_reason_text(ui::Language::Spanish, r.english), r.spanish);
  }
  EXPECT_EQ(disk_kind_label(disk::DiskKind::ExternalUsb, ui::Language::Spanish), "USB externo");
  EXPECT_EQ(disk_kind_label(disk::DiskKind::OtherExternal, ui::Language::English), "External disk");
}

TEST(DiskTexts, SizesAndConnections) {
  EXPECT_EQ(format_byte_size(0), "0 B");
  // The unit changes at 1024: 1023 stays in whole bytes without a decimal, and 1536 / 1024 gives
  // 1.5 KiB.
  EXPECT_EQ(format_byte_size(1023), "1023 B");
  EXPECT_EQ(format_byte_size(1536), "1.5 KiB");
  EXPECT_EQ(format_byte_size(256ull << 30), "256.0 GiB");
  // TiB is kept even at 2048, where a larger unit would be possible.
  EXPECT_EQ(format_byte_size(2048ull << 40), "2048.0 TiB");
  EXPECT_EQ(connection_text(ConnectionInfo{ConnectionBus::Usb, 5000000, false, UsbTransport::Uas}), "USB \u00b7 5 Gbps \u00b7 UAS");
  // The third value marks the speed as a bound and not an exact figure. 480000 kbps then prints as
  // "at most" 480 Mbps, while the 5000000 kbps disk in the report test below prints as "at least"
  // 5 Gbps. The two ids are printed in hexadecimal.
  EXPECT_EQ(connection_text(ConnectionInfo{ConnectionBus::Usb, 480000, true, UsbTransport::BulkOnly, 0x0781, 0x5583}),
            "USB \u00b7 \u2265480 Mbps \u00b7 Bulk Only \u00b7 0781:5583");
  // 1500 kbps is not a whole number of Mbps, so it stays in kbps. For USB, a missing speed or
  // transport is spelled out as unknown.
  EXPECT_EQ(connection_text(ConnectionInfo{ConnectionBus::Usb, 1500}), "USB \u00b7 1500 kbps \u00b7 transport unknown");
  EXPECT_EQ(connection_text(ConnectionInfo{ConnectionBus::Usb}), "USB \u00b7 speed unknown \u00b7 transport unknown");
  // Other buses leave out a missing speed or transport without a word. The ids are padded to four
  // digits, so 1 and 2 become 0001:0002.
  EXPECT_EQ(connection_text(ConnectionInfo{ConnectionBus::Nvme, {}, false, {}, 1, 2}), "NVMe \u00b7 0001:0002");
  EXPECT_EQ(connection_text(ConnectionInfo{}), "Unknown interface");
}

TEST(DiskTexts, DetailsInBothLanguages) {
  disk::LocalDisk d = sata_disk();
  EXPECT_EQ(disk_details_text(ui::Language::English, d),
            "Path: \\\\.\\PhysicalDrive3\nCapacity: 1.5 GiB\nModel: Fixture SSD\nSerial: TEXTS-SERIAL-1\n"
            "Logical sector: 512 bytes\nSATA");
  // With the optional fields emptied, each line keeps its label and shows a fallback value, while
  // the missing connection replaces its whole line with a sentence.
  d.model.reset();
  d.serial.reset();
  d.logical_sector_bytes.reset();
  d.connection.reset();
  EXPECT_EQ(disk_details_text(ui::Language::Spanish, d),
            "Ruta: \\\\.\\PhysicalDrive3\nCapacidad: 1.5 GiB\nModelo: Unknown\nNúmero de serie: Unknown\n"
            "Sector lógico: Desconocido\nDetalles de conexión no disponibles");
}

TEST(DiskTexts, ProtectionTextFollowsTheLock) {
  disk::LocalDisk d = sata_disk();
  // The lock is found by serial, so the process id keeps test processes running at the same time
  // from seeing each other's lock.
  d.serial = "TEXTS-LOCK-" + std::to_string(::getpid());
  // The first value says whether the disk may be used as a destination, and the second is the text
  // to show for it.
  auto free_text = disk_protection_text(ui::Language::English, d);
  EXPECT_TRUE(free_text.first);
  EXPECT_EQ(free_text.second, "Eligible whole disk; disk access may require additional permissions");
  {
    // The lock lives for the enclosing block. While it is held the disk reads as busy, and leaving
    // the block releases it, so the check after the block finds the disk free again.
    auto lock = disk::destination_lock_acquire(*d.serial);
    ASSERT_TRUE(lock) << lock.error().message();
    auto busy = disk_protection_text(ui::Language::Spanish, d);
    EXPECT_FALSE(busy.first);
    EXPECT_EQ(busy.second, "Ocupado en otra operación en curso");
  }
  EXPECT_TRUE(disk_protection_text(ui::Language::English, d).first);
  // The lock is free at this point, so the refusal comes from the boot flag alone.
  d.is_boot = true;
  EXPECT_EQ(disk_protection_text(ui::Language::English, d),
            (std::pair<bool, std::string>{false, "Protected: system, boot, or swap disk"}));
}

TEST(DiskVerificationReport, GoldenLines) {
  platform::FixtureOpener opener;  // nothing opens: the USB check fails to open
  platform::FixtureDeviceTree tree;
  platform::FixtureStorage storage;
  // The disk system holds plain pointers to the three fixtures, so they are declared before it and
  // must outlive it.
  disk::DiskSystem sys{&storage, &opener, &tree};

  disk::LocalDisk sata = sata_disk();
  // The destination line depends on the lock for this serial, so the process id keeps another test
  // process from turning it into "busy".
  sata.serial = "GOLDEN-SATA-" + std::to_string(::getpid());
  disk::LocalDisk usb = sata_disk();
  usb.path = "\\\\.\\PhysicalDrive5";
  usb.kind = disk::DiskKind::ExternalUsb;
  // A serial this long pushes its line past the 180-character limit, so the report has to split
  // it: the label's 8 characters and 172 of the serial come first, then the remaining 28.
  usb.serial = std::string(200, 'S');
  usb.connection = ConnectionInfo{ConnectionBus::Usb, 5000000, true, UsbTransport::Uas, 0x0781, 0x5583};
  // The system flag decides the destination line, while the source line reports the failed USB
  // check, so this disk shows that the two verdicts are reached separately.
  usb.is_system = true;

  auto lines = disk_verification_report_lines({sata, usb}, sys);
  std::vector<std::string> expected = {
      "Path: \\\\.\\PhysicalDrive3",
      "Capacity: 1.5 GiB",
      "Model: Fixture SSD",
      "Serial: " + *sata.serial,
      "Logical sector: 512 bytes",
      "SATA",
      "Source: Eligible read-only source",
      "Destination: Eligible whole disk; disk access may require additional permissions",
      "Class: Internal; USB ancestry verified: false; protection metadata known: true; executable mapping known: true; "
      "system: false; boot: false; swap: false; executable host: false",
      "Path: \\\\.\\PhysicalDrive5",
      "Capacity: 1.5 GiB",
      "Model: Fixture SSD",
      // 8 + 200 characters: cut at 180.
      "Serial: " + std::string(172, 'S'),
      std::string(28, 'S'),
      "Logical sector: 512 bytes",
      "USB \u00b7 \u22655 Gbps \u00b7 UAS \u00b7 0781:5583",
      "Source: USB device identity or ancestry verification failed; see Log",
      "Destination: Protected: system, boot, or swap disk",
      "Class: ExternalUsb; USB ancestry verified: false; protection metadata known: true; executable mapping "
      "known: true; system: true; boot: false; swap: false; executable host: false",
      "Windows USB verification failed: cannot open \\\\.\\PhysicalDrive5: No such file or directory (os error 2) "
      "(kind NotFound, OS code Some(2))",
  };
  // The whole list is compared, so an extra, missing or reordered line fails too. The reason the
  // USB check failed comes last, after that disk's class line.
  EXPECT_EQ(lines, expected);
}

TEST(DiskInventoryReportWorker, SendsTheListAndLinesOrTheError) {
  platform::FixtureOpener opener;
  platform::FixtureDeviceTree tree;
  platform::FixtureStorage storage;
  disk::DiskSystem sys{&storage, &opener, &tree};
  std::vector<DiskInventoryReport> sent;
  // A failed inventory still sends one report, holding the error and no lines, so a receiver
  // waiting for an answer gets one.
  disk_inventory_report_worker([] { return Result<std::vector<disk::LocalDisk>>(fail(ErrorKind::TimedOut, "late")); },
                               [&](DiskInventoryReport r) { sent.push_back(std::move(r)); }, sys);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].disks);
  EXPECT_TRUE(sent[0].disk_reports.empty());
  disk_inventory_report_worker(
      [] { return Result<std::vector<disk::LocalDisk>>(std::vector<disk::LocalDisk>{sata_disk()}); },
      [&](DiskInventoryReport r) { sent.push_back(std::move(r)); }, sys);
  // The list keeps the first call's report, so a count of 2 means that the second call sent
  // exactly one.
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[1].disks);
  ASSERT_EQ(sent[1].disk_reports.size(), 1u);
  // An eligible SATA disk gives nine lines: six of details, then source, destination and class. No
  // USB failure line follows, because the disk is not on USB.
  EXPECT_EQ(sent[1].disk_reports[0].size(), 9u);
}

}  // namespace
}  // namespace morva::page_parts
