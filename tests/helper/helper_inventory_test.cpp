// labels: unit
// The inventory's parsers and rules without devices: lsblk records, the
// fallback mount and swap tables, partition suffixes, USB facts over a sysfs
// tree, attribute readers and the bounded command runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helper/helper_linux_inventory.hpp"
#include "helper/helper_lsblk_records.hpp"
#include "helper/helper_sysfs.hpp"
#include "helper/helper_usb_connection.hpp"
#include "helper/helper_usb_transport.hpp"
#include "support/temp_dir.hpp"

namespace morva::helper {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Builds one lsblk object by plain concatenation with no escaping, so names must be plain text.
// `extra` must start with its own comma, `children` is a comma-joined list of other node()
// results, and an empty `children` leaves the key out instead of writing an empty array.
std::string node(const std::string& name, const std::string& type, const std::string& extra = "",
                 const std::string& children = "") {
  std::string s = "{\"name\":\"" + name + "\",\"type\":\"" + type + "\"" + extra;
  if (!children.empty()) s += ",\"children\":[" + children + "]";
  return s + "}";
}
std::string doc(const std::string& nodes) { return "{\"blockdevices\":[" + nodes + "]}"; }
// An unmounted device as lsblk lists it: the key is present and holds one null. Leaving the key
// out means something else, as the `no_mp` case shows: the mount facts then count as incomplete.
const std::string kMp = ",\"mountpoints\":[null]";

// Four top-level nodes give five records, because a disk nested under another disk is a record of
// its own while partitions only feed facts to the disk above them. Records come out in tree order
// (sda, sdx, sdb, nvme0n1, vda), and the indexes below rely on that.
TEST(HelperLsblkRecords, TransportsMountsAndStacking) {
  auto r = lsblk_records_build(doc(
      node("/dev/sda", "disk", ",\"tran\":\"usb\",\"size\":1024,\"log-sec\":512,\"serial\":\"S\"" + kMp,
           node("/dev/sda1", "part", ",\"mountpoints\":[\"/\"]") + "," +
               node("/dev/sdx", "disk", kMp)) +
      "," + node("/dev/sdb", "disk", ",\"tran\":\"\"" + kMp,
                 node("/dev/sdb1", "part", ",\"mountpoints\":[\"[SWAP]\"]")) +
      "," + node("/dev/nvme0n1", "disk", ",\"tran\":\"nvme\",\"size\":null,\"log-sec\":512" + kMp) +
      "," + node("/dev/vda", "disk", ",\"tran\":\"virtio\"" + kMp)));
  ASSERT_TRUE(r) << r.error().message();
  // An ASSERT, since the checks below index up to element 4 and a shorter vector would be read
  // past its end.
  ASSERT_EQ(r->size(), 5u);
  const auto& sda = (*r)[0];
  EXPECT_EQ(sda.kind, disk::DiskKind::ExternalUsb);
  EXPECT_EQ(sda.connection->bus, ConnectionBus::Usb);
  // The system flag comes from the "/" mount on the child partition, not from the disk node. The
  // swap flag stays off here because the [SWAP] entry sits under sdb.
  EXPECT_TRUE(sda.is_system);
  EXPECT_FALSE(sda.hosts_page_file);
  EXPECT_TRUE(sda.protection_facts_complete);
  EXPECT_EQ((*r)[1].path, "/dev/sdx");
  EXPECT_EQ((*r)[1].kind, disk::DiskKind::ExternalUsb) << "inherits usb";
  // An empty transport is treated as no transport at all, so no connection is recorded. A word
  // such as "virtio" is different: it gives OtherExternal with bus Other.
  EXPECT_EQ((*r)[2].kind, disk::DiskKind::Unknown) << "empty tran";
  EXPECT_FALSE((*r)[2].connection);
  EXPECT_TRUE((*r)[2].hosts_page_file);
  EXPECT_EQ((*r)[3].kind, disk::DiskKind::Internal);
  // A null size reads as 0 and the record is kept, so the capacity rule has to refuse the disk
  // later. A size given as a string fails the whole parse instead.
  EXPECT_EQ((*r)[3].size_bytes, 0u);
  // The lsblk node carried no serial, so a copy gets one. That leaves the zero capacity for the
  // source check to report.
  disk::LocalDisk nvme = (*r)[3];
  nvme.serial = "N";
  auto reason = local_disk_source_check(nvme);
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error().message(), "Disk capacity is unknown or zero");
  EXPECT_EQ((*r)[4].kind, disk::DiskKind::OtherExternal);
  EXPECT_EQ((*r)[4].connection->bus, ConnectionBus::Other);

