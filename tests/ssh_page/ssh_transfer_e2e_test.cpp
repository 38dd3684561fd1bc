// labels: e2e root gui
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
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/app_ui.hpp"
#include "disk/gpt.hpp"
#include "disk/local_disk.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/usb_connection.hpp"
#include "disk/windows_storage.hpp"
#include "support/driven_window.hpp"
#include "elevation/elevation_request.hpp"
#include "elevation/elevation_stand_in.hpp"
#include "elevation/handoff_folder.hpp"
#include "elevation/handoff_read.hpp"
#include "helper_client/remote_source.hpp"
#include "disk_list/disk_texts.hpp"
#include "window/event_log.hpp"
#include "platform/elevation_ready_event.hpp"
#include "platform/platform_roots.hpp"
#include "ssh_jobs/remote_job_source.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "support/event_log_texts.hpp"
#include "support/gl_leak_options.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/remote_source_rig.hpp"
#include "support/ssh_transfer_rig.hpp"
#include "support/ssh_window_steps.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DrivenWindow;

// Started again as the "elevated" window with MORVA_TEST_XFER_ELEVATED naming
// a folder, this executable copies the hand-off named on its command line
// into that folder as it found it, reads it as the elevated program does,
// opens a window of its own restoring the setup, signals after its first
// frames, and writes what the restored page holds to "restored.txt" there,
// with screenshots, before any test runs.
int elevated_window_run(const fs::path& out);

int elevated_window_main(const fs::path& out) {
  const int code = elevated_window_run(out);
  std::ofstream(out / "done") << code << "\n";
  return code;
}

int elevated_window_run(const fs::path& out) {
  const std::vector<std::string> args = ::morva::test::own_arguments();
  fs::path handoff;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--morva-elevated-handoff") handoff = args[i + 1];
  if (handoff.empty()) return 2;
  std::error_code ec;
  fs::copy_file(handoff, out / "handoff-copy.json", fs::copy_options::overwrite_existing, ec);
  if (ec) return 3;
  auto request = elevation::handoff_request_read(handoff);
  if (!request) {
    std::ofstream(out / "failed.txt") << elevation::elevation_error_display(request.error()) << "\n";
    return 4;
  }
  DrivenWindow w;
  w.prefix = "ssh_transfer_e2e_";
  std::string why;
  if (!w.open(&why)) return 5;
  process_state_reset_for_test();
  page_parts::AppServices s = default_app_services();
  s.device_watcher_start = [] { return std::unique_ptr<page_parts::DeviceWatcher>(); };
  s.environment = [](const char*) -> const char* { return nullptr; };
  s.clipboard_set_text = [](const std::string&) {};
  s.executable_directory = [out]() -> Result<fs::path> { return out / "exe"; };
  fs::create_directories(out / "exe");
  auto app = app_create_state(s);
  app_restore_handoff(*app, *request);
  w.frames(*app, 3);
  platform::ready_event_signal(elevation::handoff_ready_event_name(handoff));
  (void)w.until(
      *app, [&] { return !app->ssh.worker; }, 30s);
  w.frames(*app, 3);
  {
    std::ofstream file(out / "restored.txt");
    file << "operation=" << static_cast<int>(app->window.operation) << "\n"
         << "host=" << app->ssh.form.host << "\n"
         << "port=" << app->ssh.form.port << "\n"
         << "user=" << app->ssh.form.username << "\n"
         << "password=" << app->ssh.form.password << "\n"
         << "passphrase=" << app->ssh.form.passphrase << "\n"
         << "notice=" << app->ssh.notice.value_or("") << "\n"
         << "shown=" << (w.record.has_text(app->ssh.notice.value_or("(none)")) ? 1 : 0) << "\n";
  }
  w.shoot(*app, "handoff_restored_en");
  app->window.language = ui::Language::Spanish;
  w.shoot(*app, "handoff_restored_es");
  app.reset();
  std::fflush(nullptr);
  return 0;
}

// The window needs the whole program initialized, so it runs from the test
// environment's set-up, before the first test, rather than before main.
struct ElevatedWindowRun : ::testing::Environment {
  void SetUp() override {
    const char* out = std::getenv("MORVA_TEST_XFER_ELEVATED");
    if (out) ::_exit(elevated_window_main(out));
  }
};
[[maybe_unused]] ::testing::Environment* const kElevatedWindow =
    ::testing::AddGlobalTestEnvironment(new ElevatedWindowRun);

using WindowWorld = test::SshWindowWorld;

class SshTransferEndToEnd : public ::testing::Test, protected test::SshWindowSteps {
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
    if (refuse_inventory_)
      s.inventory = []() -> page_parts::InventoryResult {
        return std::unexpected(Error(ErrorKind::PermissionDenied, "Access is denied."));
      };
    const fs::path exe = dir_ / "exe";
    fs::create_directories(exe);
    s.executable_directory = [exe]() -> Result<fs::path> { return exe; };
    // The image target dialog answers with the name the user would type.
    s.save_dialog = [this](const page_parts::SaveDialogRequest&) -> Result<std::optional<fs::path>> {
      fs::create_directories(dir_ / "images");
      return std::optional<fs::path>(dir_ / "images" / image_name_);
    };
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

