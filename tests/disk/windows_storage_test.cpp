// labels: unit
// Storage snapshot and inventory rules over scripted storage objects.
#include "disk/windows_storage.hpp"

#include <gtest/gtest.h>

#include "platform/storage_fixtures.hpp"

namespace morva::disk {
namespace {

using namespace std::chrono_literals;
using platform::ComFailure;
using platform::FixtureStorage;
using platform::ScriptedNext;
using platform::ScriptedQuery;
using platform::WmiArray;
using platform::WmiObject;
using platform::WmiValue;

// Numbers are stored as 64-bit values, so a value too wide for its field, such as 70000 for
// BusType, reaches the row conversion intact and has to be refused there.
WmiValue u(uint64_t v) { return WmiValue{v}; }
WmiValue s(const std::string& v) { return WmiValue{v}; }
WmiValue b(bool v) { return WmiValue{v}; }
WmiValue paths(std::vector<std::string> p) {
  WmiArray a;
  for (auto& x : p) a.push_back(s(x));
  return WmiValue{a};
}

// A complete, valid row of 1 GiB with 512-byte sectors. The system flag sets IsBoot and IsSystem
// together, and the model text follows from the number, so disk 1 is "Disk 1".
WmiObject disk_row(uint32_t number, uint16_t bus, const std::string& serial, bool system = false) {
  return WmiObject{{"Number", u(number)},          {"FriendlyName", s("Disk " + std::to_string(number))},
                   {"SerialNumber", s(serial)},    {"BusType", u(bus)},
                   {"Size", u(1ull << 30)},        {"LogicalSectorSize", u(512)},
                   {"IsBoot", b(system)},          {"IsSystem", b(system)},
                   {"IsOffline", b(false)}};
}

WmiObject partition_row(uint32_t disk, std::vector<std::string> p) {
  return WmiObject{{"DiskNumber", u(disk)}, {"AccessPaths", paths(std::move(p))}};
}

// A machine with two disks whose default state gives complete protection facts, so a test changes
// one thing and sees its effect. sys holds pointers to the other members, so an instance must not
// be copied or moved.
struct Machine {
  platform::ManualClock clock;
  FixtureStorage storage;
  platform::FixtureOpener opener;
  platform::FixtureDeviceTree tree;
  DiskSystem sys;
  Machine() {
    // The scripted storage advances the same clock that sys hands to the code under test. Without
    // this the timeout tests would never reach a deadline.
    storage.clock = &clock;
    sys.storage = &storage;
    sys.opener = &opener;
    sys.tree = &tree;
    sys.clock = &clock;
    // The executable and the page file are both on C:, which the partition rows place on disk 0.
    // That leaves disk 1 as the eligible one.
    storage.executable = std::string("C:\\Program Files\\Morva\\morva.exe");
    set_disks({disk_row(0, 11, "SYSTEM-SER", true), disk_row(1, 17, "DATA-SER")});
    set_partitions({partition_row(0, {"C:\\", "\\\\?\\Volume{aaaa}\\"}), partition_row(1, {"D:\\"})});
    set_page_files({"C:\\pagefile.sys"});
  }
  // Each setter replaces the whole scripted query, including any failure or repeat step set on it
  // before.
  void set_disks(std::vector<WmiObject> rows) { storage.queries[kDiskQuery] = rows_query(std::move(rows)); }
  void set_partitions(std::vector<WmiObject> rows) { storage.queries[kPartitionQuery] = rows_query(std::move(rows)); }
  void set_page_files(std::vector<std::string> names) {
    std::vector<WmiObject> rows;
    for (auto& n : names) rows.push_back(WmiObject{{"Name", s(n)}});
    storage.queries[kPageFileQuery] = rows_query(std::move(rows));
  }
  // Turns each row into one enumeration step. No rows means no steps, which the inventory reads as
  // an empty list and not as an error.
  static ScriptedQuery rows_query(std::vector<WmiObject> rows) {
    ScriptedQuery q;
    for (auto& r : rows) q.steps.push_back(platform::scripted_object(std::move(r)));
    return q;
  }
};

// The result refers into the given vector, so it is valid only while that vector is alive and
// unchanged. ADD_FAILURE does not stop the test, so a miss returns a static empty disk to keep the
// reference valid.
const LocalDisk& disk_numbered(const std::vector<LocalDisk>& disks, int n) {
  for (const auto& d : disks)
    if (d.path == "\\\\.\\PhysicalDrive" + std::to_string(n)) return d;
  static LocalDisk none;
  ADD_FAILURE() << "disk " << n << " not listed";
  return none;
}

TEST(WindowsInventory, BuildsRecordsFromRows) {
  Machine m;
  auto disks = windows_disk_inventory(m.sys);
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 2u);
  const LocalDisk& sys_disk = disk_numbered(*disks, 0);
  EXPECT_TRUE(sys_disk.is_system);
  EXPECT_TRUE(sys_disk.hosts_executable);
  EXPECT_TRUE(sys_disk.hosts_page_file);
  // Disk 0 is protected on several grounds at once here: system flags, executable and page file.
  EXPECT_EQ(local_disk_protection_class(sys_disk), DiskProtection::SystemBootOrSwap);
  const LocalDisk& data = disk_numbered(*disks, 1);
  EXPECT_EQ(data.kind, DiskKind::Internal);
  EXPECT_EQ(data.connection, ConnectionInfo{ConnectionBus::Nvme});
  EXPECT_EQ(data.serial, "DATA-SER");
  EXPECT_EQ(data.model, "Disk 1");
  EXPECT_TRUE(data.protection_facts_complete);
  EXPECT_TRUE(data.executable_host_known);
  EXPECT_EQ(local_disk_protection_class(data), DiskProtection::Eligible);
}

TEST(WindowsInventory, BusCodesGiveKindAndBus) {
  struct Row {
    uint16_t code;
    const char* name;
    DiskKind kind;
    ConnectionBus bus;
  };
  // Codes without a name of their own, here 4, 18 and 0, give Unknown for both name and kind, but
  // the bus is still Other and not absent.
  std::vector<Row> rows = {
      {1, "SCSI", DiskKind::Internal, ConnectionBus::Scsi},     {2, "ATAPI", DiskKind::OtherExternal, ConnectionBus::Other},
      {3, "ATA", DiskKind::Internal, ConnectionBus::Sata},      {4, "Unknown", DiskKind::Unknown, ConnectionBus::Other},
      {7, "USB", DiskKind::ExternalUsb, ConnectionBus::Usb},    {10, "SAS", DiskKind::Internal, ConnectionBus::Scsi},
      {11, "SATA", DiskKind::Internal, ConnectionBus::Sata},    {14, "Virtual", DiskKind::OtherExternal, ConnectionBus::Other},
      {17, "NVMe", DiskKind::Internal, ConnectionBus::Nvme},    {18, "Unknown", DiskKind::Unknown, ConnectionBus::Other},
      {0, "Unknown", DiskKind::Unknown, ConnectionBus::Other},  {16, "Spaces", DiskKind::OtherExternal, ConnectionBus::Other},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(bus_type_name(r.code), r.name) << r.code;
    Machine m;
    m.set_disks({disk_row(5, r.code, "SER")});
    auto disks = windows_disk_inventory(m.sys);
    ASSERT_TRUE(disks);
    EXPECT_EQ((*disks)[0].kind, r.kind) << r.code;
    EXPECT_EQ((*disks)[0].connection->bus, r.bus) << r.code;
    // A USB disk whose identity check fails stays USB but unverified.
    if (r.code == 7) {
      // This machine registers no openable device, so the identity check cannot open
      // PhysicalDrive5 and the disk cannot be confirmed.
      EXPECT_EQ(local_disk_protection_class((*disks)[0]), DiskProtection::UsbAncestryUnverified);
    }
  }
  EXPECT_EQ(bus_type_name(std::nullopt), "Unknown");
}

// A null property counts the same as a missing one: accepted for optional fields, refused for
// Number. Types are not converted between text, number and boolean, but a signed integer passes if
// it is not negative and fits.
TEST(WindowsInventory, PropertyConversionRules) {
  struct Case {
    const char* name;
    std::function<void(WmiObject&)> change;
    bool ok;
  };
  std::vector<Case> cases = {
      {"signed number that fits", [](WmiObject& o) { o["Size"] = WmiValue{int64_t(4096)}; }, true},
      {"null optional", [](WmiObject& o) { o["Size"] = WmiValue{}; }, true},
      {"missing optional", [](WmiObject& o) { o.erase("FriendlyName"); }, true},
      {"negative number", [](WmiObject& o) { o["Size"] = WmiValue{int64_t(-1)}; }, false},
      {"bus above 16 bits", [](WmiObject& o) { o["BusType"] = u(70000); }, false},
      {"sector above 32 bits", [](WmiObject& o) { o["LogicalSectorSize"] = u(1ull << 32); }, false},
      {"float", [](WmiObject& o) { o["Size"] = WmiValue{1.5}; }, false},
      {"string for number", [](WmiObject& o) { o["Size"] = s("1024"); }, false},
      {"number for boolean", [](WmiObject& o) { o["IsBoot"] = u(1); }, false},
      {"number for text", [](WmiObject& o) { o["SerialNumber"] = u(1); }, false},
      {"null Number", [](WmiObject& o) { o["Number"] = WmiValue{}; }, false},
      {"missing Number", [](WmiObject& o) { o.erase("Number"); }, false},
  };
  for (const auto& c : cases) {
    Machine m;
    WmiObject row = disk_row(3, 11, "SER");
    // The change is applied to a row that is otherwise valid, so the outcome of a case depends on
    // one property.
    c.change(row);
    m.set_disks({row});
    auto disks = windows_disk_inventory(m.sys);
    // One bad disk row fails the whole inventory. The row is not skipped, since a silently shorter
    // list would hide a disk.
    EXPECT_EQ(bool(disks), c.ok) << c.name;
    if (!disks) {
      EXPECT_EQ(disks.error().kind(), ErrorKind::InvalidData) << c.name;
      // rfind with position 0 returns 0 only when the message starts with the prefix.
      EXPECT_EQ(disks.error().message().rfind("Windows storage record: ", 0), 0u) << disks.error().message();
    }
  }
  // A partition row's access paths must all be texts.
  WmiObject bad = partition_row(1, {"D:\\"});
  bad["AccessPaths"] = WmiValue{WmiArray{s("D:\\"), u(3)}};
  // A single number among the texts refuses the row, whereas a row with no AccessPaths at all is
  // accepted. A page-file row has no such latitude: its Name is required.
  EXPECT_FALSE(storage_partition_row_from(bad));
  EXPECT_TRUE(storage_partition_row_from(WmiObject{{"DiskNumber", u(1)}}));
  EXPECT_FALSE(page_file_name_from(WmiObject{}));
}

TEST(WindowsInventory, EmptyTextsAndNullsInRecords) {
  Machine m;
  WmiObject row = disk_row(2, 11, "");
  row["FriendlyName"] = s("");
  row["Size"] = WmiValue{};
  row["LogicalSectorSize"] = WmiValue{};
  row["IsBoot"] = WmiValue{};
  m.set_disks({row});
  m.set_partitions({partition_row(0, {"C:\\"})});
  auto disks = windows_disk_inventory(m.sys);
  ASSERT_TRUE(disks);
  const LocalDisk& d = (*disks)[0];
  EXPECT_EQ(d.model, std::nullopt);
  EXPECT_EQ(d.serial, std::nullopt);
  // An unknown size becomes 0 while an unknown sector size stays absent, so a size of 0 can also
  // mean "not reported".
  EXPECT_EQ(d.size_bytes, 0u);
  EXPECT_EQ(d.logical_sector_bytes, std::nullopt);
  EXPECT_FALSE(d.is_boot);
  // The null IsBoot reads as false above, so the incomplete flag is what keeps "unknown" from
  // passing for "not a boot disk".
  EXPECT_FALSE(d.protection_facts_complete);
}

TEST(WindowsInventory, PaddedSerialIsKeptAsReported) {
  Machine m;
  m.set_disks({disk_row(1, 17, "  PADDED  ")});
  auto disks = windows_disk_inventory(m.sys);
  ASSERT_TRUE(disks);
  // Trimming is not done here. The USB identity check compares this text exactly, so padding
  // changes its outcome.
  EXPECT_EQ((*disks)[0].serial, "  PADDED  ");
}

TEST(WindowsInventory, InvalidUtf8InDeviceTextsIsReplaced) {
  Machine m;
  // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, encoded as EF BF BD. The lone lead
  // byte 0xc3 in the model must not fail the inventory either.
  WmiObject row = disk_row(1, 17, "SER\xff");
  row["FriendlyName"] = s("Model \xc3");
  m.set_disks({row});
  auto disks = windows_disk_inventory(m.sys);
  ASSERT_TRUE(disks) << disks.error().message();
  EXPECT_EQ((*disks)[0].serial, "SER\xEF\xBF\xBD");
}

TEST(WindowsInventory, NoDisksIsAnEmptyList) {
  Machine m;
  m.set_disks({});
  auto disks = windows_disk_inventory(m.sys);
  ASSERT_TRUE(disks);
  EXPECT_TRUE(disks->empty());
}

TEST(PathHostDisk, LongestAccessPathWins) {
  // Row 2 has no access paths and must be passed over without failing the lookup.
  std::vector<StoragePartitionRow> parts = {
      {0, std::vector<std::string>{"D:\\"}},
      {1, std::vector<std::string>{"D:\\mount\\data\\"}},
      {2, std::nullopt},
  };
  // Both "D:\" (3 characters) and "D:\mount\data\" (14) are prefixes of this path. The longer one
  // wins, so a volume mounted in a folder beats the drive that holds the folder.
  EXPECT_EQ(path_host_disk("D:\\mount\\data\\app\\morva.exe", parts), 1u);
  EXPECT_EQ(path_host_disk("D:\\mount\\other.exe", parts), 0u);
  // The "\\?\" prefix, forward slashes and letter case do not affect the match.
  EXPECT_EQ(path_host_disk("\\\\?\\d:/MOUNT/Data/app.exe", parts), 1u);
  EXPECT_EQ(path_host_disk("E:\\x", parts), std::nullopt);
  std::vector<StoragePartitionRow> prefixed = {{4, std::vector<std::string>{"\\\\?\\Volume{abc}\\"}}};
  EXPECT_EQ(path_host_disk("\\\\?\\Volume{ABC}\\swap", prefixed), 4u);
  // An empty access path is the root of everything that starts with "\".
  std::vector<StoragePartitionRow> empty = {{6, std::vector<std::string>{""}}};
  EXPECT_EQ(path_host_disk("\\anything", empty), 6u);
  // Full Unicode lower-casing.
  std::vector<StoragePartitionRow> unicode = {{7, std::vector<std::string>{"C:\\ÜBER\\"}}};
  EXPECT_EQ(path_host_disk("c:\\über\\x", unicode), 7u);
}

TEST(PathHostDisk, EqualLengthOnTwoDisksIsAmbiguous) {
  // Three rows match with the same length, two on disk 0 and one on disk 1, so no disk can be
  // chosen. Below, the same tie within disk 0 alone still gives 0, because the rows agree.
  std::vector<StoragePartitionRow> parts = {
      {0, std::vector<std::string>{"C:\\"}}, {0, std::vector<std::string>{"c:/"}}, {1, std::vector<std::string>{"C:\\"}}};
  EXPECT_EQ(path_host_disk("C:\\app.exe", parts), std::nullopt);
  std::vector<StoragePartitionRow> same = {{0, std::vector<std::string>{"C:\\"}}, {0, std::vector<std::string>{"c:/"}}};
  EXPECT_EQ(path_host_disk("C:\\app.exe", same), 0u);

  Machine m;
  m.set_partitions({partition_row(0, {"C:\\"}), partition_row(1, {"C:\\"})});
  auto disks = windows_disk_inventory(m.sys);
  ASSERT_TRUE(disks);
  for (const auto& d : *disks) {
    EXPECT_FALSE(d.executable_host_known);
    // If the host of the executable is unknown, either disk could be it, so both lose their
    // eligibility.
    EXPECT_EQ(local_disk_protection_class(d), DiskProtection::HostMappingUnresolved);
  }
}

TEST(DiskProtectionFactsRules, VolumesAndPageFiles) {
  StorageSnapshot snap;
  snap.executable_path = "C:\\morva.exe";
  // The three spellings of drive E on disk 1 count as one volume under the first spelling seen,
  // giving "e" and then "F". The volumes of disk 0 are left out because row.number is 1.
  snap.partitions = std::vector<StoragePartitionRow>{{0, std::vector<std::string>{"C:\\", "\\\\?\\Volume{x}\\"}},
                                                     {1, std::vector<std::string>{"e:\\", "E:", "E:\\\\"}},
                                                     {1, std::vector<std::string>{"F:\\"}}};
  snap.page_files = std::vector<std::string>{};
  StorageDiskRow row;
  row.number = 1;
  row.is_boot = row.is_system = row.is_offline = false;
  auto f = disk_protection_facts(snap, row);
  EXPECT_EQ(f.volumes, (std::vector<std::string>{"e", "F"}));
  EXPECT_TRUE(f.facts_complete);  // an empty page-file list counts as located
  EXPECT_FALSE(f.hosts_page_file);
  // F: is on disk 1, so that disk hosts a page file. Z: is on no partition, so the facts stay
  // incomplete even though one host was found.
  snap.page_files = std::vector<std::string>{"F:\\pagefile.sys", "Z:\\pagefile.sys"};
  f = disk_protection_facts(snap, row);
  EXPECT_TRUE(f.hosts_page_file);
  EXPECT_FALSE(f.facts_complete);  // one page file is on no known disk
  // The page files are in order again in this step, so the missing offline state alone makes the
  // facts incomplete.
  row.is_offline.reset();
  snap.page_files = std::vector<std::string>{};
  EXPECT_FALSE(disk_protection_facts(snap, row).facts_complete);
  // Each text gives its first character, and empty texts are skipped: "Dx" yields D.
  EXPECT_EQ(drive_letter_chars({"C", "", "Dx"}), (std::vector<char>{'C', 'D'}));
}

TEST(DiskProtectionFactsRules, ExecutableDeviceMismatchMakesTheHostUnknown) {
  Machine m;
  m.storage.executable_disk_by_device = {true, 1u};  // by device: disk 1; by path: disk 0
  auto disks = windows_disk_inventory(m.sys);
  ASSERT_TRUE(disks);
  // This holds for disk 0 too, although it is the system disk: an unresolved host takes precedence
  // over the system, boot or swap class.
  for (const auto& d : *disks) EXPECT_EQ(local_disk_protection_class(d), DiskProtection::HostMappingUnresolved);
  m.storage.executable_disk_by_device = {true, 0u};
  disks = windows_disk_inventory(m.sys);
  ASSERT_TRUE(disks);
  EXPECT_EQ(local_disk_protection_class(disk_numbered(*disks, 1)), DiskProtection::Eligible);
}

// Partitions and page files are optional inputs: losing them keeps the list but withdraws
// eligibility. The disk rows, the storage namespace and the executable path are required, and
// losing one of them fails the inventory.
TEST(StorageSurvival, FailedQueriesLeaveWhatTheyMust) {
  {  // partition query fails: every disk unresolved, no volumes
    Machine m;
    m.storage.queries[kPartitionQuery].exec_failure = ComFailure{0x80041001, std::nullopt};
    auto snap = storage_snapshot_query(m.sys);
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->partitions);
    auto disks = windows_disk_inventory(m.sys);
    ASSERT_TRUE(disks);
    for (const auto& d : *disks) {
      EXPECT_FALSE(d.executable_host_known);
      EXPECT_EQ(local_disk_protection_class(d), DiskProtection::HostMappingUnresolved);
    }
  }
  {  // a bad partition row is dropped like a failed query
    Machine m;
    // DiskNumber is a text here, so conversion fails. The whole partition list becomes absent
    // rather than shorter, as a partial list could map a path to the wrong disk.
    m.set_partitions({WmiObject{{"DiskNumber", s("x")}}});
    auto snap = storage_snapshot_query(m.sys);
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->partitions);
  }
  {  // CIMV2 cannot be opened: page files absent, executable still known
    Machine m;
    m.storage.connect_failures[kCimNamespace] = ComFailure{0x80070005, std::nullopt};
    auto disks = windows_disk_inventory(m.sys);
    ASSERT_TRUE(disks);
    for (const auto& d : *disks) {
      // False here means "not found", not "none": the page files could not be listed. The class
      // below stays unresolved for that reason.
      EXPECT_FALSE(d.hosts_page_file);
      EXPECT_TRUE(d.executable_host_known);
      EXPECT_EQ(local_disk_protection_class(d), DiskProtection::HostMappingUnresolved);
    }
    EXPECT_TRUE(disk_numbered(*disks, 0).hosts_executable);
  }
  {  // the disk query fails: the inventory fails
    Machine m;
    // 0x80070005 is access denied, which sets the error kind. The provider's text goes into the
    // message with the code after it.
    m.storage.queries[kDiskQuery].exec_failure = ComFailure{0x80070005, std::string("Access is denied.")};
    auto disks = windows_disk_inventory(m.sys);
    ASSERT_FALSE(disks);
    EXPECT_EQ(disks.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(disks.error().message(), "Windows storage API: Access is denied. (HRESULT 0x80070005)");
  }
  {  // the storage namespace cannot be opened
    Machine m;
    // 0x8001011F is the RPC timeout code, so a failure to connect can also be reported as
    // TimedOut.
    m.storage.connect_failures[kStorageNamespace] = ComFailure{0x8001011F, std::nullopt};
    auto disks = windows_disk_inventory(m.sys);
    ASSERT_FALSE(disks);
    EXPECT_EQ(disks.error().kind(), ErrorKind::TimedOut);
  }
  {  // the executable path cannot be read
    Machine m;
    // Error number 13 is EACCES, hence PermissionDenied.
    m.storage.executable = std::unexpected(Error::from_errno(13));
    auto disks = windows_disk_inventory(m.sys);
    ASSERT_FALSE(disks);
    EXPECT_EQ(disks.error().kind(), ErrorKind::PermissionDenied);
  }
}

