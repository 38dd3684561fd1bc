// labels: unit
// The command line of morva-clone-gui, parsed directly and through the real
// program started without a display, with stub openers and choosers on PATH.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/command_line.hpp"
#include "platform/file_dialog.hpp"
#include "platform/file_input.hpp"
#include "platform/shell_open.hpp"
#include "platform/shell_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using morva::test::run_child;
using morva::test::TempDir;
using morva::test::write_file;

TEST(CommandLine, Forms) {
  using Args = std::vector<std::string>;
  // The argument lists leave out the program name, so position zero is the first word typed after
  // it. An empty list is valid and means a normal start.
  EXPECT_TRUE(std::holds_alternative<NormalStart>(parse_command_line({})));
  EXPECT_TRUE(std::holds_alternative<NormalStart>(parse_command_line(Args{"--verbose", "x"})));
  EXPECT_TRUE(std::holds_alternative<NormalStart>(parse_command_line(Args{"x", "--image-open-helper", "default", "f"})));
  // Option names are matched by exact case, so the upper-case spelling passes as an ordinary word
  // and its "f" is not taken for a hand-off path.
  EXPECT_TRUE(std::holds_alternative<NormalStart>(parse_command_line(Args{"--MORVA-ELEVATED-HANDOFF", "f"})));
  EXPECT_TRUE(std::holds_alternative<ImageOpenHelperStart>(parse_command_line(Args{"--image-open-helper"})));
  // The hand-off option is not sought in helper mode.
  EXPECT_TRUE(std::holds_alternative<ImageOpenHelperStart>(
      parse_command_line(Args{"--image-open-helper", "--morva-elevated-handoff"})));

  // The hand-off option may stand at a later position, and its path is the word right after it.
  // The words around the pair, "a" and "b", do not turn the result into an error.
  auto handoff = parse_command_line(Args{"a", "--morva-elevated-handoff", "/tmp/h.json", "b"});
  ASSERT_TRUE(std::holds_alternative<HandoffStart>(handoff));
  EXPECT_EQ(std::get<HandoffStart>(handoff).path, "/tmp/h.json");

  // The last row fixes which error wins: the second option word could be read as the path of the
  // first, yet the repeat is what gets reported.
  struct Bad {
    Args args;
    const char* message;
  } bad[] = {
      {{"--morva-elevated-handoff"}, "handoff argument has no path"},
      {{"x", "--morva-elevated-handoff"}, "handoff argument has no path"},
      {{"--morva-elevated-handoff", "a", "--morva-elevated-handoff", "b"}, "multiple handoff arguments"},
      {{"--morva-elevated-handoff", "--morva-elevated-handoff"}, "multiple handoff arguments"},
  };
  for (const Bad& b : bad) {
    auto parsed = parse_command_line(b.args);
    ASSERT_TRUE(std::holds_alternative<HandoffArgumentError>(parsed));
    EXPECT_EQ(std::get<HandoffArgumentError>(parsed).message, b.message);
  }
}

// The parser is handed the whole list, with the option itself at position zero, so a valid call
// has exactly three words: option, mode and file.
TEST(CommandLine, HelperArguments) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(image_open_helper_arguments(Args{"--image-open-helper", "default", "f"}));
  auto r = image_open_helper_arguments(Args{"--image-open-helper", "choose", "f"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, ImageOpenMode::Choose);
  // Lists of two, four and one words sit on both sides of the accepted length and share one
  // message. A surplus file is refused rather than ignored.
  for (const Args& a : {Args{"--image-open-helper", "default"}, Args{"--image-open-helper", "default", "a", "b"},
                        Args{"--image-open-helper"}}) {
    auto e = image_open_helper_arguments(a);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "invalid application helper arguments");
    EXPECT_EQ(e.error().kind(), ErrorKind::InvalidInput);
  }
  // The length is right here, so the mode word alone causes the failure. "choose\xff" is the valid
  // word plus one byte that is not UTF-8, which shows that neither a prefix match nor dropping the
  // odd byte is acceptable.
  for (const char* mode : {"Default", "CHOOSE", "open", "choose\xff"}) {
    auto e = image_open_helper_arguments(Args{"--image-open-helper", mode, "f"});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "invalid application mode");
  }
}