  // Connects the window to the remote host through its relay.
  void connect(WindowWorld& world) { SshWindowSteps::connect(world, remote_->login()); }

  // In the window's namespace: B presented again, under `serial`.
  void present_b(const std::string& serial) {
    ASSERT_EQ(::umount2("/sys/class/block", MNT_DETACH), 0) << "cannot uncover /sys/class/block";
    morva::test::PresentedDisk b{loops_.at(3).name(), morva::test::PresentedBus::Usb, serial, "Local B"};
    b.usb.speed_mbps = "5000";
    std::string why;
    ASSERT_TRUE(morva::test::present_disks({b}, &why)) << why;
  }

  // The image set's files of a folder, the recovery folders apart.
  static std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Decodes an image and compares it with R.
  void decoded_is_r(const fs::path& image) {
    const fs::path decoded = dir_ / "decoded.raw";
    const std::string decode = morva::test::zstd_decode(image, decoded);
    ASSERT_TRUE(decode.empty()) << decode;
    std::string why;
    EXPECT_EQ(fs::file_size(decoded), disks_.r_bytes);
    EXPECT_TRUE(morva::test::ranges_equal(decoded, 0, disks_.r, 0, disks_.r_bytes, &why)) << why;
    fs::remove(decoded);
  }

  // Each of A's partitions found again at its own offset of `copy`, under a
  // table sgdisk finds clean.
  void holds_a_partitions(const fs::path& copy) {
    std::string why;
    for (const auto& part : disks_.a_partitions)
      EXPECT_TRUE(morva::test::ranges_equal(copy, part.offset, disks_.a, part.offset, part.length, &why)) << why;
    EXPECT_TRUE(morva::test::sgdisk_clean(copy, &why)) << why;
  }

  // A stopped copy onto a disk holds no partition table: no MBR signature in
  // LBA 0 and no GPT header in LBA 1.
  static void holds_no_partition_table(const std::string& device) {
    std::string first(1024, '\0');
    std::ifstream(device, std::ios::binary).read(first.data(), 1024);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(first.data());
    EXPECT_FALSE(disk::mbr_signature_valid(std::span(bytes, 512))) << device;
    EXPECT_FALSE(disk::gpt_header_check(std::span(bytes + 512, 512))) << device;
  }

  // Chooses `device` as the source and the image target the dialog answers
  // with `name`, clicks "Start transfer" and confirms.
  void image_started(WindowWorld& world, const std::string& device, const std::string& name) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    image_name_ = name;
    ASSERT_NO_FATAL_FAILURE(choose_remote(world, device));
    ASSERT_TRUE(w.click(app, "ssh-choose-image-target"));
    w.frames(app, 2);
    start_confirmed(world);
  }

  morva::test::TempDir dir_;
  morva::test::TransferDisks disks_;
  std::vector<morva::test::LoopDevice> loops_;
  std::string serial_b_;
  std::string image_name_ = "remote r";  // what the image target dialog answers
  bool refuse_inventory_ = false;        // the window's local inventory answers "access denied"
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
    ASSERT_NO_FATAL_FAILURE(connect(world));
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
    ASSERT_NO_FATAL_FAILURE(choose_remote(world, dev_c()));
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

    shoot_both(w, app, "disk_setup");
  });
}

