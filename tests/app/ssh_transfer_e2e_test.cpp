// labels: e2e root gui
// resource_lock: sshd_users
// environment: ASAN_OPTIONS=detect_leaks=0
// The SSH page's transfers end to end: the real window on Xvfb driven by
// clicks, the real embedded helper uploaded over a real sshd on loopback to a
// test login whose sudo asks for its password. The remote machine is a child
// process in a mount namespace of its own presenting R (no table, mixed
// data), A (GPT with ext4 and FAT) and C (a USB 2.0 stick); the window runs
// in a namespace of its own presenting B as a USB disk at 5 Gbps, and reaches
// the server through a TCP relay it can cut. Each test is one group of runs
// over one server and one connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_ui.hpp"
#include "disk/local_disk.hpp"
#include "disk/usb_connection.hpp"
#include "disk/windows_storage.hpp"
#include "driven_window.hpp"
#include "page_parts/disk_texts.hpp"
#include "page_parts/event_log.hpp"
#include "platform/platform_roots.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/ssh_transfer_rig.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

// The GL driver keeps allocations for the life of the process.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DrivenWindow;

std::vector<std::string> messages(const App& app) {
  std::vector<std::string> out;
  for (const auto& e : page_parts::event_log_snapshot(app.window.event_log)) out.push_back(e.message);
  return out;
}

bool logged(const App& app, std::string_view message) {
  const auto log = messages(app);
  return std::find(log.begin(), log.end(), message) != log.end();
}

// What one window process holds: the relay in front of the server, the
// window and the App.
struct WindowWorld {
  std::optional<morva::test::TcpRelay> relay;
  std::optional<DrivenWindow> window_store;
  DrivenWindow* w = nullptr;
  std::unique_ptr<App> app;
  ~WindowWorld() {
    app.reset();
    window_store.reset();
    relay.reset();
  }
};

class SshTransferEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVA_REQUIRE_ROOT();
    for (const char* tool :
         {"Xvfb", "sgdisk", "ssh-keygen", "sha256sum", "cmp", "zstd", "mkfs.ext4", "mkfs.vfat", "e2fsck"})
      if (!morva::test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "OpenSSH server is not installed";
    if (!fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "sudo is not installed";

    const std::string made = morva::test::transfer_disks_make(dir_.path(), disks_);
    ASSERT_TRUE(made.empty()) << made;
    for (const fs::path* file : {&disks_.r, &disks_.a, &disks_.c, &disks_.b}) {
      std::string why;
      auto loop = morva::test::LoopDevice::attach(*file, {}, &why);
      ASSERT_TRUE(loop) << why;
      loops_.push_back(std::move(*loop));
    }
    const std::string tag = std::to_string(::getpid());
    serial_b_ = "XFER-B-" + tag;
    morva::test::FixtureDisk r{dev_r()};
    r.model = "Remote R";
    r.serial = "XFER-R-" + tag;
    morva::test::FixtureDisk a{dev_a()};
    a.model = "Remote A";
    a.serial = "XFER-A-" + tag;
    morva::test::FixtureDisk c{dev_c()};
    c.tran = "usb";
    c.model = "Stick C";
    c.serial = "XFER-C-" + tag;
    c.usb = morva::test::FixtureUsb{.protocol = "50", .driver = "usb-storage", .speed = "480"};
    remote_.emplace(std::vector<morva::test::FixtureDisk>{r, a, c});
    ASSERT_TRUE(remote_->ok()) << remote_->why();

    ASSERT_FALSE(xvfb_.start().empty()) << "Xvfb did not report its display";
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }

  void TearDown() override {
    remote_.reset();
    xvfb_.stop();
  }

  const std::string& dev_r() const { return loops_.at(0).device(); }
  const std::string& dev_a() const { return loops_.at(1).device(); }
  const std::string& dev_c() const { return loops_.at(2).device(); }
  const std::string& dev_b() const { return loops_.at(3).device(); }

  page_parts::AppServices services() {
    page_parts::AppServices s = default_app_services();
    s.device_watcher_start = [] { return std::unique_ptr<page_parts::DeviceWatcher>(); };
    s.environment = [](const char*) -> const char* { return nullptr; };
    s.clipboard_set_text = [](const std::string&) {};
    const fs::path exe = dir_ / "exe";
    fs::create_directories(exe);
    s.executable_directory = [exe]() -> Result<fs::path> { return exe; };
    return s;
  }

  // Runs `body` in the window's own mount namespace, B presented there as a
  // USB disk at 5 Gbps, with a window, an App on operation `operation` and a
  // relay in front of the server. Returns when the body ended.
  void in_window(ui::OperationKind operation, const std::function<void(WindowWorld&)>& body) {
    const int status = morva::test::run_in_private_mounts([&] {
      std::string why;
      morva::test::PresentedDisk b{loops_.at(3).name(), morva::test::PresentedBus::Usb, serial_b_, "Local B"};
      b.usb.speed_mbps = "5000";
      ASSERT_TRUE(morva::test::present_disks({b}, &why)) << why;
      auto roots = platform::platform_roots();
      roots.state = (dir_ / "state").string();
      platform::set_platform_roots(roots);
      WindowWorld world;
      world.relay.emplace(remote_->login().sshd_port);
      world.w = &world.window_store.emplace();
      world.w->prefix = "ssh_transfer_e2e_";
      ASSERT_TRUE(world.w->open(&why)) << why;
      process_state_reset_for_test();
      world.app = app_create_state(services());
      wizard_select_operation(*world.app, operation);
      wizard_enter_setup(*world.app);
      world.w->frames(*world.app, 3);
      body(world);
    });
    EXPECT_EQ(status, 0) << "the window's run failed (its failures are printed above)";
  }

  // Fills the form with the relay's address and the login, connects by
  // clicks, trusts the key once and waits for the remote disks.
  void connect(WindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    w.type(app, "ssh-host", "127.0.0.1");
    app.ssh.form.port = std::to_string(world.relay->port());
    w.type(app, "ssh-user", remote_->login().user);
    w.type(app, "ssh-password", remote_->login().password);
    ASSERT_TRUE(w.until(app, [&] { return !app.ssh.worker && app.ssh.saved_transfers_loaded; }));
    w.frames(app, 2);
    ASSERT_TRUE(w.click(app, "ssh-connect"));
    ASSERT_TRUE(w.until(app, [&] { return w.find("hostkey-trust-once") != nullptr; })) << "no host-key window";
    w.frames(app, 2);
    EXPECT_EQ(w.find("hostkey-fingerprint")->text, "SHA-256: " + remote_->login().host_key_fingerprint);
    ASSERT_TRUE(w.click(app, "hostkey-trust-once"));
    ASSERT_TRUE(w.until(app, [&] { return app.ssh.session && !app.ssh.worker && !app.ssh.current_prompt; }))
        << app.ssh.connection_error.value_or("");
    w.frames(app, 3);
    ASSERT_FALSE(app.ssh.connection_error) << *app.ssh.connection_error;
  }

  // The index of a remote disk by its device path.
  static std::optional<std::size_t> remote_index(const App& app, const std::string& device) {
    for (std::size_t i = 0; i < app.ssh.remote_disks.size(); ++i)
      if (app.ssh.remote_disks[i].path == device) return i;
    return std::nullopt;
  }

  // Chooses a remote disk through the source combo box.
  void choose_remote(WindowWorld& world, const std::string& device) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    const auto index = remote_index(app, device);
    ASSERT_TRUE(index) << device << " is not listed";
    ASSERT_TRUE(w.click(app, "remote-usb-source"));
    w.frames(app, 2);
    ASSERT_TRUE(w.click(app, "remote-usb-source-" + std::to_string(*index)));
    w.frames(app, 2);
    ASSERT_EQ(app.ssh.remote_selection, index);
  }

  morva::test::TempDir dir_;
  morva::test::TransferDisks disks_;
  std::vector<morva::test::LoopDevice> loops_;
  std::string serial_b_;
  std::optional<morva::test::RemoteHost> remote_;
  morva::test::XvfbDisplay xvfb_;
};

