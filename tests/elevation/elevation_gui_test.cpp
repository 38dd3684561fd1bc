// labels: gui e2e
// The hand-off end to end: this test is the starting window (it calls
// elevation_request_start), a launcher stand-in in place of pkexec starts the
// real morva-clone-gui under Xvfb as the "elevated" child, and that program
// reads the hand-off before its window exists, restores the setup and signals
// on its first frame. A screenshot of the restored setup is saved for a
// person to look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "elevation/elevation_request.hpp"
#include "elevation_stand_in.hpp"
#include "platform/elevation_ready_event.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace morva::elevation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::is_our_child;
using test::own_arguments;
using test::ready_event_signal_as_nobody;

// ---- the launcher stand-in ----
//
// In place of pkexec the tests start this executable again with
// MORVA_TEST_LAUNCHER set. Before main it plays a stranger: another user's
// process sends a datagram to the ready event of the hand-off on its command
// line; then, after a pause in which a starter that took that datagram for the
// signal would already have returned, it replaces itself with the rest of its
// command line (env and the real program), which keeps its process id as
// pkexec does.

int launcher_stand_in() {
  const std::vector<std::string> args = own_arguments();
  if (args.size() < 2) return 127;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--morva-elevated-handoff") continue;
    if (!ready_event_signal_as_nobody(handoff_ready_event_name(args[i + 1]))) return 126;
  }
  std::this_thread::sleep_for(300ms);
  std::vector<char*> argv;
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return 127;
}

[[maybe_unused]] const bool kLauncherMode = [] {
  if (std::getenv("MORVA_TEST_LAUNCHER")) {
    ::unsetenv("MORVA_TEST_LAUNCHER");
    ::_exit(launcher_stand_in());
  }
  return false;
}();

fs::path own_executable() { return fs::read_symlink("/proc/self/exe"); }

class ElevationGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* tool : {"Xvfb", "import", "xdotool"})
      if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_FALSE(xvfb_.start().empty()) << "Xvfb did not report its display";
    display_ = xvfb_.display();
    fs::create_directories(shots_);
  }
  void TearDown() override {
    // The started window is reaped in the background once it ends; end it
    // only while its id is still our child's.
    if (gui_ > 0 && is_our_child(gui_)) {
      ::kill(gui_, SIGKILL);
      ::waitpid(gui_, nullptr, 0);
    }
    xvfb_.stop();
  }
  std::string x(const std::vector<std::string>& argv) {
    auto r = test::run_child(argv, "", {{"DISPLAY", display_}});
    return r.exit_code == 0 ? r.out : std::string();
  }

  test::TempDir dir_;
  fs::path shots_ = fs::path(MORVA_BINARY_DIR) / "screenshots";
  test::XvfbDisplay xvfb_;
  pid_t gui_ = -1;
  std::string display_;
};