// The real program, with stubs first on PATH and no display.
struct Program : ::testing::Test {
  // Must stay the first member: members are initialised in declaration order, and bin and calls
  // are built from it. googletest makes a new fixture object for each test, so stubs and logs do
  // not carry over.
  TempDir dir;
  fs::path bin = dir / "bin";
  // Log that the stubs append to. It does not exist until a stub has written to it.
  fs::path calls = dir / "calls.txt";
  std::string program = std::string(MORVA_BINARY_DIR) + "/morva-clone-gui";

  // Builds a small application registry: the cache maps text/plain to test-viewer.desktop, whose
  // Exec line names the viewer stub by its full path. A test that reaches the viewer has therefore
  // gone through type, cache, desktop entry and command in turn.
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(dir / "share/applications");
    write_file(dir / "share/applications/mimeinfo.cache", "[MIME Cache]\ntext/plain=test-viewer.desktop;\n");
    write_file(dir / "share/applications/test-viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Viewer\nExec=" + (bin / "viewer").string() +
                   " --open %f\n");
    write_file(dir / "file.txt", "hello\n");
    stub("viewer", "echo \"viewer $*\" >> '" + calls.string() + "'");
  }

  // Writes an executable shell script into bin. Calling it again with the same name replaces the
  // script, which lets one test change how a tool behaves between two runs.
  void stub(const std::string& name, const std::string& body) {
    const fs::path p = bin / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
  }

  // The fixed variables are set after the caller's map is taken over, so they win over equal keys
  // in it. The system folders stay on PATH behind bin because the stubs and the program may need
  // ordinary tools. XDG_DATA_HOME names a folder that is not created, which keeps the user's own
  // desktop entries out of the results.
  morva::test::ChildResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["XDG_DATA_DIRS"] = (dir / "share").string();
    env["XDG_DATA_HOME"] = (dir / "no-home").string();
    return run_child(argv, "", env);
  }

  // Reads the log afresh on each call. A missing file leaves the stream unreadable and gives an
  // empty string, so "" means that no stub has logged a call.
  std::string calls_text() {
    std::ifstream in(calls);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The whole error output is compared, so an extra line would fail too. The reasons are those
// parse_command_line gives, behind a fixed heading and prefix. The named JSON files do not exist,
// so the refusal has to come before an attempt to open them.
TEST_F(Program, HandoffArgumentErrorsExitWithOne) {
  auto r = run({"--morva-elevated-handoff"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Morva Clone could not restore elevated setup:\n"
            "invalid elevation setup handoff: handoff argument has no path\n");
  r = run({"--morva-elevated-handoff", "a.json", "--morva-elevated-handoff", "b.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Morva Clone could not restore elevated setup:\n"
            "invalid elevation setup handoff: multiple handoff arguments\n");
}

TEST_F(Program, WithoutADisplayTheWindowCannotStart) {
  // "--image-open-helper" in second place is an ordinary argument: the window is tried.
  auto r = run({"x", "--image-open-helper", "default", (dir / "file.txt").string()});
  EXPECT_EQ(r.exit_code, 1);
  // Just the heading is pinned; the reason that follows it is left open and shown when the check
  // fails.
  EXPECT_TRUE(r.err.starts_with("Morva Clone GUI could not start:\n")) << r.err;
}

// The file passed here exists and is regular, so the failures can be put down to the number of
// arguments or the mode word.
TEST_F(Program, HelperArgumentErrors) {
  const std::string file = (dir / "file.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--image-open-helper", "default"}, "invalid application helper arguments\n"},
      {{"--image-open-helper", "default", file, file}, "invalid application helper arguments\n"},
      {{"--image-open-helper", "Default", file}, "invalid application mode\n"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Program, ChooseRefusesWhatIsNotARegularFileBeforeAskingAnyone) {
  // The stub logs before it exits, so the empty log checked at the end proves that the chooser was
  // not started for these paths.
  stub("zenity", "echo zenity >> '" + calls.string() + "'; exit 1");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "file.txt", dir / "link.txt");
  // The helper prints the text of the shared regular-file check.
  for (const fs::path& path : {dir / "folder", dir / "link.txt", fs::path("/dev/null"), dir / "missing.txt"}) {
    // The expected text comes from running the same check in this process, so each path is
    // compared with its own message without repeating the wording here. The link points at a good
    // file and must still be refused.
    auto check = platform::input_file_open_regular(path);
    ASSERT_FALSE(check) << path;
    auto r = run({"--image-open-helper", "choose", path.string()});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.err, check.error().message() + "\n") << path;
  }
  EXPECT_EQ(platform::input_file_open_regular(dir / "link.txt").error().message(),
            "input must be an existing regular file, not a link or device");
  EXPECT_EQ(calls_text(), "");
}

TEST_F(Program, ClosingTheChooserExitsWithTwo) {
  // Exit status 1 from zenity stands for a closed dialog. The helper turns it into its own status
  // 2, which keeps a cancel apart from the errors that exit with 1.
  stub("zenity", "echo \"zenity $*\" >> '" + calls.string() + "'; exit 1");
  // The second argument tells the two queries apart: "filetype" gets the MIME type, and the other
  // query gets a blank line, meaning that no default application is set.
  stub("xdg-mime", "if [ \"$2\" = filetype ]; then echo text/plain; else echo; fi");
  stub("xdg-open", "echo xdg-open >> '" + calls.string() + "'; exit 0");
  for (const char* mode : {"choose", "default"}) {  // default: no association, so the chooser
    auto r = run({"--image-open-helper", mode, (dir / "file.txt").string()});
    EXPECT_EQ(r.exit_code, 2) << mode;
    EXPECT_EQ(r.err, "image operation cancelled\n") << mode;
  }
  // The log holds the calls of both runs, since it is not cleared between them. "Test Viewer" can
  // get there through zenity's arguments, which shows that the desktop entry was found and offered
  // by name.
  const std::string log = calls_text();
  EXPECT_EQ(log.find("xdg-open"), std::string::npos) << log;
  EXPECT_NE(log.find("Test Viewer"), std::string::npos) << log;
}

TEST_F(Program, DefaultOpensWithTheAssociatedApplication) {
  stub("xdg-mime", "if [ \"$2\" = filetype ]; then echo text/plain; else echo test-viewer.desktop; fi");
  stub("xdg-open", "echo \"xdg-open $*\" >> '" + calls.string() + "'; exit 0");
  auto abs = run({"--image-open-helper", "default", (dir / "file.txt").string()});
  EXPECT_EQ(abs.exit_code, 0) << abs.err;
  EXPECT_NE(calls_text().find("xdg-open " + (dir / "file.txt").string()), std::string::npos) << calls_text();

  // Replaces the working opener with a failing one. Its status 4 appears in the message, while the
  // helper itself exits with 1.
  stub("xdg-open", "exit 4");
  auto failed = run({"--image-open-helper", "default", (dir / "file.txt").string()});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "system file association failed: 4\n");
}

