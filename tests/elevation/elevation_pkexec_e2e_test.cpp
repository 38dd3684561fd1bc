// labels: e2e root gui
// environment: ASAN_OPTIONS=detect_leaks=0
// resource_lock: sshd_users
// The elevation as a user meets it: a throwaway login runs the window on an X
// display that admits only its cookie, picks a disk and image settings on the
// disk-to-image page, and clicks the administrator-access action. The real
// pkexec asks a polkit authority started for the test, whose rule lets that
// login start the elevated command line without a password (or refuses it);
// the elevated instance starts as root on the same display, checks, reads and
// removes the hand-off, restores the setup and re-selects the disk, and its
// first frame signals the window, which then closes. A stranger's datagram to
// the ready event on the way must not pass for that signal.
//
// Hand-off files that break a rule (another owner than their folder, a folder
// open to others, a malformed or needless request) are given to the real
// morva-clone-gui through the same pkexec command line: each is refused with
// its text, before any window, and stays where it was.
//
// Everything but the login lives in this process's private mount namespace
// (polkit_rig.hpp). Screenshots of both windows are saved under the build
// folder for a person to look at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stb/stb_image_write.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/app_ui.hpp"
#include "support/driven_window.hpp"
#include "app/elevated_start.hpp"
#include "elevation/elevation_request.hpp"
#include "elevation/handoff_folder.hpp"
#include "elevation/handoff_format.hpp"
#include "elevation_stand_in.hpp"
#include "polkit_rig.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DrivenWindow;
namespace mt = ::morva::test;

constexpr const char* kReportName = "elevated-report.txt";