// R imaged as Zstandard with "Verify decoded image contents": the
// confirmation, the phase rows and the notice; the image decodes to R, its
// metadata holds R's SHA-256 and the transfer's state folder is gone. Again
// to the same target: "Replace" keeps the old set in the recovery folder;
// Cancel there replaces nothing. Then A imaged: each partition's range found
// again in the decoded image, whose table sgdisk finds clean.
TEST_F(SshTransferEndToEnd, ImageOfRThenReplaceThenCancel) {
  in_window(ui::OperationKind::RemoteDiskToLocalImage, [&](WindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    ASSERT_NO_FATAL_FAILURE(connect(world));
    ASSERT_NO_FATAL_FAILURE(choose_remote(world, dev_r()));
    ASSERT_TRUE(w.click(app, "ssh-choose-image-target"));
    w.frames(app, 2);
    const fs::path image = dir_ / "images" / "remote r.dd.zstd";
    ASSERT_EQ(app.ssh.destination.image_path, image);
    ASSERT_NO_FATAL_FAILURE(advanced_open(world));
    ASSERT_TRUE(w.click(app, "ssh-verify-decoded"));
    w.frames(app, 2);
    ASSERT_TRUE(app.ssh.settings.verify_decoded_contents);
    shoot_both(w, app, "image_setup");

    ASSERT_NO_FATAL_FAILURE(start_clicked(world));
    EXPECT_EQ(w.find("ssh-confirm-start")->text, "Start");
    shoot_both(w, app, "image_confirm");
    ASSERT_TRUE(w.click(app, "ssh-confirm-start"));
    ASSERT_TRUE(w.until(
        app, [&] { return app.ssh.worker.has_value(); }, 10s));
    w.shoot(app, "image_running_en");
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    ASSERT_TRUE(app.ssh.transfer_succeeded) << app.ssh.notice.value_or("");
    const std::string notice = app.ssh.notice.value_or("");
    EXPECT_TRUE(notice.starts_with("Transfer ") &&
                notice.ends_with(" completed: " + std::to_string(disks_.r_bytes) + " bytes"))
        << notice;
    const std::string id = notice.substr(9, notice.find(' ', 9) - 9);
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(phase_rows(w), rows_done({{"ssh-phase-3", "Verify image file hash"},
                                        {"ssh-phase-4", "Verify decoded image contents"},
                                        {"ssh-phase-5", "Write metadata, index and partition reference"}}));
    shoot_both(w, app, "image_finished");

    // The standard tools' verdicts.
    ASSERT_NO_FATAL_FAILURE(decoded_is_r(image));
    EXPECT_EQ(morva::test::meta_ini_value(image.string() + ".meta.ini", "original_sha256"),
              morva::test::sha256sum_of(disks_.r.string()));
    EXPECT_FALSE(fs::exists(dir_ / "exe" / "work" / "transfers" / id));
    const std::string first_image = morva::test::read_file(image);

    // Again to the same target: the confirmation asks to replace.
    ASSERT_NO_FATAL_FAILURE(back_to_setup(world));
    ASSERT_NO_FATAL_FAILURE(start_clicked(world));
    EXPECT_EQ(w.find("ssh-confirm-start")->text, "Replace");
    EXPECT_TRUE(w.record.has_text(
        "This image and its recognized companion files already exist. Replace them after the new capture completes? "
        "Existing files are retained in a recovery folder."));
    shoot_both(w, app, "image_replace_confirm");
    ASSERT_TRUE(w.click(app, "ssh-confirm-start"));
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    ASSERT_TRUE(app.ssh.transfer_succeeded) << app.ssh.notice.value_or("");
    std::optional<fs::path> backup;
    for (const auto& name : folder_names(dir_ / "images"))
      if (name.starts_with(".morva-replace-") && name.ends_with(".backup")) backup = dir_ / "images" / name;
    ASSERT_TRUE(backup) << "no recovery folder beside the image";
    // The commit keeps the old members as "old{suffix}".
    EXPECT_TRUE(morva::test::read_file(*backup / "old") == first_image);
    EXPECT_TRUE(fs::exists(*backup / "old.meta.ini"));
    ASSERT_NO_FATAL_FAILURE(decoded_is_r(image));

    // Cancel in the confirmation: nothing replaced, nothing allocated.
    ASSERT_NO_FATAL_FAILURE(back_to_setup(world));
    const std::vector<std::string> before = folder_names(dir_ / "images");
    const std::string second_image = morva::test::read_file(image);
    ASSERT_NO_FATAL_FAILURE(start_clicked(world));
    EXPECT_EQ(w.find("ssh-confirm-start")->text, "Replace");
    ASSERT_TRUE(w.click(app, "ssh-confirm-cancel"));
    w.frames(app, 5);
    EXPECT_FALSE(w.find("ssh-confirm-start"));
    EXPECT_FALSE(app.ssh.worker);
    EXPECT_EQ(folder_names(dir_ / "images"), before);
    EXPECT_TRUE(morva::test::read_file(image) == second_image);

    // A imaged: the decoded image holds each of A's partitions at its own
    // offset under a table sgdisk finds clean.
    ASSERT_NO_FATAL_FAILURE(image_started(world, dev_a(), "remote a"));
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    ASSERT_TRUE(app.ssh.transfer_succeeded) << app.ssh.notice.value_or("");
    const fs::path decoded_a = dir_ / "decoded-a.raw";
    const std::string decode_a = morva::test::zstd_decode(dir_ / "images" / "remote a.dd.zstd", decoded_a);
    ASSERT_TRUE(decode_a.empty()) << decode_a;
    holds_a_partitions(decoded_a);
    fs::remove(decoded_a);
  });
}

