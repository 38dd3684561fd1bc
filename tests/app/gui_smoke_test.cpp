// labels: gui
// The real program under Xvfb: it opens its window, draws the operation step
// in English and in Spanish (saved as PNG screenshots under the build folder
// for a person to look at), the card and cancel-button fills have their
// colours, and SIGTERM ends it with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& cwd, int extra_fd = -1) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> strings;
  for (auto& [k, v] : merged) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 3000; ++i) {  // up to 30 s
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

struct Image {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

std::optional<Image> read_ppm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  std::size_t pos = 0;
  auto token = [&]() -> std::string {
    for (;;) {
      while (pos < data.size() && isspace(static_cast<unsigned char>(data[pos]))) ++pos;
      if (pos < data.size() && data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    std::size_t start = pos;
    while (pos < data.size() && !isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    return data.substr(start, pos - start);
  };
  if (token() != "P6") return std::nullopt;
  Image img;
  img.width = std::stoi(token());
  img.height = std::stoi(token());
  if (token() != "255") return std::nullopt;
  ++pos;
  const std::size_t need = static_cast<std::size_t>(img.width) * img.height * 3;
  if (data.size() < pos + need) return std::nullopt;
  img.rgb = data.substr(pos, need);
  return img;
}

struct Box {
  int count = 0, min_x = 1 << 30, min_y = 1 << 30, max_x = -1, max_y = -1;
};
Box find_colour(const Image& img, std::array<int, 3> c) {
  Box b;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.at(x, y) == c) {
        ++b.count;
        b.min_x = std::min(b.min_x, x);
        b.min_y = std::min(b.min_y, y);
        b.max_x = std::max(b.max_x, x);
        b.max_y = std::max(b.max_y, y);
      }
  return b;
}

class GuiSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "import", "xdotool"})
      if (!morva::test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, {},
                  dir_.path(), fds[1]);
    close(fds[1]);
    ASSERT_GT(xvfb_, 0);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report its display";
    display_ = ":" + number;
    fs::create_directories(shots_);
  }

  void TearDown() override {
    if (gui_ > 0) {
      kill(gui_, SIGKILL);
      waitpid(gui_, nullptr, 0);
    }
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }

  std::map<std::string, std::string> x_env() const { return {{"DISPLAY", display_}}; }

  std::string x(const std::vector<std::string>& argv) {
    auto r = morva::test::run_child(argv, "", x_env());
    return r.exit_code == 0 ? r.out : std::string();
  }

  void start_gui(const std::string& lang) {
    gui_ = spawn({std::string(MORVA_BINARY_DIR) + "/morva-clone-gui"},
                 {{"DISPLAY", display_}, {"LANG", lang}, {"LC_ALL", ""}, {"LC_MESSAGES", ""},
                  {"ASAN_OPTIONS", "detect_leaks=0"}, {"XDG_STATE_HOME", (dir_ / "state").string()}},
                 dir_.path());
    ASSERT_GT(gui_, 0);
    for (int i = 0; i < 300 && window_.empty(); ++i) {
      std::string out = x({"xdotool", "search", "--name", "^Morva Clone$"});
      if (!out.empty()) window_ = out.substr(0, out.find('\n'));
      else std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(window_.empty()) << "the window did not appear";
    x({"xdotool", "mousemove", "1000", "740"});  // away from the cards
  }

  // Shoots the window until `ready` accepts the picture (the first frames may
  // still be on their way).
  template <typename Pred>
  std::optional<Image> shoot(const std::string& name, Pred ready) {
    const fs::path ppm = dir_ / (name + ".ppm");
    for (int i = 0; i < 100; ++i) {
      x({"import", "-window", "root", "-crop", "780x620+0+0", "+repage", "-depth", "8", ppm.string()});
      auto img = read_ppm(ppm);
      if (img && img->width == 780 && img->height == 620 && ready(*img)) {
        x({"import", "-window", "root", "-crop", "780x620+0+0", "+repage", (shots_ / (name + ".png")).string()});
        return img;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  int stop_gui() {
    kill(gui_, SIGTERM);
    const int code = wait_exit(gui_);
    gui_ = -1;
    return code;
  }

  morva::test::TempDir dir_;
  fs::path shots_ = fs::path(MORVA_BINARY_DIR) / "screenshots";
  pid_t xvfb_ = -1, gui_ = -1;
  std::string display_;
  std::string window_;
};

constexpr std::array<int, 3> kSelectedCard{35, 66, 99};
constexpr std::array<int, 3> kCard{28, 35, 47};
constexpr std::array<int, 3> kCancelFill{156, 79, 18};

TEST_F(GuiSmoke, OperationStepInEnglishThenLanguageMenuThenSigterm) {
  start_gui("en_US.UTF-8");
  if (HasFatalFailure()) return;
  auto img = shoot("gui_operation_english", [](const Image& i) {
    return i.at(200, 252) == kSelectedCard && i.at(580, 252) == kCard;
  });
  ASSERT_TRUE(img) << "the operation step was not drawn as expected";
  EXPECT_EQ(x({"xdotool", "getwindowname", window_}), "Morva Clone\n");
  const std::string geometry = x({"xdotool", "getwindowgeometry", window_});
  EXPECT_NE(geometry.find("780x620"), std::string::npos) << geometry;

  // The language button sits at the header's right end.
  x({"xdotool", "mousemove", "--window", window_, "696", "30", "click", "1"});
  auto menu = shoot("gui_language_menu_english", [](const Image& i) { return find_colour(i, kCancelFill).count > 200; });
  ASSERT_TRUE(menu) << "the language menu's cancel button did not appear";
  const Box cancel = find_colour(*menu, kCancelFill);
  EXPECT_LT(cancel.max_x - cancel.min_x, 200);

  // Cancel closes the menu.
  x({"xdotool", "mousemove", "--window", window_, std::to_string((cancel.min_x + cancel.max_x) / 2),
     std::to_string((cancel.min_y + cancel.max_y) / 2), "click", "1"});
  EXPECT_TRUE(shoot("gui_after_cancel", [](const Image& i) { return find_colour(i, kCancelFill).count == 0; }));

  EXPECT_EQ(stop_gui(), 0);
  // The toolkit's window memory went to the state folder, not the working folder.
  EXPECT_TRUE(fs::exists(dir_ / "state/morva-clone/imgui.ini"));
  EXPECT_FALSE(fs::exists(dir_ / "imgui.ini"));
}

TEST_F(GuiSmoke, OperationStepInSpanish) {
  start_gui("es_ES.UTF-8");
  if (HasFatalFailure()) return;
  auto img = shoot("gui_operation_spanish", [](const Image& i) {
    return i.at(200, 252) == kSelectedCard && i.at(580, 252) == kCard;
  });
  ASSERT_TRUE(img);
  EXPECT_EQ(stop_gui(), 0);
}

}  // namespace