// key=value lines, one per finding.
class Report {
 public:
  void set(const std::string& key, const std::string& value) { lines_.emplace_back(key, value); }
  void write(const fs::path& path) const {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& [k, v] : lines_) {
      std::string flat = v;
      std::replace(flat.begin(), flat.end(), '\n', '|');
      out << k << '=' << flat << '\n';
    }
  }
  static std::map<std::string, std::string> read(const fs::path& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

std::string selected_serial(const App& app) {
  const auto& local = app.local;
  if (!local.selected_source_disk || *local.selected_source_disk >= local.local_disks.size()) return "";
  return local.local_disks[*local.selected_source_disk].serial.value_or("");
}

page_parts::AppServices window_services() {
  page_parts::AppServices s = default_app_services();
  // The test's loop devices are presented from outside; device events add nothing.
  s.device_watcher_start = [] { return std::unique_ptr<page_parts::DeviceWatcher>(); };
  return s;
}

// ---- the program pkexec starts ----
//
// The starting window's own executable is this test program, so the elevated
// start runs it again, as root, with "--morva-elevated-handoff" and the path.
// Before GoogleTest runs it does what morva-clone-gui does before its window
// (elevated_start_prepare), opens a window on the display it was handed,
// creates the App (which restores the setup from the start-up slot; its first
// frame signals the ready event), lets the inventory and the re-selection
// finish, and writes what it restored into the working directory the starting
// window passed on.

int elevated_program(const std::vector<std::string>& args) {
  Report report;
  report.set("uid", std::to_string(::getuid()));
  report.set("euid", std::to_string(::geteuid()));
  const fs::path out = fs::current_path() / kReportName;
  if (const auto failure = elevated_start_prepare(parse_command_line(args))) {
    report.set("refused", elevated_start_failure_text(*failure));
    report.write(out);
    return 1;
  }
  const auto handoff = handoff_path_cell_get();
  report.set("handoff_left", handoff && fs::exists(*handoff) ? "yes" : "no");
  DrivenWindow w(780, 620);
  std::string why;
  if (!w.open(&why)) {
    report.set("window", why);
    report.write(out);
    return 1;
  }
  auto app = app_create_state(window_services());
  const bool settled = w.until(
      *app,
      [&] {
        return !app->local.local_inventory_worker.running() && !app->local.pending_reselection_request &&
               app->local.source_preview.result.has_value();
      },
      60s);
  report.set("settled", settled ? "yes" : "no");
  report.set("operation", std::to_string(static_cast<int>(app->window.operation)));
  report.set("step", std::to_string(static_cast<int>(app->window.step)));
  report.set("language", app->window.language == ui::Language::Spanish ? "spanish" : "english");
  report.set("source", selected_serial(*app));
  report.set("image_path", app->local.setup.image_path.value_or("").string());
  report.set("image_format", std::to_string(static_cast<int>(app->local.setup.image_format)));
  report.set("block_mib", std::to_string(app->local.setup.block_size_mib));
  report.set("status", app->local.local_status_message.value_or(""));
  const auto& preview = app->local.source_preview.result;
  report.set("preview", preview && std::holds_alternative<browse::PartitionPreview>(*preview) ? "read" : "not read");
  w.prefix = "elevation_pkexec_";
  w.shoot(*app, "elevated_restored_setup");
  app.reset();
  report.set("done", "yes");
  report.write(out);
  return 0;
}

[[maybe_unused]] const bool kElevatedProgram = [] {
  const std::vector<std::string> args = mt::own_arguments();
  if (std::find(args.begin(), args.end(), "--morva-elevated-handoff") == args.end()) return false;
  const int status = elevated_program({args.begin() + 1, args.end()});
  std::fflush(nullptr);
  ::_exit(status);
}();

// ---- the test ----

class ElevationPkexec : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVA_REQUIRE_ROOT();
    for (const char* tool : {"pkexec", "dbus-daemon", "dbus-send", "Xvfb", "xauth", "useradd", "sgdisk"})
      if (!mt::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!fs::exists(mt::PrivateAuthority::kPolkitd)) GTEST_SKIP() << "polkitd is not installed";
    outer_namespace_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(outer_namespace_, 0) << std::strerror(errno);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // The elevated instance leaves pkexec's and the window's process tree
    // when the window closes; it is reaped here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string why;
    ASSERT_TRUE(user_.create("mvel", &why)) << why;
    work_ = user_.home() / "work";
    for (const fs::path& folder : {work_, user_.home() / "images"}) {
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), user_.uid(), user_.gid()), 0);
    }
    display_start();
    if (HasFatalFailure()) return;
    disks_present();
  }

  void TearDown() override {
    authority_.stop();
    xvfb_.stop();
    reap_descendants();
    if (outer_namespace_ >= 0) {
      // Back to the namespace the test started in: what this one covered goes with it.
      EXPECT_EQ(::setns(outer_namespace_, CLONE_NEWNS), 0) << std::strerror(errno);
      ::close(outer_namespace_);
    }
    loops_.clear();
  }

  void display_start() {
    const std::string cookie = mt::x_cookie();
    const fs::path server_auth = dir_ / "server.xauth";
    std::string why;
    ASSERT_TRUE(mt::x_authority_add(server_auth, ":0", cookie, &why)) << why;
    ASSERT_FALSE(xvfb_.start(server_auth.string()).empty()) << "Xvfb did not report its display";
    const fs::path user_auth = user_.home() / ".Xauthority";
    ASSERT_TRUE(mt::x_authority_add(user_auth, xvfb_.display(), cookie, &why)) << why;
    ::chown(user_auth.c_str(), user_.uid(), user_.gid());
  }

  void disks_present() {
    for (const char* name : {"a.img", "b.img"}) {
      const fs::path file = dir_ / name;
      mt::make_sparse_file(file, 32ull << 20);
      ASSERT_TRUE(mt::sgdisk_run(file, {"-o", "-n", "1:2048:0", "-t", "1:8300"}));
      std::string why;
      auto loop = mt::LoopDevice::attach(file, {}, &why);
      ASSERT_TRUE(loop) << why;
      loops_.push_back(std::move(*loop));
    }
    const std::string tag = std::to_string(::getpid());
    serial_a_ = "ELEV-A-" + tag;
    serial_b_ = "ELEV-B-" + tag;
    std::string why;
    ASSERT_TRUE(mt::present_disks({{loops_[0].name(), mt::PresentedBus::Sata, serial_a_, "Elevation Disk A"},
                                     {loops_[1].name(), mt::PresentedBus::Sata, serial_b_, "Elevation Disk B"}},
                                    &why))
        << why;
  }

  void authority_start(const std::string& answer) {
    std::string why;
    if (!authority_.start(mt::pkexec_rule(user_.name(), answer), dir_.path(), &why)) GTEST_SKIP() << why;
  }

  // A valid request with a disk hint, as a window writes it.
  static std::string disk_to_disk_json() {
    elevation::ElevationRequest request;
    request.operation = elevation::ElevationOperation::DiskToDisk;
    request.source_disk = elevation::DiskSelectionHint{};
    request.source_disk->serial = "ELEV-HINT";
    request.source_disk->capacity_bytes = 32ull << 20;
    request.source_disk->logical_sector_bytes = 512;
    auto json = elevation::elevation_request_write_json(request);
    EXPECT_TRUE(json);
    return json.value_or("");
  }

  // `json` as the login's hand-off file "handoff-00000000000000ff.json" in its
  // private folder, both as the window leaves them (0700 and 0600, its own).
  void handoff_plant(const std::string& json) {
    fs::path level = user_.home();
    for (const char* name : {"AppData", "Local", "MorvaClone", "Elevation"}) {
      level /= name;
      fs::create_directory(level);
      ASSERT_EQ(::chown(level.c_str(), user_.uid(), user_.gid()), 0);
    }
    fs::permissions(level, fs::perms(0700));
    const fs::path file = level / "handoff-00000000000000ff.json";
    mt::write_file(file, json);
    ASSERT_EQ(::chown(file.c_str(), user_.uid(), user_.gid()), 0);
    fs::permissions(file, fs::perms(0600));
  }

  struct ProgramEnd {
    int status = -1;
    std::string err;
  };

  // The login starts the real morva-clone-gui through pkexec with the command
  // line its window would build for `file`, without a display (a taken
  // hand-off then ends at the window's start).
  ProgramEnd real_program_run_elevated(const fs::path& file) {
    elevation::ElevationServices s;
    s.environment = [](const std::string&) { return std::optional<std::string>(); };
    std::vector<std::string> argv =
        elevation::elevation_launch_argv(s, fs::path(MORVA_BINARY_DIR) / "morva-clone-gui", work_, file);
    // The sanitized build's leak report has no say in the exit status.
    argv.insert(argv.begin() + 3, "ASAN_OPTIONS=detect_leaks=0");
    const fs::path err = work_ / "program.err";
    const pid_t child = user_.start_as(work_, [&] {
      const mt::ChildResult r = mt::run_child(argv);
      std::ofstream(err) << r.err;
      return r.exit_code < 0 ? 125 : r.exit_code;
    });
    ProgramEnd end;
    end.status = child_wait(child, 60s);
    end.err = mt::read_file(err);
    return end;
  }

  fs::path handoff_folder() const { return user_.home() / "AppData" / "Local" / "MorvaClone" / "Elevation"; }

  // Starts the window as the throwaway login on the test's display (its
  // cookie found through ~/.Xauthority, as Xlib does when XAUTHORITY is
  // unset), with the real services, on the disk-to-image page, and runs
  // `steps` on it. The child's status is 0 when no expectation failed.
  pid_t window_start(const std::function<void(DrivenWindow&, App&)>& steps) {
    const std::string display = xvfb_.display();
    return user_.start_as(work_, [&, display] {
      ::setenv("DISPLAY", display.c_str(), 1);
      for (const char* name : {"XAUTHORITY", "LOCALAPPDATA", "USERPROFILE", "WAYLAND_DISPLAY"}) ::unsetenv(name);
      DrivenWindow w(780, 620);
      std::string why;
      if (!w.open(&why)) {
        ADD_FAILURE() << "the user's window: " << why;
        return 1;
      }
      process_state_reset_for_test();
      auto app = app_create_state(window_services());
      w.frames(*app, 2);
      steps(w, *app);
      app.reset();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
  }

  // What the user picks: Spanish, the disk-to-image page, disk B, LZ4, 16 MiB
  // blocks and `image` from the save dialog.
  void choose_setup(DrivenWindow& w, App& app, const fs::path& image) {
    app.window.services.save_dialog = [image](const page_parts::SaveDialogRequest&)
        -> Result<std::optional<fs::path>> { return std::optional<fs::path>(image); };
    ASSERT_TRUE(w.click(app, "language-button"));
    ASSERT_TRUE(w.click(app, "language-spanish"));
    ASSERT_TRUE(w.click(app, "card-" + std::to_string(static_cast<int>(ui::OperationKind::LocalDiskToLocalImage))));
    ASSERT_TRUE(w.click(app, "next-setup"));
    ASSERT_TRUE(w.until(app, [&] { return !app.local.local_inventory_worker.running(); }, 60s));
    w.frames(app, 2);
    std::optional<std::size_t> b;
    for (std::size_t i = 0; i < app.local.local_disks.size(); ++i)
      if (app.local.local_disks[i].serial == serial_b_) b = i;
    ASSERT_TRUE(b) << "the user's window lists disk B";
    ASSERT_TRUE(w.click(app, "disk-to-image-source"));
    ASSERT_TRUE(w.click(app, "disk-to-image-source-" + std::to_string(*b)));
    // Without administrator rights the disk's layout cannot be read; the
    // page settles with the offer to retry it elevated.
    ASSERT_TRUE(w.until(app, [&] { return w.find("retry-source-preview-elevated") != nullptr; }, 30s));
    w.frames(app, 2);
    ASSERT_TRUE(w.click(app, "image-format"));
    ASSERT_TRUE(w.click(app, "image-format-lz4"));
    ASSERT_TRUE(w.click(app, "save-image"));
    // The block size sits in the folded advanced settings, which record no
    // header to click; it is set as their drop-down would set it.
    app.local.setup.block_size_mib = 16;
    w.frames(app, 2);
    ASSERT_EQ(selected_serial(app), serial_b_);
    ASSERT_EQ(app.local.setup.image_format, page_parts::ImageFormat::Lz4);
    ASSERT_EQ(app.local.setup.image_path, image);
    screenshot_keep(w, app, "users_window");
  }

  // Saves the window's picture into the working folder (the login cannot
  // write the build folder); keep_screenshots copies it there.
  void screenshot_keep(DrivenWindow& w, App& app, const std::string& name) {
    const std::vector<unsigned char> rgb = w.pixels(app);
    const fs::path png = work_ / ("elevation_pkexec_" + name + ".png");
    EXPECT_NE(stbi_write_png(png.c_str(), w.width(), w.height(), 3, rgb.data(), w.width() * 3), 0) << png;
  }

  void keep_screenshots() {
    fs::create_directories(DrivenWindow::shots_folder());
    for (const auto& entry : fs::directory_iterator(work_))
      if (entry.path().extension() == ".png")
        fs::copy_file(entry.path(), DrivenWindow::shots_folder() / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
  }

  // While `window` runs: once its ready event is bound, a process of another
  // user (nobody) sends it a datagram. True when the datagram was delivered.
  bool stranger_signals_the_ready_event(pid_t window) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto name = bound_ready_event()) return mt::ready_event_signal_as_nobody(*name);
      int status = 0;
      if (::waitpid(window, &status, WNOHANG) == window) {
        window_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ADD_FAILURE() << "the window ended before it bound its ready event";
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no ready event was bound";
    return false;
  }

  // The name of the ready event of a hand-off file in the login's folder,
  // once /proc/net/unix shows it bound (other tests bind events of the same
  // form at the same time).
  std::optional<std::string> bound_ready_event() const {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(handoff_folder(), ec))
      names.push_back(elevation::handoff_ready_event_name(entry.path()));
    if (names.empty()) return std::nullopt;
    std::ifstream in("/proc/net/unix");
    for (std::string line; std::getline(in, line);)
      for (const std::string& name : names)
        if (line.size() > name.size() && line.compare(line.size() - name.size() - 1, std::string::npos, "@" + name) == 0)
          return name;
    return std::nullopt;
  }

  // The exit status of `child`, which is killed after `limit`.
  int child_wait(pid_t child, std::chrono::seconds limit) {
    if (window_status_) return *std::exchange(window_status_, std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(child, &status, WNOHANG) == child)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }

  // The elevated instance's report once it is complete (or what there is after `limit`).
  std::map<std::string, std::string> elevated_report_wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::map<std::string, std::string> report;
    while (std::chrono::steady_clock::now() < deadline) {
      report = Report::read(work_ / kReportName);
      if (report.count("done") || report.count("refused") || report.count("window")) break;
      std::this_thread::sleep_for(50ms);
    }
    for (const char* key : {"done", "uid", "euid", "handoff_left", "settled", "operation", "step", "language",
                            "source", "image_path", "image_format", "block_mib", "status", "preview"})
      report.try_emplace(key, "<missing>");
    if (report.count("refused")) ADD_FAILURE() << "the elevated instance refused: " << report["refused"];
    if (report.count("window")) ADD_FAILURE() << "the elevated window did not open: " << report["window"];
    return report;
  }

  // Ends what is left of this process's children (an elevated instance
  // reparented here) and reaps them.
  static void reap_descendants() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == ::getpid()) ::kill(std::stoi(pid), SIGKILL);
    }
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }

  mt::TempDir dir_;
  mt::ThrowawayUser user_;
  mt::XvfbDisplay xvfb_;
  mt::PrivateAuthority authority_;
  std::vector<mt::LoopDevice> loops_;
  fs::path work_;
  std::string serial_a_, serial_b_;
  std::optional<int> window_status_;
  int outer_namespace_ = -1;
};