TEST_F(Program, ChooserStartsTheChosenApplicationWithTheFile) {
  stub("xdg-mime", "if [ \"$2\" = filetype ]; then echo text/plain; else echo; fi");
  // Printing the entry's id and ending with status 0 plays the part of a user who picks that row.
  stub("zenity", "echo test-viewer.desktop");
  auto r = run({"--image-open-helper", "choose", (dir / "file.txt").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The helper may exit before the viewer has written its line, so the log is polled: 200 rounds
  // of 10 ms, about two seconds at most.
  for (int i = 0; i < 200 && calls_text().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls_text(), "viewer --open " + (dir / "file.txt").string() + "\n");
}

TEST(DesktopExec, FieldCodesAndQuoting) {
  using platform::desktop_exec_arguments;
  using V = std::vector<std::string>;
  // The path replaces the field code as one argument; its space does not split it.
  EXPECT_EQ(desktop_exec_arguments("gedit %U", "/a b.txt"), (V{"gedit", "/a b.txt"}));
  // %c and %i expand to nothing here. "--name=%c" keeps its fixed part, while a lone %i disappears
  // without leaving an empty argument.
  EXPECT_EQ(desktop_exec_arguments("viewer --name=%c %i %f", "/x"), (V{"viewer", "--name=", "/x"}));
  // With no file code in the command, the path is added at the end. The quotes hold the program
  // path together across its space.
  EXPECT_EQ(desktop_exec_arguments("\"/opt/my app/run\" --x", "/x"), (V{"/opt/my app/run", "--x", "/x"}));
  // An escaped quote inside quotes becomes a plain quote. "%%" gives one percent sign and does not
  // count as a place for the file, so the path is still appended.
  EXPECT_EQ(desktop_exec_arguments("say \"a \\\"b\\\"\" 100%%", "/x"), (V{"say", "a \"b\"", "100%", "/x"}));
}

}  // namespace
}  // namespace morva::app

