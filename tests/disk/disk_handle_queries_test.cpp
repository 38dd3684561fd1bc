// labels: unit
// Descriptor byte checks of the handle queries, on scripted replies.
#include "disk/disk_handle_queries.hpp"

#include <gtest/gtest.h>

#include "disk/disk_reply_bytes.hpp"
#include "platform/storage_fixtures.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::disk {

namespace win = platform::win;

namespace {

using platform::ScriptedHandle;
using platform::ScriptedReply;
using test::alignment_reply;
using test::descriptor_reply;
using test::device_number_reply;
using test::u64_reply;

std::vector<uint8_t> geometry(uint32_t bps, uint64_t disk_size) {
  std::vector<uint8_t> b(40);
  win::put_u32(b, 20, bps);
  win::put_u64(b, 24, disk_size);
  return b;
}

constexpr uint64_t kLen = 1ull << 30;

ScriptedHandle good_handle() {
  ScriptedHandle h;
  h.replies[win::IOCTL_STORAGE_GET_DEVICE_NUMBER] = {device_number_reply(4, 7, 0)};
  h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 0}] = {descriptor_reply("  SER-1 ", 7)};
  h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {alignment_reply(4096)};
  h.replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {u64_reply(kLen)};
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
      {device_number_reply(4, 7, 0), {}, "\\\\.\\PhysicalDrive4", {}},
      {device_number_reply(4, 7, 0xFFFFFFFF), {}, "\\\\.\\PhysicalDrive+4", {}},
      {device_number_reply(4, 7, 1), {}, "\\\\.\\PhysicalDrive4", bad},
      {device_number_reply(4, 2, 0), {}, "\\\\.\\PhysicalDrive4", bad},
      {device_number_reply(5, 7, 0), {}, "\\\\.\\PhysicalDrive4", bad},
      {device_number_reply(4, 7, 0), 11, "\\\\.\\PhysicalDrive4", bad},
      {device_number_reply(4, 7, 0), {}, "\\\\.\\PhysicalDrive", "invalid Windows physical disk path"},
      {device_number_reply(4, 7, 0), {}, "\\\\.\\PhysicalDrive4x", "invalid Windows physical disk path"},
      {device_number_reply(4, 7, 0), {}, "\\\\.\\PhysicalDrive4294967296", "invalid Windows physical disk path"},
      {device_number_reply(4, 7, 0), {}, "/dev/sda", "invalid Windows physical disk path"},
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
    std::vector<uint8_t> bytes = descriptor_reply("  SER-1 ", 7);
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
    h.replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {u64_reply(kLen), 7u};
    EXPECT_EQ(native_disk_facts_query(h).error().message(), "incomplete Windows disk length response");
  }
  for (bool alignment_ok : {true, false}) {
    ScriptedHandle h = good_handle();
    h.replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {u64_reply(0)};
    if (!alignment_ok) h.replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {{}, {}, 95};
    EXPECT_EQ(native_disk_facts_query(h).error().message(), "Windows returned invalid disk capacity");
  }
  {
    ScriptedHandle h = good_handle();
    h.replies[win::IOCTL_DISK_GET_LENGTH_INFO] = {u64_reply(1ull << 63)};
    EXPECT_EQ(native_disk_facts_query(h).error().message(), "Windows returned invalid disk capacity");
  }
  const char* invalid = "Windows returned invalid storage alignment data";
  std::vector<ScriptedReply> bad_alignments = {
      {alignment_reply(4096), 27u}, {alignment_reply(4096, 27)}, {alignment_reply(4096, 28, 27)}, {alignment_reply(4096, 28, 29)},
      {alignment_reply(0)},         {alignment_reply(520)},      {alignment_reply(1u << 31)},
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
}  // namespace morva::disk