  // A root filesystem on a logical volume makes every disk system; output
  // without mountpoints leaves the device mapping unknown.
  auto lvm = lsblk_records_build(doc(
      node("/dev/sda", "disk", kMp, node("/dev/sda1", "part", kMp, node("/dev/mapper/vg-root", "lvm", ",\"mountpoints\":[\"/\"]"))) +
      "," + node("/dev/sdb", "disk", kMp)));
  ASSERT_TRUE(lvm);
  for (const auto& d : *lvm) EXPECT_TRUE(d.is_system) << d.path;
  auto no_mp = lsblk_records_build(doc(node("/dev/sda", "disk")));
  ASSERT_TRUE(no_mp);
  EXPECT_FALSE((*no_mp)[0].protection_facts_complete);

  // Each of these must fail as a whole: a size in quotes, a node without a type, a repeated key, a
  // document without the device list, and cut-off JSON. Refusing the repeated key means neither
  // serial silently wins.
  for (const std::string& bad : {doc(node("/dev/sda", "disk", ",\"size\":\"1024\"")),
                                 std::string("{\"blockdevices\":[{\"name\":\"/dev/sda\"}]}"),
                                 doc(node("/dev/sda", "disk", ",\"serial\":\"a\",\"serial\":\"b\"")),
                                 std::string("{}"), std::string("[")}) {
    EXPECT_FALSE(lsblk_records_build(bad)) << bad;
  }
}

// The baseline disk passes the destination check. Each case then copies it and disturbs as little
// as possible, so the class or message that comes back can be tied to the changed field.
TEST(HelperLsblkRecords, ProtectionClassesAndChecks) {
  disk::LocalDisk d;
  d.path = "/dev/sdb";
  d.serial = "S";
  // 1,048,576 bytes, which is 2,048 whole sectors of 512, so the sector rule holds for the
  // baseline.
  d.size_bytes = 1 << 20;
  d.logical_sector_bytes = 512;
  d.kind = disk::DiskKind::Internal;
  d.connection = ConnectionInfo{ConnectionBus::Sata};
  d.executable_host_known = true;
  d.protection_facts_complete = true;
  EXPECT_EQ(disk::local_disk_protection_class(d), disk::DiskProtection::Eligible);
  EXPECT_TRUE(local_disk_destination_check(d));
  // Works on a copy, so one case cannot leak into the next. The parameter is `auto` so that it
  // takes both the inline lambdas and the std::function objects of the table.
  auto with = [&](auto change) {
    disk::LocalDisk c = d;
    change(c);
    return c;
  };
  // Two facts are changed here to fix their order: a swap flag alone gives SystemBootOrSwap, but
  // incomplete facts take precedence and give HostMappingUnresolved.
  EXPECT_EQ(disk::local_disk_protection_class(with([](disk::LocalDisk& c) {
              c.protection_facts_complete = false;
              c.hosts_page_file = true;
            })),
            disk::DiskProtection::HostMappingUnresolved);
  EXPECT_EQ(disk::local_disk_protection_class(with([](disk::LocalDisk& c) { c.hosts_page_file = true; })),
            disk::DiskProtection::SystemBootOrSwap);
  EXPECT_EQ(disk::local_disk_protection_class(with([](disk::LocalDisk& c) { c.hosts_executable = true; })),
            disk::DiskProtection::HostsExecutable);
  // hosts_executable is still false here, but that answer counts for nothing while the host is
  // unknown, so the disk is not eligible.
  EXPECT_EQ(disk::local_disk_protection_class(with([](disk::LocalDisk& c) { c.executable_host_known = false; })),
            disk::DiskProtection::HostMappingUnresolved);
  // The kind now says USB while the connection still says Sata. The disagreement is classed as
  // unverified ancestry.
  EXPECT_EQ(disk::local_disk_protection_class(with([](disk::LocalDisk& c) { c.kind = disk::DiskKind::ExternalUsb; })),
            disk::DiskProtection::UsbAncestryUnverified);
  EXPECT_EQ(
      disk::local_disk_protection_class(with([](disk::LocalDisk& c) { c.connection->bus = ConnectionBus::Unknown; })),
      disk::DiskProtection::TransportNotValidated);
  struct Case {
    std::function<void(disk::LocalDisk&)> change;
    std::string text;
  };
  // Each row moves one field off the baseline, and the text is the complete message. A serial of
  // two spaces counts as missing. A sector size of 520 is not a power of two, and 1,048,576 does
  // not divide by it either (256 bytes remain).
  std::vector<Case> cases = {
      {[](disk::LocalDisk& c) { c.kind = disk::DiskKind::Unknown; }, "Disk transport is unknown"},
      {[](disk::LocalDisk& c) { c.serial = "  "; }, "Disk serial number is missing or could not be verified"},
      {[](disk::LocalDisk& c) { c.connection.reset(); }, "Disk connection bus is missing or inconsistent"},
      {[](disk::LocalDisk& c) { c.kind = disk::DiskKind::ExternalUsb; },
       "USB device identity or ancestry verification failed; see Log"},
      {[](disk::LocalDisk& c) { c.size_bytes = 0; }, "Disk capacity is unknown or zero"},
      {[](disk::LocalDisk& c) { c.logical_sector_bytes = 520; },
       "Disk logical sector size is missing, invalid, or inconsistent with capacity"},
  };
  for (const auto& c : cases) {
    auto st = local_disk_source_check(with(c.change));
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_EQ(st.error().kind(), ErrorKind::PermissionDenied);
  }
  // A system disk may still be read.
  EXPECT_TRUE(local_disk_source_check(with([](disk::LocalDisk& c) { c.is_system = true; })));
  // The same change passes the source check above, so system status blocks writing to a disk but
  // not reading from it.
  EXPECT_FALSE(local_disk_destination_check(with([](disk::LocalDisk& c) { c.is_system = true; })));
}