TEST_F(ElevationGui, RealProgramTakesOverTheSetup) {
  const fs::path local = dir_.path() / "home" / "AppData" / "Local";
  fs::create_directories(local);
  const fs::path folder = local / "MorvaClone" / "Elevation";
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work);

  ElevationServices s = default_elevation_services();
  const std::string local_text = local.string(), display = display_;
  s.environment = [local_text, display](const std::string& name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return local_text;
    if (name == "DISPLAY") return display;
    return std::nullopt;
  };
  s.is_elevated = [] { return Result<bool>(false); };
  s.own_executable = [] { return Result<fs::path>(fs::path(MORVA_BINARY_DIR) / "morva-clone-gui"); };
  s.working_directory = [work] { return Result<fs::path>(work); };
  // The stand-in for pkexec: a stranger's datagram first, then the command
  // with a test environment.
  s.launcher = {"/usr/bin/env", "MORVA_TEST_LAUNCHER=1", "ASAN_OPTIONS=detect_leaks=0", "LANG=en_US.UTF-8",
                "XDG_STATE_HOME=" + (dir_.path() / "state").string(), own_executable().string()};
  s.launched = [this](pid_t pid) { gui_ = pid; };

  ElevationRequest request;
  request.operation = ElevationOperation::DiskToImage;
  request.image_path = fs::path("images/handed over.dd.zstd");
  request.setup = ElevationSetup{};
  request.setup->language = ui::Language::English;
  request.setup->image_format = HandoffImageFormat::Zstandard;
  request.setup->block_size_bytes = 8u << 20;

  handoff_close_flag().store(false);
  auto outcome = elevation_request_start(request, s);
  ASSERT_TRUE(outcome) << elevation_error_display(outcome.error());
  EXPECT_EQ(*outcome, ElevationOutcome::Started);
  EXPECT_TRUE(handoff_close_flag().exchange(false));
  ASSERT_GT(gui_, 0);
  EXPECT_TRUE(fs::is_empty(folder)) << "the elevated window removed the hand-off, so the stranger's datagram "
                                       "did not end the wait";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(gui_) + "/exe"),
            fs::canonical(fs::path(MORVA_BINARY_DIR) / "morva-clone-gui"))
      << "the signal came from the real program";

  // The elevated window shows the Setup step with the restore notice.
  std::string window;
  for (int i = 0; i < 200 && window.empty(); ++i) {
    const std::string out = x({"xdotool", "search", "--name", "^Morva Clone$"});
    if (!out.empty()) window = out.substr(0, out.find('\n'));
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(window.empty()) << "the elevated window did not appear";
  std::this_thread::sleep_for(500ms);  // a few frames for the setup page
  const fs::path png = shots_ / "elevation_restored_setup.png";
  x({"import", "-window", "root", "-crop", "780x620+0+0", "+repage", png.string()});
  EXPECT_TRUE(fs::exists(png));
  EXPECT_EQ(::kill(gui_, 0), 0) << "the elevated window keeps running";
}

TEST_F(ElevationGui, RealProgramThatCannotOpenItsWindowGivesStartFailed) {
  const fs::path local = dir_.path() / "home" / "AppData" / "Local";
  fs::create_directories(local);
  const fs::path folder = local / "MorvaClone" / "Elevation";
  ElevationServices s = default_elevation_services();
  const std::string local_text = local.string();
  s.environment = [local_text](const std::string& name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return local_text;
    return std::nullopt;
  };
  s.is_elevated = [] { return Result<bool>(false); };
  s.own_executable = [] { return Result<fs::path>(fs::path(MORVA_BINARY_DIR) / "morva-clone-gui"); };
  s.working_directory = [this] { return Result<fs::path>(dir_.path()); };
  // Without a display the real program reads the hand-off, fails to open its
  // window and exits 1 without ever signalling.
  s.launcher = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "ASAN_OPTIONS=detect_leaks=0"};
  s.launched = [this](pid_t pid) { gui_ = pid; };
  ElevationRequest request;
  request.operation = ElevationOperation::DiskToDisk;

  handoff_close_flag().store(false);
  auto outcome = elevation_request_start(request, s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ElevationError::start_failed(
                                 "The elevated window did not acknowledge startup. The original window remains open."));
  EXPECT_FALSE(handoff_close_flag().load());
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(gui_))) << "the ended child was reaped";
  gui_ = -1;
}

TEST_F(ElevationGui, RefusedHandoffEndsTheChildWithoutAWindow) {
  const fs::path local = dir_.path() / "home" / "AppData" / "Local";
  fs::create_directories(local);
  // The elevated program refuses a hand-off outside the private folder and
  // exits with 1 before any window (without a display its message goes to
  // standard error only), so a starter's wait ends at once.
  const auto r = test::run_child({std::string(MORVA_BINARY_DIR) + "/morva-clone-gui", "--morva-elevated-handoff",
                                  (dir_.path() / "handoff-0123456789abcdef.json").string()},
                                 "", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Morva Clone could not restore elevated setup:\ninvalid elevation setup handoff: handoff is "
                       "outside the private application directory"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace morva::elevation
