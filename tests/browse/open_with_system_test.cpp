// labels: unit root
// Opening a temporary copy through the image-open helper child: a stub in
// place of the program's own executable records its arguments and exits with
// a chosen status, or sleeps until it is ended; once the real program in
// helper mode with a stub xdg-open first on PATH; and, run as root on behalf
// of a desktop user, a stub that reports who it runs as and what it may read.
#include "browse/open_with_system.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/cancellation.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;
using morva::test::read_file;
using morva::test::write_file;

// The child runs as this process, whatever the environment says.
OpenWithOptions as_self(const fs::path& exe) {
  return {exe, std::chrono::milliseconds(50), [] { return std::optional<platform::DesktopUser>(); }};
}

struct OpenWithStub : ::testing::Test {
  morva::test::TempDir dir;
  fs::path exe = dir / "helper-stub";
  fs::path file = dir / "my \"quoted\" file's name.txt";
  std::atomic<bool> cancel{false};

  void SetUp() override {
    write_file(file, "contents");
    write_file(exe,
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo $$ > \"$d/pid\"\n"
               "for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$d/argv\"\n"
               "code=$(cat \"$d/code\")\n"
               "if [ \"$code\" = sleep ]; then exec sleep 30; fi\n"
               "exit \"$code\"\n");
    ::chmod(exe.c_str(), 0755);
  }
  Status open(bool chooser, const std::string& code) {
    write_file(dir / "code", code);
    std::error_code ec;
    fs::remove(dir / "argv", ec);
    return open_with_system(file, chooser, cancel, as_self(exe));
  }
};

TEST_F(OpenWithStub, ExitStatusDecidesTheOutcome) {
  ASSERT_TRUE(open(false, "0"));
  EXPECT_EQ(read_file(dir / "argv"), "--image-open-helper|default|" + file.string() + "|");
  ASSERT_TRUE(open(true, "0"));
  EXPECT_EQ(read_file(dir / "argv"), "--image-open-helper|choose|" + file.string() + "|");

  for (const char* code : {"1", "7"}) {
    auto failed = open(false, code);
    ASSERT_FALSE(failed) << code;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Other);
    EXPECT_FALSE(is_operation_cancelled(failed.error()));
    EXPECT_EQ(failed.error().message(),
              "The system could not open this file. Try Open with, or extract it and open the saved copy.");
  }
  auto closed = open(true, "2");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is_operation_cancelled(closed.error()));
  EXPECT_EQ(closed.error().kind(), ErrorKind::Other);
}

TEST_F(OpenWithStub, CancelEndsAndReapsTheChild) {
  write_file(dir / "code", "sleep");
  std::thread canceller([&] {
    for (int i = 0; i < 500 && !fs::exists(dir / "argv"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = open_with_system(file, false, cancel, as_self(exe));
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_operation_cancelled(r.error())) << r.error().message();
  // Ended, not waited for: the stub would sleep for 30 s.
  EXPECT_LT(took, std::chrono::seconds(10));
  // Reaped: no zombie left under the stub's pid.
  const std::string pid = read_file(dir / "pid");
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

TEST_F(OpenWithStub, NothingStartsForACancelOrAnInputThatIsNotARegularFile) {
  write_file(dir / "code", "0");
  cancel = true;
  auto stopped = open_with_system(file, false, cancel, as_self(exe));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is_operation_cancelled(stopped.error()));
  cancel = false;
  fs::create_directories(dir / "folder");
  fs::create_symlink(file, dir / "link.txt");
  for (const fs::path& p : {dir / "folder", dir / "link.txt", dir / "missing"}) {
    auto r = open_with_system(p, false, cancel, as_self(exe));
    EXPECT_FALSE(r) << p;
  }
  EXPECT_FALSE(fs::exists(dir / "argv"));
}

// The real program in helper mode opens the copy through xdg-open.
TEST(OpenWithProgram, DefaultGoesThroughXdgOpen) {
  morva::test::TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path calls = dir / "calls";
  auto stub = [&](const std::string& name, const std::string& body) {
    write_file(bin / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((bin / name).c_str(), 0755);
  };
  stub("xdg-mime", "if [ \"$2\" = filetype ]; then echo text/plain; else echo viewer.desktop; fi");
  stub("xdg-open", "printf '%s\\n' \"$*\" >> '" + calls.string() + "'; exit 0");
  const fs::path file = dir / "a copy.txt";
  write_file(file, "x");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  std::atomic<bool> cancel{false};
  auto r = open_with_system(file, false, cancel, as_self(fs::path(MORVA_BINARY_DIR) / "morva-clone-gui"));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(calls), file.string() + "\n");
}

// Elevated on behalf of a desktop user (here "nobody"), the opener runs as
// that user with the user's home, may read the copy but not change it, and
// may read nothing else of its private folder.
TEST(OpenWithDesktopUser, TheOpenerRunsAsTheUserWithReadAccessToTheCopyOnly) {
  MORVA_REQUIRE_ROOT();
  auto user = platform::desktop_user_for(0, [](const char* name) -> const char* {
    return std::string_view(name) == "PKEXEC_UID" ? "65534" : nullptr;
  });
  if (!user || user->name != "nobody") GTEST_SKIP() << "no user nobody with uid 65534";
  morva::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path drop = dir / "drop";
  fs::create_directories(drop);
  ::chmod(drop.c_str(), 0777);
  const fs::path exe = dir / "opener-stub";
  write_file(exe,
             "#!/bin/sh\n"
             "d=$(dirname \"$3\")\n"
             "{ id -u; id -g; echo \"$HOME $USER $LOGNAME\"; pwd\n"
             "  cat \"$3\" 2>/dev/null && echo ' read'\n"
             "  ( : >> \"$3\" ) 2>/dev/null && echo write\n"
             "  cat \"$d/other\" >/dev/null 2>&1 && echo other\n"
             "  ls \"$d\" >/dev/null 2>&1 && echo list\n"
             "} > '" + (drop / "seen").string() + "'\n"
             "exit 0\n");
  ::chmod(exe.c_str(), 0755);
  // The private folder as temp_preview_file_create makes it, with a second file beside the copy.
  const fs::path folder = dir / "morva-preview-1-2-3";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const fs::path copy = folder / "report.txt";
  write_file(copy, "the copy");
  ::chmod(copy.c_str(), 0600);
  write_file(folder / "other", "not for the user");
  ::chmod((folder / "other").c_str(), 0600);
  std::atomic<bool> cancel{false};
  auto r = open_with_system(copy, false, cancel, {exe, std::chrono::milliseconds(50), [&] { return user; }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(drop / "seen"), std::to_string(user->uid) + "\n" + std::to_string(user->gid) + "\n" +
                                          user->home + " nobody nobody\n/\nthe copy read\n");
  // Root still owns both; the copy itself is unchanged.
  struct stat st{};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the group bits show the ACL mask (r--)
  EXPECT_EQ(read_file(copy), "the copy");
}

}  // namespace
}  // namespace morva::browse