// The rig as the window sees it: through the relay, one connection lists R, A
// and C with their identities (C on USB 2.0), the window's own namespace
// lists B on USB at 5 Gbps (its native identity checked) and none of the remote disks; the setups in both
// languages.
TEST_F(SshTransferEndToEnd, TheWindowSeesTheRemoteDisksThroughTheRelayAndBLocally) {
  in_window(ui::OperationKind::RemoteDiskToLocalDisk, [&](WindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    connect(world);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(world.relay->connections(), 1);
    EXPECT_TRUE(logged(app, "Remote disk discovery completed: 3 disks found."));
    ASSERT_EQ(app.ssh.remote_disks.size(), 3u);
    const auto r = remote_index(app, dev_r()), a = remote_index(app, dev_a()), c = remote_index(app, dev_c());
    ASSERT_TRUE(r && a && c);
    EXPECT_EQ(app.ssh.remote_disks[*r].size_bytes, disks_.r_bytes);
    EXPECT_EQ(app.ssh.remote_disks[*a].size_bytes, disks_.a_bytes);
    ASSERT_TRUE(app.ssh.remote_disks[*c].connection);
    const std::string c_text = page_parts::connection_text(*app.ssh.remote_disks[*c].connection);
    EXPECT_TRUE(c_text.starts_with("USB \u00b7 480 Mbps")) << c_text;

    // Choosing C by the combo box names it with its model.
    choose_remote(world, dev_c());
    if (::testing::Test::HasFatalFailure()) return;
    w.frames(app, 2);
    const ui::DrawnItem* combo = w.find("remote-usb-source");
    ASSERT_TRUE(combo);
    EXPECT_TRUE(combo->text.starts_with(dev_c() + " \u00b7 Stick C \u00b7 ")) << combo->text;

    // The window's namespace: B on USB at 5 Gbps, no remote disk.
    auto local = disk::windows_disk_inventory();
    ASSERT_TRUE(local) << local.error().message();
    const disk::LocalDisk* b = nullptr;
    for (const auto& d : *local) {
      const std::string serial = d.serial.value_or("");
      EXPECT_FALSE(serial.starts_with("XFER-R-") || serial.starts_with("XFER-A-") || serial.starts_with("XFER-C-"))
          << serial;
      if (d.serial == serial_b_) b = &d;
    }
    ASSERT_TRUE(b) << "B is not in the window's inventory";
    EXPECT_EQ(b->size_bytes, disks_.b_bytes);
    ASSERT_TRUE(b->connection);
    const std::string b_text = page_parts::connection_text(*b->connection);
    EXPECT_EQ(b->connection->usb_speed_kbps, 5'000'000u) << b_text;
    EXPECT_NE(b_text.find("5 Gbps \u00b7 UAS"), std::string::npos) << b_text;
    // The native identity (bus, serial, port) agrees with the inventory.
    const Status verified = disk::usb_identity_check(*b);
    EXPECT_TRUE(verified) << verified.error().message();

    w.shoot(app, "disk_setup_en");
    app.window.language = ui::Language::Spanish;
    w.shoot(app, "disk_setup_es");
    app.window.language = ui::Language::English;
  });
}

}  // namespace
}  // namespace morva::app