namespace morva::platform {
namespace {

TEST(DesktopEntries, ParseAndMimeCache) {
  // The action group comes first and has its own Exec, so a parser that ignored group names would
  // return "wrong".
  auto app = desktop_entry_parse("[Desktop Action x]\nExec=wrong\n[Desktop Entry]\nName=Viewer\nExec=view %f\n", "v.desktop");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "Viewer");
  EXPECT_EQ(app->exec, "view %f");
  EXPECT_FALSE(desktop_entry_parse("[Desktop Entry]\nName=Hidden\nExec=x\nNoDisplay=true\n", "h.desktop"));
  EXPECT_FALSE(desktop_entry_parse("[Desktop Entry]\nName=NoExec\n", "n.desktop"));
  // Without a Name the entry's id serves as the name, whereas a missing Exec rejects the entry.
  EXPECT_EQ(desktop_entry_parse("[Desktop Entry]\nExec=x\n", "id.desktop")->name, "id.desktop");
  // The list drops the id that contains a path and the empty one between two semicolons, and
  // strips the carriage return after c.desktop. The text/plainx line checks that the type is
  // compared whole, not as a prefix.
  EXPECT_EQ(mimeinfo_cache_ids("[MIME Cache]\ntext/plain=a.desktop;../b.desktop;;c.desktop\r\ntext/plainx=d.desktop\n",
                               "text/plain"),
            (std::vector<std::string>{"a.desktop", "c.desktop"}));
}

}  // namespace
}  // namespace morva::platform

namespace morva::platform {
namespace {

// Folder and name are joined with one slash and the relative "./" is kept. The extension "zstd"
// becomes the pattern "*.zstd", but "*" stays as it is, since "*.*" would leave out files without
// an extension.
TEST(FileDialog, SaveArgumentsNameTheFolderTheProposedNameAndTheFilters) {
  FileDialogOptions o;
  o.title = "Morva Clone";
  o.folder = "./images";
  o.proposed_name = "2026-12-26 image";
  o.filters = {{"Disk image", {"zstd"}}, {"All files", {"*"}}};
  EXPECT_EQ(file_dialog_save_arguments(o),
            (std::vector<std::string>{"zenity", "--file-selection", "--save", "--title=Morva Clone",
                                      "--filename=./images/2026-12-26 image", "--file-filter=Disk image | *.zstd",
                                      "--file-filter=All files | *"}));
}

}  // namespace
}  // namespace morva::platform

namespace morva::platform {
namespace {

// A blocked signal mask is inherited through fork and exec, so without a reset the child would
// leave SIGTERM pending instead of ending on it.
TEST(ShellProcess, ChildrenStartWithoutTheCallersBlockedSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto out = process_run_capture({"sh", "-c", "grep SigBlk /proc/self/status"});
  // Restored before the checks, because a failing ASSERT returns at once and would leave SIGTERM
  // blocked for later tests in this thread.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  // The mask is printed in hexadecimal, one bit per signal. An inherited SIGTERM, number 15, would
  // set bit 14 and show as 4000 at the end.
  EXPECT_EQ(out->out, "SigBlk:\t0000000000000000\n");
}

TEST(ShellProcess, OutputAndStatus) {
  // A program that ran and ended with a non-zero status is still a result; the error case is kept
  // for one that could not be started, as in the last check.
  auto out = process_run_capture({"sh", "-c", "printf abc; exit 3"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "abc");
  EXPECT_EQ(out->exit_code, 3);
  // The second argument caps the captured bytes: of ten digits the first four are kept, and the
  // call still succeeds.
  auto capped = process_run_capture({"sh", "-c", "printf 0123456789"}, 4);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->out, "0123");
  EXPECT_FALSE(process_run_capture({"/nonexistent/program"}));
}

}  // namespace
}  // namespace morva::platform