TEST(HelperLsblkRecords, MountSourcesAndHostMarking) {
  struct Case {
    std::string source, disk;
    bool on;
  };
  // A disk name ending in a letter takes the partition number directly, and one ending in a digit
  // needs a "p" first. So sda2 is on sda and nvme0n1p3 is on nvme0n1, but nvme0n13 is not. For
  // sdaa1 against sda the rest is "a1", which is not a number. A loop device is refused even
  // though its suffix has the right shape.
  std::vector<Case> cases = {
      {"/dev/sda", "/dev/sda", true},      {"/dev/sda2", "/dev/sda", true},
      {"/dev/sdaa1", "/dev/sda", false},   {"/dev/xvdaa3", "/dev/xvdaa", true},
      {"/dev/nvme0n1p3", "/dev/nvme0n1", true}, {"/dev/nvme0n13", "/dev/nvme0n1", false},
      {"/dev/mmcblk0p1", "/dev/mmcblk0", true}, {"/dev/mmcblk01", "/dev/mmcblk0", false},
      {"/dev/loop0p1", "/dev/loop0", false}, {"/dev/sda", "/dev/sdb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_source_on_disk(c.source, c.disk), c.on) << c.source;
  std::vector<disk::LocalDisk> records(2);
  records[0].path = "/dev/sda";
  records[1].path = "/dev/nvme0n1";
  // The trailing newline and the bracketed path must be stripped before matching, which leaves
  // /dev/sda2 and so /dev/sda. One match settles the question for the whole list, so the known
  // flag is set on the other record too.
  executable_host_mark(records, "/dev/sda2[/@home]\n");
  EXPECT_TRUE(records[0].hosts_executable);
  EXPECT_TRUE(records[0].executable_host_known && records[1].executable_host_known);
  // A second call on the same records replaces the earlier marks. A source that is on no listed
  // disk clears both flags, which the protection class then treats as unresolved.
  executable_host_mark(records, "/dev/mapper/vg-root");
  EXPECT_FALSE(records[0].hosts_executable || records[0].executable_host_known);
}

TEST(HelperLsblkFallback, MountAndSwapTables) {
  TempDir dir;
  // The file has to exist, so that the last case differs from the /nonexistent one: its path can
  // be resolved, but to a device outside this tree.
  write_file(dir / "swapfile", "x");
  // This form has device numbers and a single "mountpoint" value instead of the "mountpoints"
  // array. The numbers tie the tree to the mount table: 8:16 in the first mount row is sdb.
  std::string lsblk = doc(
      "{\"name\":\"/dev/sda\",\"type\":\"disk\",\"maj:min\":\"8:0\",\"mountpoint\":null,\"children\":["
      "{\"name\":\"/dev/sda1\",\"type\":\"part\",\"maj:min\":\"8:1\",\"mountpoint\":\"/boot\"}]},"
      "{\"name\":\"/dev/sdb\",\"type\":\"disk\",\"maj:min\":\"8:16\",\"mountpoint\":null}");
  std::string header = "Filename\tType\tSize\tUsed\tPriority\n";
  // Rows in mountinfo layout: the third field is the device number, the fifth the mount point, and
  // the file system type follows a lone "-". The doubled backslash puts a literal \040, the
  // kernel's escape for a space, into the text. The tmpfs row has a device number outside the tree
  // and must not cause disks to be protected.
  std::string mounts =
      "22 1 8:16 / /mnt/with\\040space rw - ext4 /dev/sdb rw\n"
      "23 1 0:5 / /run rw - tmpfs tmpfs rw\n";
  auto r = lsblk_fallback_records_build(lsblk, mounts, header);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].is_system) << "/boot from the lsblk mountpoint";
  EXPECT_FALSE((*r)[1].is_system);
  EXPECT_TRUE((*r)[0].protection_facts_complete) << "mount points mapped from the tables";

  // True means that the build succeeded and marked each disk as system; a failed build counts as
  // false. The true cases below therefore require damaged tables to protect all disks rather than
  // fail the call.
  auto protected_all = [&](const std::string& m, const std::string& s) {
    auto x = lsblk_fallback_records_build(lsblk, m, s);
    if (!x) return false;
    for (const auto& d : *x)
      if (!d.is_system) return false;
    return true;
  };
  // The control case: with intact tables sdb stays unprotected, so the true results that follow
  // come from the altered input.
  EXPECT_FALSE(protected_all(mounts, header));
  EXPECT_TRUE(protected_all("22 1 8:16 / /mnt rw ext4 /dev/sdb rw\n", header)) << "no separator";
  // Octal 101 would be the letter A, but it is not one of the escapes the kernel writes here, so
  // the row is not believed.
  EXPECT_TRUE(protected_all("22 1 8:16 / /mnt\\101 rw - ext4 /dev/sdb rw\n", header)) << "bad escape";
  EXPECT_TRUE(protected_all("", header)) << "no mounts";
  // The root device 9:9 is not in the tree, so it cannot be told which disk carries it, and all
  // are protected. The next case mounts the same unmapped device on /srv, which is not a system
  // path, and nothing extra is protected.
  EXPECT_TRUE(protected_all("22 1 9:9 / / rw - ext4 /dev/md0 rw\n", header)) << "unmapped root";
  EXPECT_FALSE(protected_all("22 1 9:9 / /srv rw - ext4 /dev/md0 rw\n", header));
  EXPECT_TRUE(protected_all(mounts, "Filename Type\n")) << "bad swaps header";
  // A swap path that cannot be resolved could lie on either disk, so both are protected.
  EXPECT_TRUE(protected_all(mounts, header + "/nonexistent file 1 0 -2\n"));
  // A swap file counts for the device that holds it, here not in the tree.
  EXPECT_TRUE(protected_all(mounts, header + (dir / "swapfile").string() + " file 1 0 -2\n"));
}