TEST_F(ElevationPkexec, UsersWindowHandsItsSelectionToARootWindow) {
  authority_start("YES");
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path image = user_.home() / "images" / "handed over.dd.lz4";
  const pid_t window = window_start([&](DrivenWindow& w, App& app) {
    choose_setup(w, app, image);
    if (::testing::Test::HasFailure()) return;
    EXPECT_TRUE(w.click(app, "retry-source-preview-elevated"));
    // The click returns once the elevated window has signalled.
    EXPECT_EQ(app.local.local_status_message,
              "Se abrió la configuración con permisos elevados. Revise y confirme antes de iniciar.");
    EXPECT_TRUE(app.local.elevation_handed_off);
    EXPECT_TRUE(fs::is_empty(handoff_folder()))
        << "the elevated window removed the hand-off before it signalled, so the stranger's datagram did not end "
           "the wait";
    EXPECT_EQ(w.frame(app).close, CloseAction::CloseWindow) << "the window closes on its next frame";
  });
  EXPECT_TRUE(stranger_signals_the_ready_event(window));
  EXPECT_EQ(child_wait(window, 120s), 0) << "the user's window";
  const auto report = elevated_report_wait(60s);
  EXPECT_EQ(report.at("done"), "yes");
  EXPECT_EQ(report.at("uid"), "0");
  EXPECT_EQ(report.at("euid"), "0");
  EXPECT_EQ(report.at("handoff_left"), "no");
  EXPECT_EQ(report.at("settled"), "yes");
  EXPECT_EQ(report.at("operation"), std::to_string(static_cast<int>(ui::OperationKind::LocalDiskToLocalImage)));
  EXPECT_EQ(report.at("step"), std::to_string(static_cast<int>(ui::WizardStep::Setup)));
  EXPECT_EQ(report.at("language"), "spanish");
  EXPECT_EQ(report.at("source"), serial_b_) << "the disk the user picked is selected again";
  EXPECT_EQ(report.at("preview"), "read") << "and, as root, its layout can be read";
  EXPECT_EQ(report.at("image_path"), image.string());
  EXPECT_EQ(report.at("image_format"), std::to_string(static_cast<int>(page_parts::ImageFormat::Lz4)));
  EXPECT_EQ(report.at("block_mib"), "16");
  EXPECT_EQ(report.at("status"),
            "Configuración restaurada. Actualice los discos, revise las selecciones y confirme antes de iniciar.");
  EXPECT_TRUE(fs::is_empty(handoff_folder()));
  keep_screenshots();
}

