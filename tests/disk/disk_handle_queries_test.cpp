// labels: unit
// Descriptor byte checks of the handle queries, on scripted replies.
#include "disk/disk_handle_queries.hpp"

#include <gtest/gtest.h>

#include "platform/storage_fixtures.hpp"
#include "platform/windows_layouts.hpp"

namespace morva {
namespace {

using platform::ScriptedHandle;
using platform::ScriptedReply;

std::vector<uint8_t> device_number(uint32_t type, uint32_t number, uint32_t partition) {
  std::vector<uint8_t> b(12);
  win::put_u32(b, 0, type);
  win::put_u32(b, 4, number);
  win::put_u32(b, 8, partition);
  return b;
}

std::vector<uint8_t> descriptor(const std::string& serial, uint32_t bus = 7) {
  std::vector<uint8_t> b(36);
  uint32_t off = static_cast<uint32_t>(b.size());
  b.insert(b.end(), serial.begin(), serial.end());
  b.push_back(0);
  win::put_u32(b, 0, 36);
  win::put_u32(b, 4, static_cast<uint32_t>(b.size()));
  win::put_u32(b, 24, off);
  win::put_u32(b, 28, bus);
  return b;
}

std::vector<uint8_t> u64_bytes(uint64_t v) {
  std::vector<uint8_t> b(8);
  win::put_u64(b, 0, v);
  return b;
}

std::vector<uint8_t> alignment(uint32_t logical, uint32_t version = 28, uint32_t size = 28) {
  std::vector<uint8_t> b(28);
  win::put_u32(b, 0, version);
  win::put_u32(b, 4, size);
  win::put_u32(b, 16, logical);
  return b;
}

std::vector<uint8_t> geometry(uint32_t bps, uint64_t disk_size) {
  std::vector<uint8_t> b(40);
  win::put_u32(b, 20, bps);
  win::put_u64(b, 24, disk_size);
  return b;
}

constexpr uint64_t kLen = 1ull << 30;

ScriptedHandle good_handle() {
  ScriptedHandle h;
  h.replies[win::IOCTL_STORAGE_GET_DEVICE_NUMBER] = {device_number(7, 4, 0)};
  h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 0}] = {descriptor("  SER-1 ")};
  h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {alignment(4096)};
  h.replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {u64_bytes(kLen)};
  h.replies[win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX] = {geometry(512, kLen)};
  return h;
}

TEST(WholeDiskHandleCheck, NumberTypeAndPartition) {
  struct Case {
    std::vector<uint8_t> reply;
    std::optional<uint32_t> returned;
    std::string path;
    std::optional<std::string> error;
  };
  const std::string bad = "native handle does not identify the selected whole physical disk";
  std::vector<Case> cases = {
      {device_number(7, 4, 0), {}, "\\\\.\\PhysicalDrive4", {}},
      {device_number(7, 4, 0xFFFFFFFF), {}, "\\\\.\\PhysicalDrive+4", {}},
      {device_number(7, 4, 1), {}, "\\\\.\\PhysicalDrive4", bad},
      {device_number(2, 4, 0), {}, "\\\\.\\PhysicalDrive4", bad},
      {device_number(7, 5, 0), {}, "\\\\.\\PhysicalDrive4", bad},
      {device_number(7, 4, 0), 11, "\\\\.\\PhysicalDrive4", bad},
      {device_number(7, 4, 0), {}, "\\\\.\\PhysicalDrive", "invalid Windows physical disk path"},
      {device_number(7, 4, 0), {}, "\\\\.\\PhysicalDrive4x", "invalid Windows physical disk path"},
      {device_number(7, 4, 0), {}, "\\\\.\\PhysicalDrive4294967296", "invalid Windows physical disk path"},
      {device_number(7, 4, 0), {}, "/dev/sda", "invalid Windows physical disk path"},
  };
  for (const auto& c : cases) {
    ScriptedHandle h;
    h.replies[win::IOCTL_STORAGE_GET_DEVICE_NUMBER] = {c.reply, c.returned};
    auto r = whole_disk_handle_check(h, c.path);
    if (!c.error) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    }
  }
  ScriptedHandle failing;
  failing.replies[win::IOCTL_STORAGE_GET_DEVICE_NUMBER] = {{}, {}, 5};
  auto r = whole_disk_handle_check(failing, "\\\\.\\PhysicalDrive4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), 5);
}

TEST(NativeDiskFacts, GoodDiskTrimsTheSerial) {
  ScriptedHandle h = good_handle();
  auto f = native_disk_facts_query(h);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->serial, "SER-1");
  EXPECT_EQ(f->length_bytes, kLen);
  EXPECT_EQ(f->logical_sector_bytes, 4096u);
  EXPECT_EQ(f->bus_type, 7u);
}