// A copied onto B: the overwrite warning, the disk phase rows, and each of
// A's partitions found again on B, whose table and ext4 filesystem the
// standard tools find clean.
TEST_F(SshTransferEndToEnd, DiskAOntoB) {
  in_window(ui::OperationKind::RemoteDiskToLocalDisk, [&](WindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    ASSERT_NO_FATAL_FAILURE(connect(world));
    ASSERT_NO_FATAL_FAILURE(choose_remote(world, dev_a()));
    // B, the one verified USB disk, is selected by itself once the inventory is in.
    ASSERT_TRUE(w.until(
        app, [&] { return app.ssh.local_selection.has_value() && !app.ssh.worker; }, 30s))
        << app.ssh.local_disks.size() << " local disks";
    ASSERT_EQ(app.ssh.local_disks[*app.ssh.local_selection].serial, serial_b_);
    // Both previews come in: A's layout and B's with A's range to clone.
    ASSERT_TRUE(w.until(
        app, [&] { return !ssh_page::ssh_preview_workers_running(app.ssh); }, 30s));
    w.frames(app, 3);
    bool to_clone = false;
    for (const auto& item : w.record.items)
      if (item.text.find("To clone: ") != std::string::npos) to_clone = true;
    EXPECT_TRUE(to_clone) << "no \"To clone\" range in the previews";
    w.shoot(app, "disk_previews_en");

    ASSERT_NO_FATAL_FAILURE(start_clicked(world));
    EXPECT_TRUE(
        w.record.has_text("The selected local disk will be overwritten. Confirm the remote source and local "
                          "target before continuing."));
    shoot_both(w, app, "disk_confirm");
    ASSERT_TRUE(w.click(app, "ssh-confirm-start"));
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    ASSERT_TRUE(app.ssh.transfer_succeeded) << app.ssh.notice.value_or("");
    EXPECT_EQ(phase_rows(w),
              rows_done({{"ssh-phase-0", "Finalize partitions and GPT"}, {"ssh-phase-1", "Flush partition changes"}}));
    shoot_both(w, app, "disk_finished");

    holds_a_partitions(dev_b());
    std::string why;
    EXPECT_TRUE(morva::test::e2fsck_clean(dev_b(), disks_.a_partitions[0], &why)) << why;
  });
}