TEST_F(ElevationPkexec, RefusedAuthorizationLeavesTheWindowOpen) {
  authority_start("NO");
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path image = user_.home() / "images" / "kept.dd.lz4";
  const pid_t window = window_start([&](DrivenWindow& w, App& app) {
    choose_setup(w, app, image);
    if (::testing::Test::HasFailure()) return;
    EXPECT_TRUE(w.click(app, "retry-source-preview-elevated"));
    EXPECT_EQ(app.local.local_status_message,
              "could not start elevated window: pkexec could not authorize or start the program (exit status 127)");
    EXPECT_FALSE(app.local.elevation_handed_off);
    EXPECT_TRUE(fs::is_empty(handoff_folder())) << "the refused hand-off was removed";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(w.frame(app).close, CloseAction::None) << "the window stays open";
    EXPECT_TRUE(w.find("retry-source-preview-elevated")) << "and still offers the elevation";
    EXPECT_EQ(selected_serial(app), serial_b_) << "with the user's selection";
    screenshot_keep(w, app, "refused_window");
  });
  EXPECT_EQ(child_wait(window, 120s), 0) << "the user's window";
  EXPECT_FALSE(fs::exists(work_ / kReportName)) << "no elevated instance ran";
  keep_screenshots();
}

TEST_F(ElevationPkexec, RealProgramRefusesABrokenHandoffBeforeItsWindow) {
  authority_start("YES");
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path folder = handoff_folder();
  const fs::path file = folder / "handoff-00000000000000ff.json";
  const std::string prefix = "Morva Clone could not restore elevated setup:\n";
  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::string json;      // empty: a valid disk-to-disk request
    std::string expected;  // empty: taken, so the program goes on to its window
  };
  const auto run = [](std::vector<std::string> argv) { ASSERT_EQ(mt::run_child(argv).exit_code, 0) << argv[0]; };
  const std::vector<Case> cases = {
      {"an untouched hand-off", [] {}, "", ""},
      {"a file of another user", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }, "",
       "invalid elevation setup handoff: handoff owner does not match its store"},
      {"a folder open to its group and others", [&] { fs::permissions(folder, fs::perms(0755)); }, "",
       "invalid elevation setup handoff: handoff ACL is not private"},
      // Both ACLs leave the mode at 0700: the mask of the first hides its
      // entry from the group bits, the second only reaches new files.
      {"a folder whose ACL names another user", [&] { run({"setfacl", "-m", "u:nobody:rwx,m::---", folder.string()}); },
       "", "invalid elevation setup handoff: handoff ACL is not private"},
      {"a folder whose default ACL lets another user into new files",
       [&] { run({"setfacl", "-d", "-m", "u:nobody:rwx", folder.string()}); }, "",
       "invalid elevation setup handoff: handoff ACL is not private"},
      {"a file others can read", [&] { fs::permissions(file, fs::perms(0644)); }, "",
       "invalid elevation setup handoff: handoff ACL is not private"},
      {"a request with a member the format does not know", [] {},
       R"({"version":1,"operation":"disk_to_disk","elevated":true})",
       "invalid elevation setup handoff: request is malformed"},
      {"a request that needs no elevation", [] {}, R"({"version":1,"operation":"browse_image"})",
       "this operation does not require Windows elevation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handoff_plant(c.json.empty() ? disk_to_disk_json() : c.json);
    c.tamper();
    if (HasFatalFailure()) return;
    const ProgramEnd end = real_program_run_elevated(file);
    if (c.expected.empty()) {
      EXPECT_NE(end.err.find("Morva Clone GUI could not start:"), std::string::npos) << end.err;
      EXPECT_FALSE(fs::exists(file)) << "a hand-off that passes is read and removed";
    } else {
      EXPECT_EQ(end.status, 1);
      EXPECT_NE(end.err.find(prefix + c.expected + "\n"), std::string::npos) << end.err;
      EXPECT_TRUE(fs::exists(file)) << "a refused hand-off stays where it was";
    }
    fs::remove_all(user_.home() / "AppData");
  }
}

}  // namespace
}  // namespace morva::app
