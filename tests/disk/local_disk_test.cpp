// labels: unit
#include "disk/local_disk.hpp"

#include <gtest/gtest.h>

namespace morva::disk {
namespace {

// Baseline that passes all the checks, so its table row expects Eligible with no reason. Other
// rows start here or from verified_usb and alter just the fields under test. A new fact that
// local_disk_protection_class depends on must be set here too, or unrelated rows change their
// result.
LocalDisk eligible_sata() {
  LocalDisk d;
  d.path = "\\\\.\\PhysicalDrive3";
  d.model = "Fixture SSD";
  d.serial = "S3R1AL";
  // Gives 1,000,000 whole sectors of 512 bytes. Capacity must divide evenly by the sector size:
  // the odd-size row uses 1000000001, which leaves a remainder of 1 and earns the sector reason.
  d.size_bytes = 512ull * 1000000;
  d.logical_sector_bytes = 512;
  d.kind = DiskKind::Internal;
  d.connection = ConnectionInfo{ConnectionBus::Sata};
  d.protection_facts_complete = true;
  d.executable_host_known = true;
  return d;
}

LocalDisk verified_usb() {
  LocalDisk d = eligible_sata();
  d.kind = DiskKind::ExternalUsb;
  // Positional fields: bus, speed in kbps, the lower-bound flag, transport, vendor id and product
  // id. Reordering ConnectionInfo would silently shift the two integer ids.
  d.connection = ConnectionInfo{ConnectionBus::Usb, 5000000, true, UsbTransport::Uas, 0x0781, 0x5583};
  d.usb_identity_verified = true;
  return d;
}

struct Case {
  const char* name;
  std::function<void(LocalDisk&)> change;
  // A function pointer rather than a stored disk, so every row mutates a fresh copy and no change
  // leaks into the next one.
  LocalDisk (*base)();
  DiskProtection protection;
  // Checked apart from protection, because the two can disagree: a disk without a serial is still
  // Eligible yet carries a reason, and a page file disk is protected with no reason at all.
  std::optional<std::string> reason;
};

TEST(LocalDiskDecisions, ProtectionClassAndReasonTable) {
  const std::string usb_reason = "USB device identity or ancestry verification failed; see Log";
  const std::string sector_reason = "Disk logical sector size is missing, invalid, or inconsistent with capacity";
  // Rows with two problems pin the precedence. Incomplete facts win over the boot flag
  // (HostMappingUnresolved), the system flag wins over an unknown kind (SystemBootOrSwap), and
  // zero capacity is reported before a missing sector size. The reason ignores the protection
  // flags, so the system disk of unknown kind still reports its unknown transport.
  std::vector<Case> cases = {
      {"eligible sata", [](LocalDisk&) {}, eligible_sata, DiskProtection::Eligible, std::nullopt},
      {"eligible usb", [](LocalDisk&) {}, verified_usb, DiskProtection::Eligible, std::nullopt},
      {"boot disk with incomplete facts",
       [](LocalDisk& d) { d.is_boot = true; d.protection_facts_complete = false; }, eligible_sata,
       DiskProtection::HostMappingUnresolved, std::nullopt},
      {"system disk of unknown kind", [](LocalDisk& d) { d.is_system = true; d.kind = DiskKind::Unknown; },
       eligible_sata, DiskProtection::SystemBootOrSwap, "Disk transport is unknown"},
      {"page file disk", [](LocalDisk& d) { d.hosts_page_file = true; }, eligible_sata,
       DiskProtection::SystemBootOrSwap, std::nullopt},
      {"executable host", [](LocalDisk& d) { d.hosts_executable = true; }, eligible_sata,
       DiskProtection::HostsExecutable, std::nullopt},
      {"executable host unknown", [](LocalDisk& d) { d.executable_host_known = false; }, eligible_sata,
       DiskProtection::HostMappingUnresolved, std::nullopt},
      {"internal bus other", [](LocalDisk& d) { d.connection->bus = ConnectionBus::Other; }, eligible_sata,
       DiskProtection::Eligible, std::nullopt},
      {"internal bus usb", [](LocalDisk& d) { d.connection->bus = ConnectionBus::Usb; }, eligible_sata,
       DiskProtection::TransportNotValidated, "Disk connection bus is missing or inconsistent"},
      {"internal bus unknown", [](LocalDisk& d) { d.connection->bus = ConnectionBus::Unknown; }, eligible_sata,
       DiskProtection::TransportNotValidated, "Disk connection bus is missing or inconsistent"},
      {"internal without connection", [](LocalDisk& d) { d.connection.reset(); }, eligible_sata,
       DiskProtection::TransportNotValidated, "Disk connection bus is missing or inconsistent"},
      {"other external with absent bus", [](LocalDisk& d) { d.kind = DiskKind::OtherExternal; d.connection->bus.reset(); },
       eligible_sata, DiskProtection::TransportNotValidated, "Disk connection bus is missing or inconsistent"},
      {"usb kind reporting nvme", [](LocalDisk& d) { d.connection->bus = ConnectionBus::Nvme; }, verified_usb,
       DiskProtection::UsbAncestryUnverified, usb_reason},
      {"usb not verified", [](LocalDisk& d) { d.usb_identity_verified = false; }, verified_usb,
       DiskProtection::UsbAncestryUnverified, usb_reason},
      {"unknown kind", [](LocalDisk& d) { d.kind = DiskKind::Unknown; }, eligible_sata,
       DiskProtection::UnknownDeviceType, "Disk transport is unknown"},
      {"serial of three spaces", [](LocalDisk& d) { d.serial = "   "; }, eligible_sata, DiskProtection::Eligible,
       "Disk serial number is missing or could not be verified"},
      {"no serial", [](LocalDisk& d) { d.serial.reset(); }, eligible_sata, DiskProtection::Eligible,
       "Disk serial number is missing or could not be verified"},
      {"sector 512, odd size", [](LocalDisk& d) { d.size_bytes = 1000000001; }, eligible_sata,
       DiskProtection::Eligible, sector_reason},
      {"sector 0", [](LocalDisk& d) { d.logical_sector_bytes = 0; }, eligible_sata, DiskProtection::Eligible,
       sector_reason},
      {"sector 520", [](LocalDisk& d) { d.logical_sector_bytes = 520; d.size_bytes = 520 * 1000; }, eligible_sata,
       DiskProtection::Eligible, sector_reason},
      {"size 0 and no sector", [](LocalDisk& d) { d.size_bytes = 0; d.logical_sector_bytes.reset(); },
       eligible_sata, DiskProtection::Eligible, "Disk capacity is unknown or zero"},
  };
  // Both functions see the same changed disk. EXPECT keeps the loop going after a mismatch, and
  // the streamed name tells which row failed.
  for (const auto& c : cases) {
    LocalDisk d = c.base();
    c.change(d);
    EXPECT_EQ(local_disk_protection_class(d), c.protection) << c.name;
    EXPECT_EQ(local_disk_ineligibility_reason(d), c.reason) << c.name;
  }
}

// Pins the numeric values, so inserting or reordering enumerators ahead of these two fails here
// even though the table above, which compares by name, would still pass.
TEST(LocalDiskDecisions, ProtectionCodes) {
  EXPECT_EQ(static_cast<int>(DiskProtection::NotEligibleByPolicy), 4);
  EXPECT_EQ(static_cast<int>(DiskProtection::UsbAncestryUnverified), 7);
}

// Compares the exact text, which makes key order and the absence of spaces part of the contract.
// The lower-bound key is left out when false and appears right after the speed when true. Ids are
// written in decimal.
TEST(ConnectionInfoJson, WritesKeysInFieldOrder) {
  ConnectionInfo usb{ConnectionBus::Usb, 5000000, false, UsbTransport::Uas, 1234, 4660};
  EXPECT_EQ(connection_info_to_json(usb),
            R"({"bus":"usb","usb_speed_kbps":5000000,"active_transport":"uas","vendor_id":1234,"product_id":4660})");
  usb.usb_speed_is_lower_bound = true;
  EXPECT_EQ(connection_info_to_json(usb),
            R"({"bus":"usb","usb_speed_kbps":5000000,"usb_speed_is_lower_bound":true,"active_transport":"uas","vendor_id":1234,"product_id":4660})");
}

// Missing keys read as the default ConnectionInfo. Writing that back does not give "{}" again:
// five keys appear as null, while the lower-bound flag, being false, stays out.
TEST(ConnectionInfoJson, EmptyObjectRoundTrip) {
  auto c = connection_info_from_json("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ConnectionInfo{});
  EXPECT_EQ(connection_info_to_json(*c),
            R"({"bus":null,"usb_speed_kbps":null,"active_transport":null,"vendor_id":null,"product_id":null})");
}

// An unknown key is skipped whatever its value, here a nested array. Known keys are strict about
// both words and number ranges.
TEST(ConnectionInfoJson, ReadsLenientlyButRefusesDuplicatesAndUnknownWords) {
  auto c = connection_info_from_json(R"({"bus":"nvme","extra":[1,{"a":2}],"usb_speed_is_lower_bound":true})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bus, ConnectionBus::Nvme);
  EXPECT_TRUE(c->usb_speed_is_lower_bound);
  // A repeated key is refused even when both values agree, and also inside an ignored key, as in
  // the last entry. 65536 is one past the largest 16-bit id.
  for (const char* bad : {R"({"bus":"usb","bus":"usb"})", R"({"bus":"firewire"})", R"({"active_transport":"mtp"})",
                          R"({"vendor_id":65536})", R"({"vendor_id":-1})", R"({"usb_speed_kbps":1.5})", "[1]",
                          "{", R"({"x":{"k":1,"k":2}})"}) {
    auto r = connection_info_from_json(bad);
    // ASSERT rather than EXPECT, since error() on the next line is meaningful only for a failed
    // result.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << bad;
  }
}

}  // namespace
}  // namespace morva::disk