// Cuts through the relay while R is imaged: one reset mid-copy is recovered
// in place; a cut outlasting the retries stops the job with its checkpoint,
// and Connect and Resume run the resume stages to the end; "Cancel and keep
// checkpoint", a new App on the same executable folder and Resume complete
// too. Every image decodes to R.
TEST_F(SshTransferEndToEnd, ImageOfRCutAndResumed) {
  in_window(ui::OperationKind::RemoteDiskToLocalImage, [&](WindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    auto& relay = *world.relay;
    ASSERT_NO_FATAL_FAILURE(connect(world));
    backoff_shorten(app);
    // About ten seconds for R's bytes.
    relay.throttle(3 * morva::test::kTransferMiB);

    // One reset mid-copy.
    ASSERT_NO_FATAL_FAILURE(image_started(world, dev_r(), "cut once"));
    ASSERT_NO_FATAL_FAILURE(when_copied(world, 8 * morva::test::kTransferMiB, [&] { relay.cut_all(); }));
    std::vector<std::string> stages;
    ASSERT_TRUE(w.until(app, [&] {
      if (app.ssh.stage_text && (stages.empty() || stages.back() != *app.ssh.stage_text))
        stages.push_back(*app.ssh.stage_text);
      return !app.ssh.worker;
    }));
    w.frames(app, 3);
    ASSERT_TRUE(app.ssh.transfer_succeeded) << app.ssh.notice.value_or("");
    EXPECT_NE(std::find(stages.begin(), stages.end(), "Reconnecting \u2014 retry 1/5"), stages.end())
        << ::testing::PrintToString(stages);
    bool cause = false;
    for (const auto& e : page_parts::event_log_snapshot(app.window.event_log))
      if (e.category == "SSH recovery cause") cause = true;
    EXPECT_TRUE(cause) << "no \"SSH recovery cause\" entry";
    decoded_is_r(dir_ / "images" / "cut once.dd.zstd");

    // A cut outlasting the retries.
    ASSERT_NO_FATAL_FAILURE(back_to_setup(world));
    ASSERT_NO_FATAL_FAILURE(image_started(world, dev_r(), "cut for good"));
    ASSERT_NO_FATAL_FAILURE(cut_for_good(world, 8 * morva::test::kTransferMiB));
    EXPECT_FALSE(app.ssh.transfer_succeeded);
    ASSERT_NO_FATAL_FAILURE(kept_for_a_resume(w, app));
    w.shoot(app, "image_failed_en");
    ASSERT_TRUE(w.find("ssh-failure-banner")) << app.ssh.notice.value_or("(no notice)");
    EXPECT_EQ(w.find("ssh-failure-banner")->text, "TRANSFER FAILED");
    EXPECT_TRUE(app.ssh.notice.value_or("").starts_with("Transfer stopped: ")) << app.ssh.notice.value_or("");
    app.window.language = ui::Language::Spanish;
    w.shoot(app, "image_failed_es");
    app.window.language = ui::Language::English;
    ASSERT_NO_FATAL_FAILURE(back_to_setup(world));
    ASSERT_NO_FATAL_FAILURE(pending_one_listed(world, 3));
    bool copying = false;
    for (const auto& item : w.record.items)
      if (item.text.find("Copying \u00b7 ") != std::string::npos) copying = true;
    EXPECT_TRUE(copying) << "no \"Copying \u00b7 \" entry in the pending list";
    shoot_both(w, app, "pending_list");
    if (!app.ssh.session) {
      ASSERT_TRUE(w.click(app, "ssh-tab-new"));
      w.frames(app, 2);
      ASSERT_NO_FATAL_FAILURE(reconnect(world));
      ASSERT_TRUE(w.click(app, "ssh-tab-pending"));
      w.frames(app, 3);
    }
    std::vector<std::uint8_t> resume_stages;
    ASSERT_TRUE(w.until(app, [&] { return !app.ssh.worker; }));
    ASSERT_TRUE(w.click(app, "saved-resume-0"));
    ASSERT_TRUE(w.until(app, [&] {
      if (app.ssh.resume_stage && (resume_stages.empty() || resume_stages.back() != *app.ssh.resume_stage))
        resume_stages.push_back(*app.ssh.resume_stage);
      return app.ssh.transfer_view && !app.ssh.worker;
    }));
    w.frames(app, 3);
    ASSERT_TRUE(app.ssh.transfer_succeeded) << app.ssh.notice.value_or("");
    EXPECT_EQ(resume_stages, (std::vector<std::uint8_t>{0, 1, 2}));
    decoded_is_r(dir_ / "images" / "cut for good.dd.zstd");

    // Cancel and keep checkpoint; a new App resumes it with the entry's password.
    ASSERT_NO_FATAL_FAILURE(back_to_setup(world));
    if (w.find("ssh-tab-new")) {
      ASSERT_TRUE(w.click(app, "ssh-tab-new"));
    }
    w.frames(app, 2);
    ASSERT_NO_FATAL_FAILURE(image_started(world, dev_r(), "kept"));
    ASSERT_NO_FATAL_FAILURE(
        when_copied(world, 8 * morva::test::kTransferMiB, [&] { ASSERT_TRUE(w.click(app, "ssh-cancel-operation")); }));
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    EXPECT_TRUE(app.ssh.transfer_cancelled);
    EXPECT_FALSE(w.find("ssh-failure-banner")) << "a stop asked for is no failure";
    EXPECT_EQ(app.ssh.notice.value_or(""), "Transfer stopped at your request.");
    EXPECT_FALSE(fs::exists(dir_ / "images" / "kept.dd.zstd"));
    relay.throttle(0);
    world.app.reset();
    process_state_reset_for_test();
    world.app = app_create_state(services());
    App& again = *world.app;
    wizard_select_operation(again, ui::OperationKind::RemoteDiskToLocalImage);
    wizard_enter_setup(again);
    ASSERT_TRUE(w.until(again, [&] { return again.ssh.saved_transfers_loaded && !again.ssh.worker; }));
    ASSERT_EQ(again.ssh.saved_transfers.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(pending_resume_clicked(w, again));
    w.frames(again, 2);
    EXPECT_EQ(again.ssh.notice.value_or(""), ssh_page::kResumePreflight);
    // Not connected: the form is filled from the saved job and the preflight notice shown.
    EXPECT_EQ(again.ssh.form.username, remote_->login().user);
    EXPECT_EQ(again.ssh.form.port, std::to_string(relay.port()));
    w.type(again, "saved-password-0", remote_->login().password);
    ASSERT_TRUE(w.click(again, "ssh-tab-new"));
    w.frames(again, 2);
    ASSERT_NO_FATAL_FAILURE(reconnect(world));
    ASSERT_NO_FATAL_FAILURE(pending_resume_clicked(w, again));
    ASSERT_TRUE(w.until(again, [&] { return again.ssh.transfer_view && !again.ssh.worker; }));
    w.frames(again, 3);
    ASSERT_TRUE(again.ssh.transfer_succeeded) << again.ssh.notice.value_or("");
    decoded_is_r(dir_ / "images" / "kept.dd.zstd");
  });
}

// "Cancel and discard" mid-copy leaves no state folder and no partial image;
// a job with a 3 MiB block size stops with the validator's text and writes
// nothing at its target.
TEST_F(SshTransferEndToEnd, ImageDiscardedAndABlockSizeRefused) {
  in_window(ui::OperationKind::RemoteDiskToLocalImage, [&](WindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    ASSERT_NO_FATAL_FAILURE(connect(world));
    world.relay->throttle(3 * morva::test::kTransferMiB);
    ASSERT_NO_FATAL_FAILURE(image_started(world, dev_r(), "discarded"));
    ASSERT_NO_FATAL_FAILURE(when_copied(world, 4 * morva::test::kTransferMiB, [&] {
      shoot_both(w, app, "image_running");
      ASSERT_TRUE(w.find("ssh-cancel-discard"));
      ASSERT_TRUE(w.click(app, "ssh-cancel-discard"));
    }));
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    world.relay->throttle(0);
    EXPECT_FALSE(app.ssh.transfer_succeeded);
    const fs::path transfers = dir_ / "exe" / "work" / "transfers";
    EXPECT_TRUE(folder_names(transfers).empty()) << ::testing::PrintToString(folder_names(transfers));
    for (const auto& name : folder_names(dir_ / "images")) EXPECT_FALSE(name.starts_with("discarded")) << name;

    // A 3 MiB block size.
    ASSERT_NO_FATAL_FAILURE(back_to_setup(world));
    image_name_ = "three";
    ASSERT_TRUE(w.click(app, "ssh-choose-image-target"));
    app.ssh.settings.block_mib = 3;
    w.frames(app, 2);
    ASSERT_NO_FATAL_FAILURE(start_confirmed(world));
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    EXPECT_EQ(app.ssh.notice.value_or(""), "Transfer stopped: SSH job block size must be 1, 2, 4, 8 or 16 MiB");
    for (const auto& name : folder_names(dir_ / "images")) EXPECT_FALSE(name.starts_with("three")) << name;
  });
}

// C on USB 2.0: its preview asks "Slow USB device" (No: the layout is
// refused), the confirmation lists it as a slow source, the job asks again
// and Yes completes it.
TEST_F(SshTransferEndToEnd, SlowUsbSourceC) {
  in_window(ui::OperationKind::RemoteDiskToLocalImage, [&](WindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    ASSERT_NO_FATAL_FAILURE(connect(world));
    image_name_ = "stick c";
    ASSERT_NO_FATAL_FAILURE(choose_remote(world, dev_c()));
    ASSERT_TRUE(w.until(
        app, [&] { return w.find("slow-usb-no") != nullptr; }, 30s))
        << "the preview asked nothing";
    w.frames(app, 2);
    EXPECT_TRUE(w.record.has_text("Slow USB device"));
    w.shoot(app, "slow_usb_en");
    ASSERT_TRUE(w.click(app, "slow-usb-no"));
    ASSERT_TRUE(w.until(
        app, [&] { return !ssh_page::ssh_preview_workers_running(app.ssh); }, 30s));
    w.frames(app, 3);
    EXPECT_TRUE(w.record.has_text("Partition layout access denied; see Log for the error."));

    ASSERT_TRUE(w.click(app, "ssh-choose-image-target"));
    w.frames(app, 2);
    ASSERT_NO_FATAL_FAILURE(start_clicked(world));
    const auto c = remote_index(app, dev_c());
    ASSERT_TRUE(c);
    const std::string line =
        "Remote source: " + dev_c() + " \u00b7 " + page_parts::connection_text(*app.ssh.remote_disks[*c].connection);
    EXPECT_TRUE(line.starts_with("Remote source: " + dev_c() + " \u00b7 USB \u00b7 480 Mbps \u00b7 ")) << line;
    EXPECT_TRUE(w.record.has_text(line)) << line;
    shoot_both(w, app, "slow_usb_confirm");
    // The window fits its wrapped lines again over a few frames.
    w.frames(app, 8);
    ASSERT_TRUE(w.click(app, "ssh-confirm-start"));
    ASSERT_TRUE(w.until(
        app, [&] { return w.find("slow-usb-yes") != nullptr || !app.ssh.worker; }, 60s));
    ASSERT_TRUE(w.find("slow-usb-yes")) << "the job asked nothing: " << app.ssh.notice.value_or("") << " / "
                                        << app.ssh.transfer_view << app.ssh.start_confirmation_requested
                                        << (w.find("ssh-confirm-start") ? " confirmation open" : "");
    ASSERT_TRUE(w.click(app, "slow-usb-yes"));
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    ASSERT_TRUE(app.ssh.transfer_succeeded) << app.ssh.notice.value_or("");
    const fs::path decoded = dir_ / "decoded-c.raw";
    ASSERT_TRUE(morva::test::zstd_decode(dir_ / "images" / "stick c.dd.zstd", decoded).empty());
    std::string why;
    EXPECT_TRUE(morva::test::ranges_equal(decoded, 0, disks_.c, 0, disks_.c_bytes, &why)) << why;
  });
}

// A onto B cut for good mid-copy through the relay: Connect and Resume (no
// confirmation for a disk job) complete it and B holds A's partitions again.
// Then a job cancelled with its checkpoint kept: resumed after B's serial
// changed it is refused with B untouched, and "Remove state" removes its state
// with B left as the cancel left it.
TEST_F(SshTransferEndToEnd, DiskCutResumedThenStateRemoved) {
  in_window(ui::OperationKind::RemoteDiskToLocalDisk, [&](WindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    auto& relay = *world.relay;
    ASSERT_NO_FATAL_FAILURE(connect(world));
    backoff_shorten(app);
    ASSERT_NO_FATAL_FAILURE(choose_remote(world, dev_a()));
    ASSERT_TRUE(w.until(
        app, [&] { return app.ssh.local_selection.has_value() && !app.ssh.worker; }, 30s));
    // A's mostly empty partitions compress to little on the wire, and the job
    // reads ahead of what it copies: uncompressed, the throttled relay still
    // carries most of A when the cut comes.
    app.ssh.settings.transfer_compression = ssh::TransferCompression::None;
    relay.throttle(3 * morva::test::kTransferMiB);
    ASSERT_NO_FATAL_FAILURE(start_confirmed(world));
    ASSERT_NO_FATAL_FAILURE(cut_for_good(world, 6 * morva::test::kTransferMiB));
    relay.throttle(0);
    EXPECT_FALSE(app.ssh.transfer_succeeded);
    ASSERT_TRUE(w.find("ssh-failure-banner")) << app.ssh.notice.value_or("(no notice)");
    EXPECT_TRUE(app.ssh.notice.value_or("").starts_with("Transfer stopped: ")) << app.ssh.notice.value_or("");
    ASSERT_NO_FATAL_FAILURE(kept_for_a_resume(w, app));
    holds_no_partition_table(dev_b());
    w.shoot(app, "disk_failed_en");
    ASSERT_NO_FATAL_FAILURE(back_to_setup(world));
    ASSERT_NO_FATAL_FAILURE(if (!app.ssh.session) reconnect(world));
    ASSERT_NO_FATAL_FAILURE(pending_one_listed(world));
    ASSERT_TRUE(w.click(app, "saved-resume-0"));
    ASSERT_TRUE(w.until(app, [&] { return app.ssh.transfer_view && !app.ssh.worker; }));
    w.frames(app, 3);
    ASSERT_TRUE(app.ssh.transfer_succeeded) << app.ssh.notice.value_or("");
    holds_a_partitions(dev_b());

    // Cancel and keep checkpoint, then Remove state.
    ASSERT_NO_FATAL_FAILURE(back_to_setup(world));
    if (w.find("ssh-tab-new")) {
      ASSERT_TRUE(w.click(app, "ssh-tab-new"));
    }
    w.frames(app, 2);
    // The reconnect listed the disks anew.
    ASSERT_NO_FATAL_FAILURE(if (!app.ssh.remote_selection) choose_remote(world, dev_a()));
    relay.throttle(3 * morva::test::kTransferMiB);
    ASSERT_NO_FATAL_FAILURE(start_confirmed(world));
    ASSERT_NO_FATAL_FAILURE(
        when_copied(world, 6 * morva::test::kTransferMiB, [&] { ASSERT_TRUE(w.click(app, "ssh-cancel-operation")); }));
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    relay.throttle(0);
    EXPECT_TRUE(app.ssh.transfer_cancelled);
    // Stopped, not failed, and nothing says "image" of a disk job.
    EXPECT_FALSE(w.find("ssh-failure-banner"));
    for (const auto& item : w.record.items)
      EXPECT_EQ(item.text.find("image"), std::string::npos) << item.id << ": " << item.text;
    ASSERT_NO_FATAL_FAILURE(kept_for_a_resume(w, app));
    holds_no_partition_table(dev_b());
    shoot_both(w, app, "disk_stopped");
    const std::string b_before = morva::test::sha256sum_of(dev_b());
    ASSERT_NO_FATAL_FAILURE(back_to_setup(world));

    // B presented again under another serial: the resume is refused before
    // any byte reaches B.
    ASSERT_NO_FATAL_FAILURE(present_b(serial_b_ + "-SWAPPED"));
    ASSERT_NO_FATAL_FAILURE(pending_one_listed(world));
    ASSERT_TRUE(w.click(app, "saved-resume-0"));
    w.frames(app, 2);
    ASSERT_TRUE(w.until(
        app, [&] { return !app.ssh.worker; }, 60s));
    w.frames(app, 3);
    EXPECT_FALSE(app.ssh.transfer_succeeded) << app.ssh.notice.value_or("");
    const std::string refused = app.ssh.notice.value_or("");
    EXPECT_TRUE(refused.starts_with("Transfer stopped: ")) << refused;
    // Stopped while the endpoints were checked: no data phase ran.
    const auto rows = phase_rows(w);
    const std::pair<std::string, std::string> not_copied = {"ssh-phase-7",
                                                            "Transfer data and save checkpoints \u00b7 Not run"};
    EXPECT_NE(std::find(rows.begin(), rows.end(), not_copied), rows.end()) << ::testing::PrintToString(rows);
    EXPECT_EQ(morva::test::sha256sum_of(dev_b()), b_before) << "B changed under a refused resume: " << refused;
    w.shoot(app, "disk_resume_serial_changed_en");
    if (app.ssh.transfer_view) {
      ASSERT_NO_FATAL_FAILURE(back_to_setup(world));
    }
    ASSERT_NO_FATAL_FAILURE(present_b(serial_b_));

    ASSERT_NO_FATAL_FAILURE(pending_one_listed(world));
    const std::string id = app.ssh.saved_transfers[0].name;
    ASSERT_TRUE(w.click(app, "saved-remove-0"));
    ASSERT_TRUE(w.until(
        app, [&] { return w.find("remove-state-confirm") != nullptr; }, 10s));
    w.frames(app, 3);
    shoot_both(w, app, "remove_state");
    w.frames(app, 8);
    ASSERT_TRUE(w.click(app, "remove-state-confirm"));
    ASSERT_TRUE(w.until(
        app, [&] { return !app.ssh.worker && app.ssh.saved_transfers.empty(); }, 20s));
    w.frames(app, 2);
    EXPECT_EQ(app.ssh.notice.value_or(""), "Saved checkpoint " + id + " removed; destination untouched.");
    EXPECT_EQ(morva::test::sha256sum_of(dev_b()), b_before);
    EXPECT_FALSE(fs::exists(dir_ / "exe" / "work" / "transfers" / id));
  });
}

// The window's inventory refused: "Continue with Windows administrator
// access" hands the setup to a new window started through a launcher
// stand-in (not elevated); the hand-off file it found holds neither the typed
// password nor the passphrase, and the new window shows the restored SSH
// setup with its notice.
TEST_F(SshTransferEndToEnd, RefusedInventoryHandsTheSetupToANewWindow) {
  refuse_inventory_ = true;
  in_window(ui::OperationKind::RemoteDiskToLocalDisk, [&](WindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    ASSERT_NO_FATAL_FAILURE(connect(world));
    const std::string passphrase = "key-phrase-" + std::to_string(::getpid());
    app.ssh.form.passphrase = passphrase;
    ASSERT_TRUE(w.until(
        app, [&] { return w.find("ssh-destination-elevate") != nullptr; }, 30s))
        << "no administrator button: " << app.ssh.notice.value_or("");
    EXPECT_EQ(w.find("ssh-destination-elevate")->text, "Continue with Windows administrator access");
    shoot_both(w, app, "handoff_offer");
    w.frames(app, 3);

    const fs::path out = dir_ / "elevated";
    // The elevated side takes a hand-off only under ".../AppData/Local".
    fs::create_directories(out / "AppData" / "Local");
    elevation::ElevationServices services = elevation::default_elevation_services();
    const std::string local = (out / "AppData" / "Local").string();
    services.environment = [local](const std::string& name) -> std::optional<std::string> {
      if (name == "LOCALAPPDATA") return local;
      return std::nullopt;
    };
    services.is_elevated = [] { return Result<bool>(false); };
    services.own_executable = [] { return Result<fs::path>(fs::read_symlink("/proc/self/exe")); };
    // The new window finds the hand-off folder where this one wrote it.
    services.launcher = {"/usr/bin/env", "MORVA_TEST_XFER_ELEVATED=" + out.string(), "LOCALAPPDATA=" + local};
    services.acknowledge_timeout = 60s;
    pid_t child = -1;
    services.launched = [&child](pid_t pid) { child = pid; };
    app.window.services.elevation_start = [services](const page_parts::ElevationRequest& r) {
      return elevation::elevation_request_start(r, services);
    };
    elevation::handoff_close_flag().store(false);
    ASSERT_TRUE(w.click(app, "ssh-destination-elevate"));
    w.frames(app, 3);
    EXPECT_TRUE(app.window.closing) << app.ssh.notice.value_or("");
    ASSERT_GT(child, 0);
    // The new window is reaped by the starter's side; it leaves "done" with its exit code.
    for (int i = 0; i < 600 && !fs::exists(out / "done"); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(out / "done")) << "the new window never finished";
    ASSERT_EQ(morva::test::read_file(out / "done"), "0\n")
        << "the new window failed: "
        << (fs::exists(out / "failed.txt") ? morva::test::read_file(out / "failed.txt") : "");

    const std::string copied = morva::test::read_file(out / "handoff-copy.json");
    EXPECT_NE(copied.find(remote_->login().user), std::string::npos) << copied;
    EXPECT_EQ(copied.find(remote_->login().password), std::string::npos) << "the password is in the hand-off";
    EXPECT_EQ(copied.find(passphrase), std::string::npos) << "the passphrase is in the hand-off";
    const fs::path restored = out / "restored.txt";
    EXPECT_EQ(morva::test::meta_ini_value(restored, "operation"),
              std::to_string(static_cast<int>(ui::OperationKind::RemoteDiskToLocalDisk)));
    EXPECT_EQ(morva::test::meta_ini_value(restored, "host"), "127.0.0.1");
    EXPECT_EQ(morva::test::meta_ini_value(restored, "port"), std::to_string(world.relay->port()));
    EXPECT_EQ(morva::test::meta_ini_value(restored, "user"), remote_->login().user);
    EXPECT_EQ(morva::test::meta_ini_value(restored, "password"), "");
    EXPECT_EQ(morva::test::meta_ini_value(restored, "passphrase"), "");
    EXPECT_EQ(morva::test::meta_ini_value(restored, "notice"),
              "Setup restored. Re-enter SSH connection details, refresh disks, and review before starting.");
    EXPECT_EQ(morva::test::meta_ini_value(restored, "shown"), "1");
  });
}

}  // namespace
}  // namespace morva::app
