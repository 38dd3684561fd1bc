// labels: unit root
#include "elevation/elevation_request.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "elevation/handoff_read.hpp"
#include "elevation_stand_in.hpp"
#include "platform/elevation_ready_event.hpp"
#include "support/temp_dir.hpp"

namespace morva::elevation {
namespace {

namespace fs = std::filesystem;
using test::is_our_child;
using test::own_arguments;
using test::ready_event_signal_as_nobody;

// ---- the stand-in for the elevated window ----
//
// The tests start this executable again as the "elevated" program, with
// MORVA_TEST_ELEVATED_CHILD naming what it does. It acts before main, so
// GoogleTest never runs in the child.

int elevated_child(const std::string& mode) {
  const std::vector<std::string> args = own_arguments();
  std::string path;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--morva-elevated-handoff") path = args[i + 1];
  if (const char* out = std::getenv("MORVA_TEST_CHILD_REPORT")) {
    std::ofstream report(out);
    report << fs::current_path().string() << "\n" << path << "\n";
  }
  if (mode == "exit126") return 126;
  if (mode == "exit127") return 127;
  if (mode == "exit") return 3;
  if (mode == "hang") {
    ::pause();
    return 0;
  }
  const std::string event = handoff_ready_event_name(path);
  if (mode == "stranger") {
    ready_event_signal_as_nobody(event);
    return 3;
  }
  auto read = handoff_request_read(path);
  if (!read) return 1;
  if (mode == "ack-as-nobody") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 9;
  }
  platform::ready_event_signal(event);
  return 0;
}

[[maybe_unused]] const bool kChildMode = [] {
  if (const char* mode = std::getenv("MORVA_TEST_ELEVATED_CHILD")) ::_exit(elevated_child(mode));
  return false;
}();

// ---- tests ----

TEST(ElevationRequestText, WindowsQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(C:\Users\A B\AppData\Local\MorvaClone\Elevation\handoff-0123456789abcdef.json)",
       R"(--morva-elevated-handoff "C:\Users\A B\AppData\Local\MorvaClone\Elevation\handoff-0123456789abcdef.json")"},
      {R"(C:\dir\)", R"(--morva-elevated-handoff "C:\dir\\")"},
      {R"(C:\a\\)", R"(--morva-elevated-handoff "C:\a\\\\")"},
      {R"(a"b)", R"(--morva-elevated-handoff "a\"b")"},
      {R"(a\"b)", R"(--morva-elevated-handoff "a\\\"b")"},
      {R"(\\server\share\x)", R"(--morva-elevated-handoff "\\server\share\x")"},
      {"", R"(--morva-elevated-handoff "")"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(windows_handoff_parameters(path), expected) << path;
}

TEST(ElevationRequestText, FileNameFromRandom) {
  const std::array<std::uint8_t, 8> ff = {0xFF, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(handoff_file_name_from_random(ff), "handoff-00000000000000ff.json");
  const std::array<std::uint8_t, 8> seq = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  EXPECT_EQ(handoff_file_name_from_random(seq), "handoff-0123456789abcdef.json");
  EXPECT_EQ(handoff_file_name_from_random(seq).size(), 29u);
}

TEST(ElevationRequestText, LaunchArgvCarriesTheDisplayAndItsAuthority) {
  using Env = std::map<std::string, std::string>;
  const std::vector<std::string> head = {"pkexec", "/usr/bin/env", "--chdir=/home/u/work dir"};
  const std::vector<std::string> tail = {"/opt/morva/morva-clone-gui", "--morva-elevated-handoff",
                                         "/home/u/AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json"};
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> passed;
  };
  const std::vector<Case> cases = {
      {"no display", {{"HOME", "/home/u"}}, {}},
      {"display, authority set", {{"DISPLAY", ":7"}, {"XAUTHORITY", "/run/user/1000/xauth"}, {"HOME", "/home/u"}},
       {"DISPLAY=:7", "XAUTHORITY=/run/user/1000/xauth"}},
      {"display, authority by Xlib's default", {{"DISPLAY", ":7"}, {"HOME", "/home/u"}},
       {"DISPLAY=:7", "XAUTHORITY=/home/u/.Xauthority"}},
      {"display, no home", {{"DISPLAY", ":7"}}, {"DISPLAY=:7"}},
      {"wayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"HOME", "/home/u"}}, {"WAYLAND_DISPLAY=wayland-0"}},
  };
  for (const Case& c : cases) {
    ElevationServices s;
    s.environment = [env = c.env](const std::string& n) -> std::optional<std::string> {
      const auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.passed.begin(), c.passed.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(elevation_launch_argv(s, "/opt/morva/morva-clone-gui", "/home/u/work dir", tail.back()), expected)
        << c.name;
  }
}

class ElevationStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    handoff_close_flag().store(false);
    local = tmp.path() / "home" / "AppData" / "Local";
    fs::create_directories(local);
    folder = local / "MorvaClone" / "Elevation";
    work = tmp.path() / "work";
    fs::create_directories(work);
    report = tmp.path() / "child-report.txt";
    services = default_elevation_services();
    const std::string local_text = local.string();
    services.environment = [local_text](const std::string& name) -> std::optional<std::string> {
      if (name == "LOCALAPPDATA") return local_text;
      return std::nullopt;
    };
    services.is_elevated = [] { return Result<bool>(false); };
    services.working_directory = [w = work] { return Result<fs::path>(w); };
    services.acknowledge_timeout = std::chrono::milliseconds(20000);
    services.launched = [this](pid_t pid) { child = pid; };
    child_mode("ack");
  }
  void TearDown() override {
    // A child already reaped in the background may have given its id to
    // another process: end it only while it is still ours.
    if (child > 0 && is_our_child(child)) {
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, WNOHANG);
    }
    ::unsetenv("MORVA_TEST_CHILD_REPORT");
  }
  void child_mode(const std::string& mode) {
    services.launcher = {"/usr/bin/env", "MORVA_TEST_ELEVATED_CHILD=" + mode,
                         "MORVA_TEST_CHILD_REPORT=" + report.string()};
  }
  std::size_t files_in_folder() const {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  ElevationRequest request() const {
    ElevationRequest r;
    r.operation = ElevationOperation::DiskToImage;
    r.image_path = fs::path("images/relative image.dd.zstd");
    return r;
  }

  test::TempDir tmp;
  fs::path local, folder, work, report;
  ElevationServices services;
  pid_t child = -1;
};

// True once `pid` is gone from the process table: ended and reaped (a zombie
// child keeps its /proc entry). Waits up to ten seconds for it.
bool reaped(pid_t pid) {
  const fs::path entry = fs::path("/proc") / std::to_string(pid);
  for (int i = 0; i < 1000; ++i) {
    if (!fs::exists(entry)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<ElevationError> error_of(const ElevationResult<ElevationOutcome>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST_F(ElevationStart, StartedWhenTheElevatedSideReadsAndSignals) {
  auto r = elevation_request_start(request(), services);
  ASSERT_TRUE(r) << elevation_error_display(r.error());
  EXPECT_EQ(*r, ElevationOutcome::Started);
  EXPECT_TRUE(handoff_close_flag().exchange(false));
  EXPECT_EQ(files_in_folder(), 0u) << "the elevated side removed the hand-off";
  std::ifstream in(report);
  std::string cwd, path;
  std::getline(in, cwd);
  std::getline(in, path);
  EXPECT_EQ(cwd, work.string()) << "the working directory is kept, so a relative image path means the same file";
  EXPECT_EQ(fs::path(path).parent_path(), folder);
  EXPECT_TRUE(handoff_file_name_is_valid(fs::path(path).filename().string()));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(reaped(std::exchange(child, -1))) << "the signalled child is reaped once it ends";
}

TEST_F(ElevationStart, SignalFromTheStartedProcessUnderAnotherUserCounts) {
  child_mode("ack-as-nobody");
  auto r = elevation_request_start(request(), services);
  ASSERT_TRUE(r) << elevation_error_display(r.error());
  EXPECT_EQ(*r, ElevationOutcome::Started);
}

TEST_F(ElevationStart, EndsWithoutSignal) {
  const ElevationError no_ack = ElevationError::start_failed(
      "The elevated window did not acknowledge startup. The original window remains open.");
  struct Case {
    const char* mode;
    std::optional<ElevationError> error;
    std::optional<ElevationOutcome> outcome;
  };
  const std::vector<Case> cases = {
      {"exit", no_ack, std::nullopt},
      {"stranger", no_ack, std::nullopt},  // another user's datagram does not end the wait
      {"exit126", std::nullopt, ElevationOutcome::Declined},
      {"exit127", ElevationError::start_failed("pkexec could not authorize or start the program (exit status 127)"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    child_mode(c.mode);
    auto r = elevation_request_start(request(), services);
    EXPECT_EQ(error_of(r), c.error) << c.mode;
    if (c.outcome) {
      EXPECT_EQ(r.value_or(ElevationOutcome::Started), *c.outcome) << c.mode;
    }
    EXPECT_FALSE(handoff_close_flag().load()) << c.mode;
    EXPECT_EQ(files_in_folder(), 0u) << c.mode << ": the hand-off is removed";
    EXPECT_TRUE(reaped(std::exchange(child, -1))) << c.mode;
  }
}

TEST_F(ElevationStart, NoSignalWithinTheWait) {
  child_mode("hang");
  services.acknowledge_timeout = std::chrono::milliseconds(200);
  auto r = elevation_request_start(request(), services);
  EXPECT_EQ(error_of(r), ElevationError::start_failed(
                             "The elevated window did not acknowledge startup. The original window remains open."));
  EXPECT_EQ(files_in_folder(), 0u);
  ASSERT_GT(child, 0);
  EXPECT_EQ(::kill(child, 0), 0) << "the started process is left running";
  // When it ends later, it is reaped without anyone waiting for it.
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_TRUE(reaped(std::exchange(child, -1))) << "no zombie is left";
}

TEST_F(ElevationStart, TheWaitBeginsWhenThePromptIsAnswered) {
  // A launcher whose "prompt" stays open longer than the whole wait, then
  // starts the command line as pkexec does, in its own process.
  services.acknowledge_timeout = std::chrono::milliseconds(2500);
  std::vector<std::string> launcher = {"/bin/sh", "-c", "sleep 3; exec \"$@\"", "prompt"};
  launcher.insert(launcher.end(), services.launcher.begin(), services.launcher.end());
  services.launcher = launcher;
  auto r = elevation_request_start(request(), services);
  ASSERT_TRUE(r) << elevation_error_display(r.error());
  EXPECT_EQ(*r, ElevationOutcome::Started);
  EXPECT_TRUE(handoff_close_flag().exchange(false));
}

TEST_F(ElevationStart, ChecksBeforeAnythingIsWritten) {
  ElevationRequest browse = request();
  browse.operation = ElevationOperation::RemoteToImage;
  EXPECT_EQ(error_of(elevation_request_start(browse, services)), ElevationError::not_required());
  ElevationRequest bad = request();
  bad.block_size_bytes = 0;
  EXPECT_EQ(error_of(elevation_request_start(bad, services)), ElevationError::invalid_setup("invalid block size"));

  services.is_elevated = [] { return Result<bool>(true); };
  EXPECT_EQ(error_of(elevation_request_start(bad, services)), ElevationError::invalid_setup("invalid block size"));
  EXPECT_EQ(elevation_request_start(request(), services).value_or(ElevationOutcome::Declined),
            ElevationOutcome::AlreadyElevated);
  services.is_elevated = [] { return Result<bool>(std::unexpected(Error(ErrorKind::Other, "token query failed"))); };
  EXPECT_EQ(error_of(elevation_request_start(request(), services)), ElevationError::handoff_failed("token query failed"));
  EXPECT_FALSE(fs::exists(folder)) << "nothing was created";
  EXPECT_EQ(child, -1);
}

TEST_F(ElevationStart, RequestSizeLimit) {
  // Three paths fill the text to exactly the limit.
  ElevationRequest r;
  r.operation = ElevationOperation::DiskToImage;
  r.source_path = "s";
  r.destination_path = "d";
  r.image_path = "i";
  const std::size_t base = elevation_request_write_json(r)->size();
  const std::size_t fill = kHandoffMaxBytes - base;
  r.source_path = std::string(1 + fill / 3, 's');
  r.destination_path = std::string(1 + fill / 3, 'd');
  r.image_path = std::string(1 + fill - 2 * (fill / 3), 'i');
  ASSERT_EQ(elevation_request_write_json(r)->size(), kHandoffMaxBytes);
  auto ok = elevation_request_start(r, services);
  ASSERT_TRUE(ok) << elevation_error_display(ok.error());
  EXPECT_EQ(*ok, ElevationOutcome::Started);

  r.image_path = r.image_path->string() + "i";
  EXPECT_EQ(error_of(elevation_request_start(r, services)), ElevationError::invalid_setup("request exceeds size limit"));
  EXPECT_EQ(files_in_folder(), 0u);
}

TEST_F(ElevationStart, NameCollisionsAndTakenEvent) {
  int calls = 0;
  services.random = [&calls](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    out[0] = static_cast<std::uint8_t>(calls++ < 2 ? 1 : 2);  // two collisions, then a free name
    return Status{};
  };
  ASSERT_TRUE(handoff_folder_prepare(folder));
  const fs::path taken = folder / "handoff-0000000000000001.json";
  { std::ofstream(taken) << "x"; }
  // The event name of the free file is held by someone else.
  auto squatter = platform::ready_event_create(handoff_ready_event_name(folder / "handoff-0000000000000002.json"));
  ASSERT_TRUE(squatter);
  auto r = elevation_request_start(request(), services);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ElevationError::Kind::StartFailed);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(fs::exists(taken));
  EXPECT_FALSE(fs::exists(folder / "handoff-0000000000000002.json")) << "removed after the failure";
  EXPECT_EQ(child, -1) << "nothing was started";

  services.random = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    out[0] = 1;
    return Status{};
  };
  EXPECT_EQ(error_of(elevation_request_start(request(), services)),
            ElevationError::handoff_failed("could not allocate a unique handoff file"));
  services.random = [](std::span<std::uint8_t>) { return Status(std::unexpected(Error(ErrorKind::Other, "no entropy"))); };
  EXPECT_EQ(error_of(elevation_request_start(request(), services)), ElevationError::handoff_failed("no entropy"));
}

TEST_F(ElevationStart, LauncherThatCannotStart) {
  services.launcher = {"/nonexistent/pkexec"};
  auto r = elevation_request_start(request(), services);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ElevationError::Kind::StartFailed);
  EXPECT_NE(r.error().text.find("No such file or directory"), std::string::npos) << r.error().text;
  EXPECT_EQ(files_in_folder(), 0u);
}

}  // namespace
}  // namespace morva::elevation
