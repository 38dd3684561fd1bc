// labels: unit
// USB connection facts over a scripted device tree and hub.
#include "disk/usb_connection.hpp"

#include <gtest/gtest.h>

#include "disk/disk_reply_bytes.hpp"
#include "platform/storage_fixtures.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::disk {

namespace win = platform::win;

namespace {

using namespace std::chrono_literals;
using platform::DeviceInterface;
using platform::FixtureNode;
using platform::ScriptedHandle;
using test::descriptor_reply;
using test::device_number_reply;

// The number 4 ties the fixture together: disk_handle answers device number 4, so kIface is
// recognised as the interface of this path by number and not by name.
const std::string kDisk = "\\\\.\\PhysicalDrive4";
const std::string kIface = "\\\\?\\usbstor#disk#4";
const std::string kHub = "\\\\?\\usb#root_hub30#1";
// The hub scripts the same key with upper-case hex digits on port 3, so a lookup that compared
// case would find no port and lose the speed.
const std::string kDriverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0007";

// Builds a driver key reply: port at offset 0, total length at offset 4, then the UTF-16LE name.
// The length counts the 8 header bytes too, so a name of n bytes gives 8 + n.
std::vector<uint8_t> driver_key_reply(uint32_t port, const std::string& key) {
  auto name = platform::utf16le_bytes(platform::utf16_from_utf8(key), true);
  std::vector<uint8_t> b(8);
  win::put_u32(b, 0, port);
  win::put_u32(b, 4, static_cast<uint32_t>(8 + name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

// A hub handle that can make time pass on every call.
class SlowHub : public ScriptedHandle {
 public:
  platform::ManualClock* clock = nullptr;
  std::chrono::milliseconds per_call{0};
  // The clock moves before the scripted reply is returned, so the caller sees the time as already
  // spent. With a null clock no time passes.
  Result<uint32_t> io_control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (clock) clock->advance(per_call);
    return ScriptedHandle::io_control(code, in, out);
  }
};

// A machine with one USB disk behind one hub. sys points at the other members and the opener
// lambdas capture this, so an instance must stay where it was built. The plain fields are read at
// each open, so a test can change them between calls.
struct UsbMachine {
  platform::ManualClock clock;
  platform::FixtureStorage storage;
  platform::FixtureOpener opener;
  platform::FixtureDeviceTree tree;
  DiskSystem sys;
  std::string serial = "USB-SERIAL";
  uint32_t bus = 7;
  uint8_t speed_byte = 2;
  uint32_t v2_flags = 0;
  std::chrono::milliseconds hub_call_time{0};

  UsbMachine() {
    sys.storage = &storage;
    sys.opener = &opener;
    sys.tree = &tree;
    sys.clock = &clock;
    opener.devices[kDisk] = [this] { return disk_handle(); };
    opener.devices[kIface] = [this] { return disk_handle(); };
    // This interface answers device number 1 and is listed first, so the search has to go past a
    // non-matching disk before it reaches kIface.
    opener.devices["\\\\?\\other#disk"] = [] {
      auto h = std::make_unique<ScriptedHandle>();
      h->replies[win::IOCTL_STORAGE_GET_DEVICE_NUMBER] = {device_number_reply(1)};
      return h;
    };
    opener.devices[kHub] = [this] {
      auto h = std::make_unique<SlowHub>();
      h->clock = &clock;
      h->per_call = hub_call_time;
      std::vector<uint8_t> info(77);
      // Offset 4 of the hub information is the highest port number. The device sits on port 3,
      // inside the range of 1 to 4.
      win::put_u16(info, 4, 4);
      h->replies[win::IOCTL_USB_GET_HUB_INFORMATION_EX] = {info};
      h->replies_by_input[{win::IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, 1}] = {driver_key_reply(1, "other")};
      h->replies_by_input[{win::IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, 3}] = {
          driver_key_reply(3, "{36FC9E60-C465-11CF-8056-444553540000}\\0007")};
      // In this packed 35-byte layout the speed is at offset 23 and the connection status at 31,
      // where 1 means a device is connected.
      std::vector<uint8_t> ci(35);
      ci[23] = speed_byte;
      win::put_u32(ci, 31, 1);
      h->replies_by_input[{win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 3}] = {ci};
      std::vector<uint8_t> v2(16);
      // The flags word is the last of four 32-bit fields, hence offset 12.
      win::put_u32(v2, 12, v2_flags);
      h->replies_by_input[{win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2, 3}] = {v2};
      return h;
    };
    tree.interfaces[std::string(win::GUID_DEVINTERFACE_DISK)] = {DeviceInterface{"\\\\?\\other#disk", 40, {"other"}},
                                                                 DeviceInterface{kIface, 40, {"disk"}}};
    tree.interfaces[std::string(win::GUID_DEVINTERFACE_USB_HUB)] = {DeviceInterface{kHub, 40, {"hub"}}};
    // Each node names its parent first, so the walk goes disk, usbstor, usbdev, hub. The ids and
    // the driver key looked up on the hub come from usbdev, whose instance id is lower case on
    // purpose of matching without case.
    tree.nodes["disk"] = FixtureNode{"usbstor", "disk", std::nullopt, "USBSTOR\\DISK&VEN_X\\1"};
    tree.nodes["usbstor"] = FixtureNode{"usbdev", "USBSTOR", std::string("{4d36e967}\\0001"), "USBSTOR\\X"};
    tree.nodes["usbdev"] = FixtureNode{"hub", "usbccgp", kDriverKey, "usb\\vid_0781&pid_5583\\4C53"};
    tree.nodes["hub"] = FixtureNode{std::nullopt, "USBHUB3", std::string("{hub}\\0000"), "USB\\ROOT_HUB30\\1"};
  }

  std::unique_ptr<platform::DeviceHandle> disk_handle() {
    auto h = std::make_unique<ScriptedHandle>();
    h->replies[win::IOCTL_STORAGE_GET_DEVICE_NUMBER] = {device_number_reply(4)};
    h->replies_by_input[{win::IOCTL_STORAGE_QUERY_PROPERTY, 0}] = {descriptor_reply(serial, bus)};
    return h;
  }

  // The serial is a literal and not the serial member, so changing that member makes the device
  // disagree with the inventory record.
  LocalDisk disk() const {
    LocalDisk d;
    d.path = kDisk;
    d.serial = "USB-SERIAL";
    d.kind = DiskKind::ExternalUsb;
    return d;
  }
};

// The Scsi hint is replaced by Usb in each case, because the ancestry proves the bus.
TEST(UsbConnectionFacts, IdsTransportAndSpeed) {
  struct Case {
    uint8_t speed_byte;
    uint32_t flags;
    std::optional<uint64_t> kbps;
    bool lower;
  };
  // Without flags the speed byte decides: 2 gives 480000 kbps, and 3 alone gives no figure. Flag
  // bit 0 overrides the byte with 5000000, and bits 0 and 2 together (5) give 10000000. Both are
  // lower bounds, as the flags mean "this speed or higher".
  std::vector<Case> cases = {{0, 0, 1500, false},      {1, 0, 12000, false},  {2, 0, 480000, false},
                             {3, 0, std::nullopt, false}, {2, 1, 5000000, true}, {2, 5, 10000000, true}};
  for (const auto& c : cases) {
    UsbMachine m;
    m.speed_byte = c.speed_byte;
    m.v2_flags = c.flags;
    auto f = usb_connection_facts(kDisk, ConnectionBus::Scsi, m.sys);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bus, ConnectionBus::Usb);
    EXPECT_EQ(f->vendor_id, 0x0781);
    EXPECT_EQ(f->product_id, 0x5583);
    EXPECT_EQ(f->active_transport, UsbTransport::BulkOnly);
    EXPECT_EQ(f->usb_speed_kbps, c.kbps) << int(c.speed_byte) << " " << c.flags;
    EXPECT_EQ(f->usb_speed_is_lower_bound, c.lower);
  }
}

TEST(UsbConnectionFacts, TransportFromServices) {
  UsbMachine m;
  m.tree.nodes["disk"].service = "UASPStor";
  m.tree.nodes["usbstor"].service = "other";
  EXPECT_EQ(usb_connection_facts(kDisk, std::nullopt, m.sys)->active_transport, UsbTransport::Uas);
  // Now one ancestor names UAS and another bulk-only. Conflicting evidence gives no transport
  // instead of a preferred one.
  m.tree.nodes["usbstor"].service = "usbstor";
  EXPECT_EQ(usb_connection_facts(kDisk, std::nullopt, m.sys)->active_transport, std::nullopt);
}

TEST(UsbConnectionFacts, NoUsbAncestryKeepsTheHint) {
  UsbMachine m;
  m.tree.nodes["usbdev"].instance_id = "PCI\\VEN_8086&DEV_A0ED";
  auto f = usb_connection_facts(kDisk, ConnectionBus::Sata, m.sys);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, ConnectionInfo{ConnectionBus::Sata});
  // An unconfirmed Usb hint is dropped and leaves an empty record, while the Sata hint above was
  // kept.
  f = usb_connection_facts(kDisk, ConnectionBus::Usb, m.sys);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, ConnectionInfo{});
  // The identity check then fails on the ancestry.
  auto check = usb_identity_check(m.disk(), m.sys);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "SetupAPI USB ancestry could not be verified");
  // A vendor id that is not four hexadecimal digits does not qualify.
  m.tree.nodes["usbdev"].instance_id = "USB\\VID_07G1&PID_5583\\1";
  EXPECT_EQ(usb_connection_facts(kDisk, ConnectionBus::Usb, m.sys)->vendor_id, std::nullopt);
}