TEST(StorageEnumeration, RowCapTimeoutAndBrokenObjects) {
  {  // 4,096 rows pass, the 4,097th fails
    Machine m;
    std::vector<WmiObject> rows;
    for (uint32_t i = 0; i < 4096; ++i) rows.push_back(partition_row(i, {}));
    m.set_partitions(rows);
    // One connection serves both queries. The script behind the query text is swapped in between,
    // so the second call sees 4,097 rows.
    WmiConnection c = *wmi_connect(m.sys, kStorageNamespace);
    auto ok = storage_query_rows<StoragePartitionRow>(m.sys, c, kPartitionQuery, storage_partition_row_from);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 4096u);
    rows.push_back(partition_row(4096, {}));
    m.set_disks(rows);  // as disk rows they fail conversion first; use the partition query
    m.set_partitions(rows);
    auto too_many = storage_query_rows<StoragePartitionRow>(m.sys, c, kPartitionQuery, storage_partition_row_from);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(too_many.error().message(), "Too many Windows storage records");
  }
  {  // an enumeration that only reports waits runs out at the deadline
    Machine m;
    ScriptedQuery q;
    // 0x40004 is a success code meaning that the wait ended without an object. Each repeat adds
    // 250 ms to the manual clock, so the deadline is reached without real waiting.
    q.repeat = ScriptedNext{platform::WmiNext{0x40004, false, nullptr}, 250ms};
    m.storage.queries[kDiskQuery] = q;
    auto disks = windows_disk_inventory(m.sys);
    ASSERT_FALSE(disks);
    EXPECT_EQ(disks.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(disks.error().message(), "Windows storage query timed out");
  }
  {  // slow objects that arrive before the deadline are all kept
    Machine m;
    ScriptedQuery q;
    for (int i = 0; i < 3; ++i) {
      auto step = platform::scripted_object(disk_row(i, 11, "S" + std::to_string(i)));
      // Three objects at 3 s plus three waits of 250 ms come to 9.75 s. A wait between objects
      // must not end the enumeration or drop what was already read.
      step.clock_advance = 3s;
      q.steps.push_back(step);
      q.steps.push_back(ScriptedNext{platform::WmiNext{0x40004, false, nullptr}, 250ms});
    }
    m.storage.queries[kDiskQuery] = q;
    auto disks = windows_disk_inventory(m.sys);
    ASSERT_TRUE(disks) << disks.error().message();
    EXPECT_EQ(disks->size(), 3u);
  }
  {  // a failing next and an empty object
    Machine m;
    ScriptedQuery q;
    // 0x800705B4 is the Win32 timeout as an HRESULT. The kind matches the deadline case above, but
    // the message carries the API prefix because the service reported it.
    q.steps.push_back(ScriptedNext{platform::WmiNext{0x800705B4, false, nullptr}, 0ms});
    m.storage.queries[kDiskQuery] = q;
    auto disks = windows_disk_inventory(m.sys);
    ASSERT_FALSE(disks);
    EXPECT_EQ(disks.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(disks.error().message().rfind("Windows storage API: ", 0), 0u);
    // The call reports success but the object pointer is null, which must become an error and not
    // a dereference. The query map holds a copy of q, so it is assigned again after this change.
    q.steps = {ScriptedNext{platform::WmiNext{0, true, nullptr}, 0ms}};
    m.storage.queries[kDiskQuery] = q;
    disks = windows_disk_inventory(m.sys);
    ASSERT_FALSE(disks);
    EXPECT_EQ(disks.error().kind(), ErrorKind::Other);
    EXPECT_EQ(disks.error().message(), "Windows storage API: missing WMI record");
  }
}

// The kind comes from the code and not from the text, which is the same "x" in the first three
// checks. A code without a special meaning, such as the generic 0x80041001, gives Other.
TEST(StorageErrors, HresultTable) {
  EXPECT_EQ(storage_api_error(std::string("x"), 0x80041003).kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(storage_api_error(std::string("x"), 0x800705B4).kind(), ErrorKind::TimedOut);
  EXPECT_EQ(storage_api_error(std::string("x"), 0x80041001).kind(), ErrorKind::Other);
  EXPECT_EQ(storage_api_error(std::string("Generic failure"), 0x80041001).message(),
            "Windows storage API: Generic failure (HRESULT 0x80041001)");
  // An error raised without an HRESULT has the same prefix but no code suffix.
  EXPECT_EQ(storage_error_other("missing WMI record").message(), "Windows storage API: missing WMI record");
}

TEST(LocalInventoryWorker, SendsOneOutcome) {
  Machine m;
  // Cancellation is already set when the worker starts. It still sends one outcome, so a receiver
  // is not left waiting, and zero connections show that the flag is read before storage is
  // touched.
  std::atomic<bool> cancel{true};
  std::vector<Result<std::vector<LocalDisk>>> got;
  local_disk_inventory_worker(cancel, [&](Result<std::vector<LocalDisk>> r) { got.push_back(std::move(r)); }, m.sys);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0]);
  EXPECT_EQ(got[0].error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(got[0].error().message(), "cancelled");
  EXPECT_EQ(m.storage.connections_made, 0);
  // The second run appends to the same vector, so a size of 2 means that this run also sent
  // exactly one outcome.
  cancel = false;
  local_disk_inventory_worker(cancel, [&](Result<std::vector<LocalDisk>> r) { got.push_back(std::move(r)); }, m.sys);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[1]->size(), 2u);
}

}  // namespace
}  // namespace morva::disk
