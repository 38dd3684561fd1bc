// labels: root
// resource_lock: swap
// USB preparation end to end: a loop device presented as a UAS disk, a fake
// kernel that watches the fixture's unbind and drivers_probe controls and
// rebinds the interface as the kernel would, and the refusals that must
// leave every kernel control untouched.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {
namespace {
namespace fs = std::filesystem;

enum class KernelMode { Normal, NeverBind, ChangeQuirks, ChangeSerial };

// Rebinds the fixture's interface like the kernel: after an unbind the
// interface has no driver; a probe binds usb-storage (protocol 50) when the
// quirks name the device with the flag u, uas (protocol 62) otherwise.
class FakeUsbKernel {
 public:
  FakeUsbKernel(HelperDiskFixture& f, std::string device, KernelMode mode)
      : f_(f), device_(std::move(device)), mode_(mode), thread_([this] { run(); }) {}
  ~FakeUsbKernel() {
    stop_ = true;
    thread_.join();
  }
  std::string quirks_at_probe() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int unbinds() const { return unbinds_; }

 private:
  static std::string take(const fs::path& control) {
    std::string text = read_file(control);
    if (!text.empty()) write_file(control, "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
  }
  void bind(const std::string& driver, const std::string& protocol) {
    fs::path intf = f_.interface_dir(device_);
    fs::remove(intf / "driver");
    fs::create_directory_symlink(f_.sys() / "bus/usb/drivers" / driver, intf / "driver");
    write_file(intf / "bInterfaceProtocol", protocol + "\n");
  }
  void run() {
    while (!stop_) {
      std::string name = f_.interface_dir(device_).filename().string();
      // The helper writes the unbind before the probe: read the probe first,
      // so an unbind written just before it is seen in the same pass and
      // handled first, as the kernel does.
      std::string probe = take(f_.drivers_probe());
      if (take(f_.unbind()) == name) {
        fs::remove(f_.interface_dir(device_) / "driver");
        ++unbinds_;
      }
      if (probe == name && mode_ != KernelMode::NeverBind) {
        std::string quirks = read_file(f_.quirks());
        {
          std::lock_guard lock(mutex_);
          seen_ = quirks;
        }
        bool ignore_uas = quirks.find("0781:5581:") != std::string::npos &&
                          quirks.substr(quirks.find("0781:5581:")).find('u') != std::string::npos;
        // Somebody else changes the parameter while the interface rebinds. The
        // change lands before the new driver link, so the helper, which waits
        // for the link, always finds it however slowly this thread runs.
        if (mode_ == KernelMode::ChangeQuirks) write_file(f_.quirks(), "dead:beef:u\n");
        if (mode_ == KernelMode::ChangeSerial)
          write_file(f_.usb_device_dir(device_) / "serial", "OTHERSERIAL\n");
        if (ignore_uas) bind("usb-storage", "50");
        else bind("uas", "62");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  HelperDiskFixture& f_;
  std::string device_;
  KernelMode mode_;
  std::atomic<bool> stop_{false};
  std::atomic<int> unbinds_{0};
  std::mutex mutex_;
  std::string seen_;
  std::thread thread_;
};

std::string host_disk() {
  auto r = run_child({"findmnt", "--target", helper_binary_path(), "--noheadings", "--output", "SOURCE"});
  std::string s = r.out.substr(0, r.out.find('['));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool proc_fully_visible() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(e.path() / "fd", ec)) {
      struct stat st {};
      if (stat(fd.path().c_str(), &st) != 0 && errno == EACCES) return false;
    }
  }
  return true;
}

struct UsbSetup {
  TempDir dir;
  std::optional<LoopDevice> loop;
  std::optional<HelperDiskFixture> fixture;
  nlohmann::json record;
  bool ready = false;

  void setup(const std::string& quirks = "1234:5678:u", const FixtureUsb& usb = {}) {
    write_file(dir / "usb.img", random_bytes(8 << 20, 21));
    fs::resize_file(dir / "usb.img", 128 << 20);  // room for a btrfs
    std::string why;
    if (auto l = LoopDevice::attach(dir / "usb.img", {}, &why)) loop.emplace(std::move(*l));
    ASSERT_TRUE(loop) << why;
    FixtureDisk d{loop->device()};
    d.tran = "usb";
    d.serial = std::nullopt;
    d.usb = usb;
    std::string host = host_disk();
    ASSERT_FALSE(host.empty());
    fixture.emplace(std::vector<FixtureDisk>{d}, host);
    ASSERT_TRUE(fixture->ok()) << fixture->why();
    write_file(fixture->quirks(), quirks + "\n");
    refresh();
    if (!record.is_null() && usb.driver == "uas") {
      EXPECT_EQ(record["connection"]["active_transport"], "uas");
    }
    ready = !record.is_null();
  }

  // The disk's record from a fresh inventory request.
  void refresh() {
    record = nullptr;
    HelperClient client({}, fixture->env());
    client.send(3, 1, "");
    auto f = client.read_frame();
    ASSERT_TRUE(f && f->kind == 0x83) << (f ? f->payload : client.stderr_text());
    auto list = nlohmann::json::parse(f->payload);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    record = list[0];
    client.wait_exit();
  }

  // Runs the preparation mode; returns (status, stderr).
  std::pair<int, std::string> prepare(const nlohmann::json& disk, const std::vector<std::string>& runner = {}) {
    std::vector<std::string> argv;
    if (!proc_fully_visible()) {
      // This machine hides some processes' descriptors even from root (a
      // sandbox's init): the scan could never prove the disk unused. Run the
      // helper in a PID namespace of its own with its own /proc.
      argv = {"unshare", "--pid", "--fork", "--mount-proc"};
    }
    argv.insert(argv.end(), runner.begin(), runner.end());
    argv.push_back(helper_binary_path());
    argv.push_back("--prepare-usb-transport");
    HelperClient client(argv, fixture->env());
    std::string ready_line = client.read_bytes(27);
    EXPECT_EQ(ready_line, "MORVA_USB_PREPARE_READY_V1\n");
    std::string body = "{\"disk\":" + disk.dump() + "}";
    client.send_raw(be32(static_cast<uint32_t>(body.size())) + body);
    std::string rest = client.read_rest();
    EXPECT_EQ(rest, "");
    int status = client.wait_exit(std::chrono::seconds(60));
    return {status, client.stderr_text()};
  }
};

const std::string kFailure = "morva-ssh-helper USB transport preparation failed: ";

TEST(HelperUsbPrepare, SwitchesToBulkOnlyAndRestoresTheQuirks) {
  MORVA_REQUIRE_ROOT();
  UsbSetup s;
  s.setup();
  ASSERT_TRUE(s.ready);
  FakeUsbKernel kernel(*s.fixture, s.loop->device(), KernelMode::Normal);
  auto [status, err] = s.prepare(s.record);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(kernel.quirks_at_probe(), "1234:5678:u,0781:5581:u");
  // Restored in one write, as the kernel keeps it (read back with a newline).
  EXPECT_EQ(read_file(s.fixture->quirks()), "1234:5678:u");
  EXPECT_EQ(fs::read_symlink(s.fixture->interface_dir(s.loop->device()) / "driver").filename(), "usb-storage");
  // Now Bulk-Only: nothing to switch, nothing written.
  int before = kernel.unbinds();
  s.refresh();
  ASSERT_FALSE(s.record.is_null());
  EXPECT_EQ(s.record["connection"]["active_transport"], "bulk_only");
  auto again = s.prepare(s.record);
  EXPECT_EQ(again.first, 0) << again.second;
  EXPECT_EQ(kernel.unbinds(), before);
  EXPECT_EQ(read_file(s.fixture->quirks()), "1234:5678:u");
}

TEST(HelperUsbPrepare, KernelThatMisbehavesIsReported) {
  MORVA_REQUIRE_ROOT();
  struct Case {
    KernelMode mode;
    std::string message_start;
    std::string quirks_after;
  };
  std::vector<Case> cases = {
      {KernelMode::NeverBind, "USB interface did not rebind to usb-storage", ""},
      {KernelMode::ChangeQuirks,
       "USB transport changed but original usb-storage quirks could not be safely restored: usb-storage "
       "quirks changed during preparation",
       "dead:beef:u"},
      {KernelMode::ChangeSerial, "", ""},
  };
  for (const auto& c : cases) {
    UsbSetup s;
    s.setup("");
    ASSERT_TRUE(s.ready);
    FakeUsbKernel kernel(*s.fixture, s.loop->device(), c.mode);
    auto [status, err] = s.prepare(s.record);
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(err.rfind(kFailure + c.message_start, 0), 0u) << err;
    std::string q = read_file(s.fixture->quirks());
    while (!q.empty() && (q.back() == '\n' || q.back() == '\0')) q.pop_back();
    EXPECT_EQ(q, c.quirks_after) << err;
  }
}

TEST(HelperUsbPrepare, DiskInUseIsRefusedBeforeAnythingIsWritten) {
  MORVA_REQUIRE_ROOT();
  struct Case {
    std::string name;
    std::string message;
  };
  std::vector<Case> cases = {
      {"swap", "USB disk is active as swap"},
      {"open", "USB disk is open by another process"},
      {"mounted elsewhere", "USB disk or one of its partitions is mounted in an active mount namespace"},
      {"quirks lock", ""},
  };
  bool have_btrfs = have_program("mkfs.btrfs");
  for (const auto& c : cases) {
    UsbSetup s;
    s.setup();
    ASSERT_TRUE(s.ready);
    FakeUsbKernel kernel(*s.fixture, s.loop->device(), KernelMode::Normal);
    std::string dev = s.loop->device();
    pid_t holder = -1;
    int lock_fd = -1;
    TempDir mnt;
    if (c.name == "swap") {
      ASSERT_EQ(run_child({"mkswap", dev}).exit_code, 0);  // swapon comes right before the run
    } else if (c.name == "open") {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      holder = fork();
      if (holder == 0) {
        int fd = open(dev.c_str(), O_RDONLY);
        (void)!write(ready[1], fd >= 0 ? "1" : "0", 1);
        pause();
        _exit(0);
      }
      char ok;
      ASSERT_EQ(read(ready[0], &ok, 1), 1);
    } else if (c.name == "mounted elsewhere") {
      // btrfs shows an anonymous device number in mountinfo's third field:
      // only the mount source (or the exclusive-open probe) reveals the disk.
      auto made = have_btrfs ? run_child({"mkfs.btrfs", "-q", "-f", dev}) : run_child({"mkfs.ext4", "-q", "-F", dev});
      ASSERT_EQ(made.exit_code, 0) << made.err;
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      holder = fork();
      if (holder == 0) {
        // A mount namespace of its own: the mount is invisible to the test.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(1);
        // Read-only, so that the file system's own commits never change the
        // disk's first bytes (its identity) between the inventory and the run.
        auto r = run_child({"mount", "-o", "ro", dev, mnt.path().string()});
        (void)!write(ready[1], r.exit_code == 0 ? "1" : "0", 1);
        pause();
        _exit(0);
      }
      char ok = 0;
      ASSERT_EQ(read(ready[0], &ok, 1), 1);
      ASSERT_EQ(ok, '1');
    } else {
      lock_fd = open(s.fixture->quirks().c_str(), O_RDWR);
      ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
    }
    if (c.name == "open" && !proc_fully_visible()) {
      // The holder lives outside the helper's PID namespace here.
      kill(holder, SIGKILL);
      int st;
      waitpid(holder, &st, 0);
      continue;
    }
    s.refresh();  // the fingerprint changes with mkswap and mkfs
    ASSERT_FALSE(s.record.is_null()) << c.name;
    // An active swap is machine-wide: keep it on only for the run itself.
    if (c.name == "swap") {
      ASSERT_EQ(run_child({"swapon", dev}).exit_code, 0);
    }
    auto [status, err] = s.prepare(s.record);
    if (c.name == "swap") run_child({"swapoff", dev});
    EXPECT_EQ(status, 1) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(err, kFailure + c.message + "\n") << c.name;
    } else {
      EXPECT_EQ(err.rfind(kFailure, 0), 0u) << err;
    }
    EXPECT_EQ(read_file(s.fixture->quirks()), "1234:5678:u\n") << c.name;
    EXPECT_EQ(kernel.unbinds(), 0) << c.name;
    if (holder > 0) {
      kill(holder, SIGKILL);
      int st;
      waitpid(holder, &st, 0);
    }
    if (lock_fd >= 0) close(lock_fd);
  }
}

TEST(HelperUsbPrepare, RequestRules) {
  MORVA_REQUIRE_ROOT();
  struct Case {
    std::string input;
    std::string message;
  };
  std::vector<Case> cases = {
      {be32(0), "invalid USB preparation request length"},
      {be32(65'537), "invalid USB preparation request length"},
      {std::string("\x00\x00", 2), "failed to fill whole buffer"},
      {be32(5) + "{\"x\"}", ""},
      {be32(2) + "{}", "missing field `disk`"},
  };
  for (const auto& c : cases) {
    auto r = run_child({helper_binary_path(), "--prepare-usb-transport"}, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "MORVA_USB_PREPARE_READY_V1\n");
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, kFailure + c.message + "\n");
    } else {
      EXPECT_EQ(r.err.rfind(kFailure, 0), 0u);
    }
  }
}

TEST(HelperUsbPrepare, MergedQuirksAtTheKernelLimit) {
  MORVA_REQUIRE_ROOT();
  // The device's entry adds ",0781:5581:u" (12 bytes) to the previous value.
  struct Case {
    std::size_t merged_length;
    bool accepted;
  };
  const Case cases[] = {{127, true}, {128, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merged_length);
    const std::string previous = "1234:5678:" + std::string(c.merged_length - 12 - 10, 'u');
    UsbSetup s;
    s.setup(previous);
    ASSERT_TRUE(s.ready);
    FakeUsbKernel kernel(*s.fixture, s.loop->device(), KernelMode::Normal);
    auto [status, err] = s.prepare(s.record);
    if (c.accepted) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(kernel.quirks_at_probe().size(), c.merged_length);
      EXPECT_EQ(read_file(s.fixture->quirks()), previous);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(err, kFailure + "merged usb-storage quirks exceed the kernel parameter limit\n");
      EXPECT_EQ(read_file(s.fixture->quirks()), previous + "\n");
      EXPECT_EQ(kernel.unbinds(), 0);
    }
  }
}

TEST(HelperUsbPrepare, InterfaceWithAnUnknownDriverIsNotSwitched) {
  MORVA_REQUIRE_ROOT();
  FixtureUsb usb;
  usb.driver = "usbfs";
  UsbSetup s;
  s.setup("1234:5678:u", usb);
  ASSERT_TRUE(s.ready);
  FakeUsbKernel kernel(*s.fixture, s.loop->device(), KernelMode::Normal);
  auto [status, err] = s.prepare(s.record);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, kFailure + "active USB transport is unknown; cannot force Bulk safely\n");
  EXPECT_EQ(read_file(s.fixture->quirks()), "1234:5678:u\n");
  EXPECT_EQ(kernel.unbinds(), 0);
}