TEST(NativeDiskFacts, DescriptorChecks) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&, std::optional<uint32_t>&)> change;
    const char* message;
    ErrorKind kind;
  };
  std::vector<Case> cases = {
      {"short reply", [](auto&, auto& n) { n = 35; }, "incomplete Windows storage descriptor", ErrorKind::Other},
      {"too long reply", [](auto&, auto& n) { n = 4097; }, "incomplete Windows storage descriptor", ErrorKind::Other},
      {"size below 36", [](auto& b, auto&) { win::put_u32(b, 4, 35); }, "invalid Windows storage descriptor size",
       ErrorKind::Other},
      {"size above reply", [](auto& b, auto&) { win::put_u32(b, 4, 4000); }, "invalid Windows storage descriptor size",
       ErrorKind::Other},
      {"serial offset zero", [](auto& b, auto&) { win::put_u32(b, 24, 0); }, "USB disk has no valid stable serial number",
       ErrorKind::PermissionDenied},
      {"serial offset at size", [](auto& b, auto&) { win::put_u32(b, 24, win::get_u32(b, 4)); },
       "USB disk has no valid stable serial number", ErrorKind::PermissionDenied},
      {"no terminator", [](auto& b, auto&) { b.back() = 'X'; }, "USB disk serial is not terminated within the descriptor",
       ErrorKind::PermissionDenied},
      {"invalid utf8", [](auto& b, auto&) { b[37] = static_cast<uint8_t>(0xFF); }, "USB disk serial is not valid UTF-8",
       ErrorKind::PermissionDenied},
      {"only spaces", [](auto& b, auto&) { for (size_t i = 36; i + 1 < b.size(); ++i) b[i] = ' '; },
       "USB disk has empty serial number", ErrorKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    ScriptedHandle h = good_handle();
    std::vector<uint8_t> bytes = descriptor("  SER-1 ");
    std::optional<uint32_t> returned;
    c.change(bytes, returned);
    h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 0}] = {bytes, returned};
    auto f = native_disk_facts_query(h);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), c.message) << c.name;
    EXPECT_EQ(f.error().kind(), c.kind) << c.name;
  }
}

TEST(NativeDiskFacts, LengthAndAlignmentChecks) {
  {
    ScriptedHandle h = good_handle();
    h.replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {u64_bytes(kLen), 7u};
    EXPECT_EQ(native_disk_facts_query(h).error().message(), "incomplete Windows disk length response");
  }
  for (bool alignment_ok : {true, false}) {
    ScriptedHandle h = good_handle();
    h.replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {u64_bytes(0)};
    if (!alignment_ok) h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {{}, {}, 95};
    EXPECT_EQ(native_disk_facts_query(h).error().message(), "Windows returned invalid disk capacity");
  }
  {
    ScriptedHandle h = good_handle();
    h.replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {u64_bytes(1ull << 63)};
    EXPECT_EQ(native_disk_facts_query(h).error().message(), "Windows returned invalid disk capacity");
  }
  const char* invalid = "Windows returned invalid storage alignment data";
  std::vector<ScriptedReply> bad_alignments = {
      {alignment(4096), 27u}, {alignment(4096, 27)}, {alignment(4096, 28, 27)}, {alignment(4096, 28, 29)},
      {alignment(0)},         {alignment(520)},      {alignment(1u << 31)},
  };
  for (const auto& reply : bad_alignments) {
    ScriptedHandle h = good_handle();
    h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = reply;
    auto f = native_disk_facts_query(h);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), invalid);
  }
}

TEST(NativeDiskFacts, GeometryFallback) {
  {  // alignment unsupported, geometry agrees
    ScriptedHandle h = good_handle();
    h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {{}, {}, 95};
    auto f = native_disk_facts_query(h);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->logical_sector_bytes, 512u);
  }
  {  // both fail: the geometry error's kind
    ScriptedHandle h = good_handle();
    h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {{}, {}, 95};
    h.replies[win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX] = {{}, {}, 13};
    auto f = native_disk_facts_query(h);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(f.error().message().rfind("storage alignment query failed (", 0), 0u) << f.error().message();
    EXPECT_NE(f.error().message().find("); extended disk geometry fallback failed ("), std::string::npos);
  }
  struct Bad {
    ScriptedReply reply;
    const char* inner;
  };
  std::vector<Bad> bad = {
      {{geometry(512, kLen), 31u}, "incomplete Windows extended disk geometry response"},
      {{geometry(0, kLen)}, "Windows extended disk geometry does not match queried capacity"},
      {{geometry(520, kLen)}, "Windows extended disk geometry does not match queried capacity"},
      {{geometry(512, kLen - 512)}, "Windows extended disk geometry does not match queried capacity"},
  };
  for (const auto& b : bad) {
    ScriptedHandle h = good_handle();
    h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {{}, {}, 95};
    h.replies[win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX] = b.reply;
    auto f = native_disk_facts_query(h);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), ErrorKind::Other);
    std::string m = f.error().message();
    EXPECT_EQ(m.rfind("storage alignment query was unsupported (", 0), 0u) << m;
    EXPECT_NE(m.find(std::string("); extended disk geometry fallback failed validation (") + b.inner + ")"),
              std::string::npos)
        << m;
  }
}

}  // namespace
}  // namespace morva