TEST(HelperSysfs, ReadersAndGrammar) {
  TempDir dir;
  write_file(dir / "ok", "  5000 \n");
  write_file(dir / "big", std::string(4097, 'a'));
  // Together with "big" this fixes the limit as inclusive: 4,096 bytes are read and 4,097 are
  // refused.
  write_file(dir / "edge", std::string(4096, 'a'));
  write_file(dir / "blank", " \n");
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this file stands for undecodable content.
  write_file(dir / "bad", "\xff\xfe");
  // Whitespace is trimmed at both ends. A file that is blank after trimming, oversized, not UTF-8
  // or absent gives no value, so callers need not tell these apart.
  EXPECT_EQ(sysfs_attribute_read((dir / "ok").string()), "5000");
  EXPECT_FALSE(sysfs_attribute_read((dir / "big").string()));
  EXPECT_TRUE(sysfs_attribute_read((dir / "edge").string()));
  EXPECT_FALSE(sysfs_attribute_read((dir / "blank").string()));
  EXPECT_FALSE(sysfs_attribute_read((dir / "bad").string()));
  EXPECT_FALSE(sysfs_attribute_read((dir / "missing").string()));
  // The reader underneath reports the excess as an error and does not return a shortened text,
  // which could pass for a complete one.
  auto over = bounded_text_file_read((dir / "big").string(), 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "sysfs/proc file exceeded its read limit");

  // sysfs gives the speed in Mbit/s, possibly with a fraction, and the result is in kbit/s: 1.5
  // becomes 1,500.
  EXPECT_EQ(usb_speed_kbps_parse("480"), 480'000u);
  EXPECT_EQ(usb_speed_kbps_parse("5000"), 5'000'000u);
  EXPECT_EQ(usb_speed_kbps_parse("1.5"), 1'500u);
  // "nan" and "inf" are listed because common floating-point parsers accept them, and neither can
  // become an integer speed.
  for (const char* none : {"0", "-1", "nan", "inf", "", "fast"}) EXPECT_FALSE(usb_speed_kbps_parse(none)) << none;
  EXPECT_EQ(parse_u16_hex("00ff"), 0xff);
  // A leading plus is accepted, but a 0x prefix is not. 12345 in hex is 74,565, above the 16-bit
  // maximum of 65,535.
  EXPECT_EQ(parse_u16_hex("+ABCD"), 0xabcd);
  EXPECT_FALSE(parse_u16_hex("12345"));
  EXPECT_FALSE(parse_u16_hex(""));
  EXPECT_FALSE(parse_u16_hex("0x12"));
  EXPECT_TRUE(majmin_is_valid("8:0"));
  EXPECT_TRUE(majmin_is_valid("+259:+1"));
  EXPECT_FALSE(majmin_is_valid("8"));
  // 4,294,967,296 is 2^32, one more than a 32-bit half can hold.
  EXPECT_FALSE(majmin_is_valid("8:4294967296"));
  EXPECT_FALSE(majmin_is_valid("a:1"));
  // The accepted escapes are space, tab, newline and backslash. Another octal code, or one cut
  // short, fails the whole path instead of being passed through as text.
  EXPECT_EQ(mount_path_unescape("/a\\040b\\011c\\012d\\134e"), std::string("/a b\tc\nd\\e"));
  EXPECT_FALSE(mount_path_unescape("/a\\101"));
  EXPECT_FALSE(mount_path_unescape("/a\\04"));
  // The largest unit that gives at least 1 is chosen and trailing zeros are dropped: 1,500
  // microseconds print as 1.5ms. The bytes c2 b5 are the micro sign in UTF-8.
  EXPECT_EQ(duration_text(std::chrono::milliseconds(9990)), "9.99s");
  EXPECT_EQ(duration_text(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(duration_text(std::chrono::microseconds(1500)), "1.5ms");
  EXPECT_EQ(duration_text(std::chrono::nanoseconds(12'500)), "12.5\xc2\xb5s");
  EXPECT_EQ(duration_text(std::chrono::nanoseconds(7)), "7ns");
  EXPECT_EQ(duration_text(std::chrono::nanoseconds(0)), "0ns");
}

// Builds a small sysfs tree in which class/block/<name> links to a directory deep under the USB
// interface. The probe gets the tree's root and has to follow the link and climb to find the
// interface and device attributes.
TEST(HelperUsbConnection, SysfsAncestry) {
  TempDir dir;
  fs::path root = dir.path();
  auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    write_file(p, text + "\n");
  };
  // Empty strings and device=false leave the matching files out, so each disk can lack a chosen
  // part of its USB facts.
  auto make = [&](const std::string& name, const std::string& protocol, const std::string& driver,
                  bool device, const std::string& speed, const std::string& vendor) {
    fs::path usb = root / "devices" / name;
    if (device) {
      put(usb / "busnum", "1");
      put(usb / "devnum", "2");
      put(usb / "speed", speed);
      put(usb / "idVendor", vendor);
      put(usb / "idProduct", "5581");
    }
    fs::path intf = usb / "1-1:1.0";
    if (!protocol.empty()) put(intf / "bInterfaceProtocol", protocol);
    if (!driver.empty()) {
      fs::create_directories(root / "drivers" / driver);
      // Needed before the link is made: when no protocol was written, the interface directory does
      // not exist yet.
      fs::create_directories(intf);
      fs::create_directory_symlink(root / "drivers" / driver, intf / "driver");
    }
    fs::path block = intf / "host0/block" / name;
    fs::create_directories(block);
    fs::create_directories(root / "class/block");
    fs::create_directory_symlink(block, root / "class/block" / name);
  };
  // The four disks are: protocol and driver agreeing on UAS; protocol 62 bound to usb-storage, a
  // contradiction; a bulk-only pair without device attributes; and a disk with no USB traces.
  make("sdb", "62", "uas", true, "5000", "0781");
  make("sdc", "62", "usb-storage", true, "1.5", "12345");
  make("sdd", "50", "usb-storage", false, "", "");
  make("sde", "", "", false, "", "");
  auto probe = [&](const std::string& name) { return usb_connection_probe(root.string(), "/dev/" + name); };
  auto b = probe("sdb");
  // The result has two layers: the outer one says whether the probe worked, the inner one whether
  // the disk is on USB.
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, (ConnectionInfo{ConnectionBus::Usb, 5'000'000u, false, UsbTransport::Uas, 0x0781, 0x5581}));
  auto c = probe("sdc");
  ASSERT_TRUE(c && *c);
  // Protocol and driver disagree, so the transport is left unknown while the speed is kept. The
  // five-digit vendor does not fit 16 bits and is dropped without failing the probe.
  EXPECT_EQ((*c)->active_transport, UsbTransport::Unknown);
  EXPECT_EQ((*c)->usb_speed_kbps, 1'500u);
  EXPECT_FALSE((*c)->vendor_id);
  auto d = probe("sdd");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->active_transport, UsbTransport::BulkOnly);
  EXPECT_FALSE((*d)->usb_speed_kbps);
  EXPECT_FALSE((*d)->product_id);
  auto e = probe("sde");
  ASSERT_TRUE(e);
  // No USB evidence is a successful answer without a value. A name that has no class/block entry
  // is an error instead.
  EXPECT_FALSE(*e);
  EXPECT_FALSE(probe("missing"));
  auto unnamed = usb_connection_probe(root.string(), "/dev/");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "disk path has no device name");
}

TEST(HelperInventoryCommand, BoundsAndDeadline) {
  // A lambda, so that each command gets its own 20 seconds counted from its start rather than
  // sharing one deadline.
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  // A nonzero exit is not an error of the runner: the status is handed back with both streams,
  // which are captured separately.
  auto ok = inventory_command_run({"sh", "-c", "printf out; printf err >&2; exit 3"}, soon());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");
  EXPECT_EQ(ok->status, 3);
  // Exactly 4 MiB of output is allowed. One byte more fails the call, and no cut-off output is
  // returned.
  auto edge = inventory_command_run({"head", "-c", "4194304", "/dev/zero"}, soon());
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(edge->out.size(), 4'194'304u);
  auto over = inventory_command_run({"head", "-c", "4194305", "/dev/zero"}, soon());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "native inventory command output exceeded 4194304 bytes");
  EXPECT_EQ(over.error().kind(), ErrorKind::InvalidData);
  // The deadline has already passed when the command starts, so the child must be stopped early;
  // otherwise the test would wait 30 seconds.
  auto late = inventory_command_run({"sleep", "30"}, std::chrono::steady_clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::TimedOut);
  // rfind with position 0 tests for a prefix; the rest of the message is not checked.
  EXPECT_EQ(late.error().message().rfind("native inventory command exceeded ", 0), 0u);
  // A program that cannot be started is reported as an error, unlike a program that ran and
  // returned a nonzero status.
  auto missing = inventory_command_run({"morva-no-such-program"}, soon());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace morva::helper

namespace morva::helper {
namespace {

// Merging makes sure that the given device carries the `u` flag and keeps the other entries and
// flags in their order. Merging a list that already has it changes nothing, so repeating the call
// is harmless.
TEST(HelperUsbQuirks, Merge) {
  struct Case {
    std::string before, after;
  };
  // In the last row spaces are trimmed and the blank entry disappears. Flags are case-sensitive,
  // so `U` does not count as `u` and the result is `Uu`.
  std::vector<Case> cases = {
      {"", "0781:5581:u"},
      {"0781:5581:k", "0781:5581:ku"},
      {"1234:5678:u", "1234:5678:u,0781:5581:u"},
      {"0781:5581:u", "0781:5581:u"},
      {" 0781:5581:U , ,1234:5678:k", "0781:5581:Uu,1234:5678:k"},
  };
  for (const auto& c : cases) {
    auto merged = usb_storage_quirks_merge(c.before, 0x0781, 0x5581);
    ASSERT_TRUE(merged) << c.before;
    EXPECT_EQ(*merged, c.after) << c.before;
  }
  // An entry without a flags field fails the whole merge, so existing settings that cannot be
  // understood are not rewritten.
  auto bad = usb_storage_quirks_merge("0781:5581", 0x0781, 0x5581);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed usb-storage quirk entry");
  auto odd = usb_storage_quirks_merge("0781:5581x:u", 0x0781, 0x5581);
  ASSERT_TRUE(odd) << "a longer product field is another entry";
}

}  // namespace
}  // namespace morva::helper