TEST(HelperUsbPrepare, PeersSiblingsAndMissingRightsAreRefusedBeforeAnythingIsWritten) {
  MORVA_REQUIRE_ROOT();
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"same ids", "another USB device with the same VID:PID is connected; refusing the model-wide quirk"},
      {"sibling LUN", "USB interface exposes another whole-disk endpoint; refusing to disconnect its sibling LUN"},
      // The disk cannot even be read to be found again: the resolution refuses first.
      {"not root", "one or more eligible remote disks require elevated read access"},
      // With the disk readable to everyone it is found again, and the rights
      // the rebind needs are missing.
      {"not root, readable disk", "Force Bulk requires elevated privileges on Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.starts_with("not root") && !have_program("setpriv")) continue;
    UsbSetup s;
    s.setup();
    ASSERT_TRUE(s.ready);
    FakeUsbKernel kernel(*s.fixture, s.loop->device(), KernelMode::Normal);
    std::vector<std::string> runner;
    const fs::path sys = s.fixture->sys();
    if (c.name == "same ids") {
      // A second stick of the same model on the bus.
      const fs::path other = sys / "devices/pci0000:00/usb1/1-9";
      fs::create_directories(other);
      write_file(other / "idVendor", "0781\n");
      write_file(other / "idProduct", "5581\n");
      fs::create_directory_symlink(other, sys / "bus/usb/devices/1-9");
    } else if (c.name == "sibling LUN") {
      // A second logical unit behind the same interface.
      const fs::path lun = s.fixture->interface_dir(s.loop->device()) / "host0/target0:0:0/0:0:0:1/block/sdz";
      fs::create_directories(lun);
      write_file(lun / "dev", "259:99\n");
      fs::create_directory_symlink(lun, sys / "class/block/sdz");
    } else {
      runner = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      if (c.name == "not root, readable disk")
        fs::permissions(s.loop->device(), fs::perms::others_read, fs::perm_options::add);
    }
    auto [status, err] = s.prepare(s.record, runner);
    fs::permissions(s.loop->device(), fs::perms::others_read, fs::perm_options::remove);
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(err, kFailure + c.message + "\n");
    EXPECT_EQ(read_file(s.fixture->quirks()), "1234:5678:u\n");
    EXPECT_EQ(kernel.unbinds(), 0);
  }
}

}  // namespace
}  // namespace morva::test