TEST(UsbConnectionFacts, UnopenableDiskGivesNothing) {
  UsbMachine m;
  EXPECT_EQ(usb_connection_facts("\\\\.\\PhysicalDrive9", ConnectionBus::Usb, m.sys), std::nullopt);
  // Removes kIface, the last entry. The disk itself still opens, but no interface answers number 4
  // any more.
  m.tree.interfaces[std::string(win::GUID_DEVINTERFACE_DISK)].pop_back();
  EXPECT_EQ(usb_connection_facts(kDisk, ConnectionBus::Usb, m.sys), std::nullopt);
}

TEST(UsbConnectionFacts, HubSearchDeadlineLeavesNoSpeed) {
  UsbMachine m;
  // Finding port 3 takes several hub calls at 1.5 s each. The ids and transport survive because
  // they come from the device tree, not from the hub.
  m.hub_call_time = 1500ms;
  auto f = usb_connection_facts(kDisk, ConnectionBus::Usb, m.sys);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->vendor_id, 0x0781);
  EXPECT_EQ(f->active_transport, UsbTransport::BulkOnly);
  EXPECT_EQ(f->usb_speed_kbps, std::nullopt);
  EXPECT_FALSE(f->usb_speed_is_lower_bound);
}

TEST(UsbIdentityCheck, BusAndSerialMustMatch) {
  UsbMachine m;
  EXPECT_TRUE(usb_identity_check(m.disk(), m.sys));
  m.bus = 11;
  EXPECT_EQ(usb_identity_check(m.disk(), m.sys).error().message(), "native storage bus is 11, expected USB (7)");
  m.bus = 7;
  // The embedded quote shows that serials are escaped in the message.
  m.serial = "OTHER\"SERIAL";
  auto check = usb_identity_check(m.disk(), m.sys);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(),
            "native serial \"OTHER\\\"SERIAL\" differs from inventory serial Some(\"USB-SERIAL\")");
  // A padded inventory serial fails closed against the trimmed descriptor serial.
  m.serial = "USB-SERIAL";
  LocalDisk padded = m.disk();
  padded.serial = " USB-SERIAL ";
  EXPECT_EQ(usb_identity_check(padded, m.sys).error().message(),
            "native serial \"USB-SERIAL\" differs from inventory serial Some(\" USB-SERIAL \")");
  EXPECT_EQ(usb_identity_check(LocalDisk{.path = "\\\\.\\PhysicalDrive9"}, m.sys).error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace morva::disk
