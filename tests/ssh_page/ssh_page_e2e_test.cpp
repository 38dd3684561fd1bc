// labels: e2e root gui
// environment: ASAN_OPTIONS=detect_leaks=0
// The SSH page end to end: the real window on Xvfb driven by clicks and typed
// characters, the real embedded helper uploaded over a real sshd on loopback
// to a test login, and two loop devices presented to the helper as the remote
// machine's disks (A on SATA with a GPT, C on USB). The window's executable
// folder is private to the test, so its known-hosts file is the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_ui.hpp"
#include "core/sha256.hpp"
#include "support/driven_window.hpp"
#include "support/headless_ui.hpp"
#include "window/event_log.hpp"
#include "ssh/helper_materialize.hpp"
#include "ssh/known_hosts.hpp"
#include "support/event_log_texts.hpp"
#include "support/fixtures.hpp"
#include "support/gl_leak_options.hpp"
#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::DrivenWindow;

std::vector<std::string> messages(const App& app) { return morva::test::event_log_messages(app.window.event_log); }
std::vector<std::string> categories(const App& app) { return morva::test::event_log_categories(app.window.event_log); }

// The remote folders the helper upload left in /tmp for one login (other
// tests on this machine leave theirs too).
std::vector<fs::path> remote_folders(const std::string& user) {
  std::vector<fs::path> out;
  const struct passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    struct stat st {};
    if (e.path().filename().string().starts_with("morva-ssh-") && ::lstat(e.path().c_str(), &st) == 0 &&
        st.st_uid == pw->pw_uid)
      out.push_back(e.path());
  }
  return out;
}

class SshPageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVA_REQUIRE_ROOT();
    for (const char* tool : {"Xvfb", "sgdisk", "ssh-keygen", "sha256sum"})
      if (!morva::test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "OpenSSH server is not installed";
    if (!fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "sudo is not installed";

    morva::test::make_sparse_file(dir_ / "a.img", 16u << 20);
    ASSERT_TRUE(morva::test::sgdisk_run(dir_ / "a.img", {"-o", "-n", "1:2048:+8M", "-t", "1:8300"}));
    morva::test::write_file(dir_ / "c.img", morva::test::random_bytes(8u << 20, 4));
    std::string why;
    {
      auto a_loop = morva::test::LoopDevice::attach(dir_ / "a.img", {}, &why);
      ASSERT_TRUE(a_loop) << why;
      loop_a_.emplace(std::move(*a_loop));
      auto c_loop = morva::test::LoopDevice::attach(dir_ / "c.img", {}, &why);
      ASSERT_TRUE(c_loop) << why;
      loop_c_.emplace(std::move(*c_loop));
    }
    morva::test::FixtureDisk a{loop_a_->device()};
    a.model = "Disk A";
    a.serial = "SER-A";
    morva::test::FixtureDisk c{loop_c_->device()};
    c.tran = "usb";
    c.model = "Stick C";
    c.serial = "SER-C";
    c.usb = morva::test::FixtureUsb{};
    fixture_.emplace(std::vector<morva::test::FixtureDisk>{a, c});
    ASSERT_TRUE(fixture_->ok()) << fixture_->why();
    const std::string path = fixture_->env().at("PATH");
    for (fs::path p = fs::path(path.substr(0, path.find(':'))); p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    sshd_.emplace(morva::test::SshdOptions{.set_env = {{"PATH", path}}});
    ASSERT_TRUE(sshd_->up()) << sshd_->why();
    users_.emplace(*sshd_);
    users_->set_sudo_environment(path, {});
    user_ = users_->add("page", morva::test::SudoRule::Password);
    ASSERT_TRUE(user_) << users_->why();

    ASSERT_FALSE(xvfb_.start().empty()) << "Xvfb did not report its display";
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    window_.prefix = "ssh_e2e_";
    ASSERT_TRUE(window_.open(&why)) << why;
    app_ = app_create_state(services());
    wizard_select_operation(*app_, ui::OperationKind::RemoteDiskToLocalImage);
    wizard_enter_setup(*app_);
    window_.frames(*app_, 3);
  }

  void TearDown() override {
    app_.reset();
    window_store_.reset();  // before its display goes
    xvfb_.stop();
  }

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

  void fill_form(const std::string& password) {
    window_.type(*app_, "ssh-host", "127.0.0.1");
    // The port field holds "22": select it all and type over it.
    app_->ssh.form.port = std::to_string(sshd_->port());
    window_.type(*app_, "ssh-user", user_->name);
    window_.type(*app_, "ssh-password", password);
    // The saved-transfer scan of the first frames holds the slot for a moment.
    ASSERT_TRUE(window_.until(*app_, [&] { return !app_->ssh.worker && app_->ssh.saved_transfers_loaded; }));
    window_.frames(*app_, 2);
  }

  bool connect_done() { return !app_->ssh.worker && !app_->ssh.current_prompt; }

  morva::test::TempDir dir_;
  std::optional<morva::test::LoopDevice> loop_a_, loop_c_;
  std::optional<morva::test::HelperDiskFixture> fixture_;
  std::optional<morva::test::SshdServer> sshd_;
  std::optional<morva::test::SshTestUsers> users_;
  std::optional<morva::test::SshTestUser> user_;
  morva::test::XvfbDisplay xvfb_;
  std::optional<DrivenWindow> window_store_;
  DrivenWindow& window_ = window_store_.emplace();
  std::unique_ptr<App> app_;
};

TEST_F(SshPageEndToEnd, PasswordLoginTrustsTheKeyAndListsTheRemoteDisks) {
  EXPECT_TRUE(remote_folders(user_->name).empty());
  // What the program writes to its standard error while the secret is typed and used.
  const fs::path err_file = dir_ / "stderr.txt";
  const int saved_err = ::dup(2);
  const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  ::dup2(err_fd, 2);
  ::close(err_fd);
  struct ErrRestore {
    int fd;
    ~ErrRestore() {
      ::dup2(fd, 2);
      ::close(fd);
    }
  } err_restore{saved_err};
  fill_form(user_->password);
  window_.shoot(*app_, "form_en");
  ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
  ASSERT_TRUE(window_.until(*app_, [&] { return window_.find("hostkey-remember") != nullptr; }))
      << "no host-key window";
  window_.frames(*app_, 2);
  EXPECT_EQ(window_.find("hostkey-fingerprint")->text, "SHA-256: " + sshd_->host_key_fingerprint(0));
  window_.shoot(*app_, "host_key_en");
  ASSERT_TRUE(window_.click(*app_, "hostkey-remember"));
  ASSERT_TRUE(window_.until(*app_, [&] { return app_->ssh.session && connect_done(); }))
      << app_->ssh.connection_error.value_or("");
  window_.frames(*app_, 3);
  EXPECT_FALSE(app_->ssh.connection_error) << *app_->ssh.connection_error;
  EXPECT_TRUE(fs::exists(dir_ / "exe" / "work" / "known_hosts.json"));

  // The log runs from the connection through the sudo step to the listing.
  const auto log = messages(*app_);
  auto at = [&](std::string_view m) { return std::find(log.begin(), log.end(), m) - log.begin(); };
  const auto connecting = at("Starting SSH connection.");
  const auto sudo = at("Read-only privileged access was accepted.");
  const auto listed = at("Remote disk discovery completed: 2 disks found.");
  EXPECT_LT(connecting, sudo);
  EXPECT_LT(sudo, listed);
  EXPECT_LT(listed, static_cast<long>(log.size()));

  // The remote folder holds the helper this program was built with.
  const auto folders = remote_folders(user_->name);
  ASSERT_EQ(folders.size(), 1u);
  const std::optional<fs::path> folder = folders.front();
  const auto built = ssh::embedded_helper_bytes();
  EXPECT_EQ(sha256_hex_of_text(morva::test::read_file(*folder / "helper")),
            sha256_hex_of_text(std::string_view(reinterpret_cast<const char*>(built.data()), built.size())));

  // Both disks are offered; with "Show all disks" off only C, selected by itself.
  ASSERT_EQ(app_->ssh.remote_disks.size(), 2u);
  ASSERT_TRUE(window_.click(*app_, "remote-usb-source"));
  window_.frames(*app_, 2);
  std::size_t offered = 0;
  for (const auto& item : window_.record.items)
    if (item.id.starts_with("remote-usb-source-")) {
      ++offered;
      EXPECT_TRUE(item.text.starts_with("/dev/loop")) << item.text;
      EXPECT_NE(item.text.find(" \u00b7 "), std::string::npos) << item.text;
    }
  EXPECT_EQ(offered, 2u);
  window_.shoot(*app_, "remote_list_en");
  // Choosing C closes the list; then "Show all disks" off leaves C as the only candidate.
  std::string c_entry;
  for (std::size_t i = 0; i < app_->ssh.remote_disks.size(); ++i)
    if (app_->ssh.remote_disks[i].path == loop_c_->device()) c_entry = "remote-usb-source-" + std::to_string(i);
  ASSERT_TRUE(window_.click(*app_, c_entry));
  window_.frames(*app_, 2);
  app_->ssh.remote_selection.reset();
  window_.frames(*app_, 2);
  ASSERT_TRUE(window_.click(*app_, "remote-show-all"));
  window_.frames(*app_, 2);
  EXPECT_FALSE(app_->ssh.show_all);
  ASSERT_TRUE(app_->ssh.remote_selection);
  EXPECT_EQ(app_->ssh.remote_disks[*app_->ssh.remote_selection].path, loop_c_->device());
  const std::string label = window_.find("remote-usb-source")->text;
  EXPECT_TRUE(label.starts_with(loop_c_->device() + " \u00b7 Stick C \u00b7 ")) << label;
  window_.shoot(*app_, "connected_en");
  app_->window.language = ui::Language::Spanish;
  window_.shoot(*app_, "connected_es");
  app_->window.language = ui::Language::English;

  // No typed secret reached the log or a recording.
  for (const auto& m : messages(*app_)) EXPECT_EQ(m.find(user_->password), std::string::npos);
  for (const auto& item : window_.record.items) EXPECT_EQ(item.text.find(user_->password), std::string::npos);

  EXPECT_EQ(morva::test::read_file(err_file).find(user_->password), std::string::npos);

  // Disconnect: its notice and entry, and the remote folder goes.
  ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
  window_.frames(*app_, 2);
  EXPECT_EQ(app_->ssh.notice, "Disconnected. Remote disks and speed results were cleared.");
  const auto after = messages(*app_);
  EXPECT_EQ(std::count(after.begin(), after.end(), "The SSH session was closed and remote selections were cleared."),
            1);
  EXPECT_FALSE(fs::exists(*folder));
}

TEST_F(SshPageEndToEnd, AWrongPasswordShowsTheTransportsText) {
  const auto folders_before = remote_folders(user_->name);
  app_->ssh.form.ignore_host_key = true;
  fill_form("not-the-password");
  ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
  ASSERT_TRUE(window_.until(
      *app_, [&] { return connect_done() && app_->ssh.connection_error; }, 60s))
      << app_->ssh.stage_text.value_or("") << " / " << (app_->ssh.current_prompt ? "prompt" : "no prompt") << " / "
      << (app_->ssh.worker ? "worker" : "no worker") << " / " << messages(*app_).size() << " "
      << (messages(*app_).empty() ? "" : messages(*app_).back());
  window_.frames(*app_, 2);
  ASSERT_TRUE(window_.find("ssh-failure"));
  EXPECT_EQ(window_.find("ssh-failure")->text, "Connection failed: SSH password authentication failed");
  const auto cats = categories(*app_);
  EXPECT_NE(std::find(cats.begin(), cats.end(), "Connection"), cats.end());
  EXPECT_EQ(remote_folders(user_->name), folders_before);
  window_.shoot(*app_, "wrong_password_en");
  app_->window.language = ui::Language::Spanish;
  window_.frames(*app_, 2);
  EXPECT_EQ(window_.find("ssh-failure")->text, "Falló la conexión: SSH password authentication failed");
  window_.shoot(*app_, "wrong_password_es");
}

// A key login (with a passphrase) whose sudo asks for the account password:
// the sudo window, then a wrong password, a cancel and the right one.
TEST_F(SshPageEndToEnd, TheSudoWindowOfAKeyLogin) {
  auto key_user = users_->add("key", morva::test::SudoRule::Password, true, "phrase");
  ASSERT_TRUE(key_user) << users_->why();
  app_->ssh.form.ignore_host_key = true;
  window_.type(*app_, "ssh-host", "127.0.0.1");
  app_->ssh.form.port = std::to_string(sshd_->port());
  window_.type(*app_, "ssh-user", key_user->name);
  ASSERT_TRUE(window_.click(*app_, "ssh-auth-key"));
  window_.frames(*app_, 2);
  window_.type(*app_, "ssh-key-path", key_user->key.string());
  window_.type(*app_, "ssh-passphrase", "phrase");
  ASSERT_TRUE(window_.until(*app_, [&] { return !app_->ssh.worker && app_->ssh.saved_transfers_loaded; }));

  struct Round {
    std::string typed;  // empty: Cancel
    std::string failure;
  } rounds[] = {
      {"wrong-sudo-password", "Disk discovery failed: remote sudo authentication failed"},
      {"", "Disk discovery failed: remote sudo authentication was cancelled"},
      {key_user->password, ""},
  };
  for (const Round& round : rounds) {
    page_parts::event_log_clear(app_->window.event_log);
    ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
    ASSERT_TRUE(window_.until(*app_, [&] { return window_.find("sudo-continue") != nullptr; })) << "no sudo window";
    window_.frames(*app_, 2);
    EXPECT_TRUE(window_.record.has_text(key_user->name + "@127.0.0.1"));
    EXPECT_FALSE(window_.find("hostkey-remember"));
    if (round.typed.empty()) {
      ASSERT_TRUE(window_.click(*app_, "sudo-cancel"));
    } else {
      window_.type(*app_, "sudo-password", round.typed);
      if (round.failure.empty()) window_.shoot(*app_, "sudo_window_en");
      ASSERT_TRUE(window_.click(*app_, "sudo-continue"));
    }
    ASSERT_TRUE(window_.until(*app_, [&] { return connect_done() && window_.find("sudo-continue") == nullptr; }));
    window_.frames(*app_, 3);
    EXPECT_TRUE(app_->ssh.sudo_password.empty());
    if (!round.failure.empty()) {
      ASSERT_TRUE(window_.find("ssh-failure"));
      EXPECT_EQ(window_.find("ssh-failure")->text, round.failure);
      const auto cats = categories(*app_);
      EXPECT_NE(std::find(cats.begin(), cats.end(), "Inventory"), cats.end());
      if (!round.typed.empty()) {
        EXPECT_NE(std::find(cats.begin(), cats.end(), "Privilege denied"), cats.end());
        EXPECT_EQ(app_->ssh.stage_text, "Read-only access denied");
        window_.shoot(*app_, "sudo_denied_en");
      }
      // Disconnect before the next round.
      ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
      window_.frames(*app_, 2);
      ASSERT_FALSE(app_->ssh.session);
    } else {
      EXPECT_FALSE(app_->ssh.connection_error) << *app_->ssh.connection_error;
      EXPECT_EQ(app_->ssh.remote_disks.size(), 2u);
    }
    for (const auto& m : messages(*app_)) {
      EXPECT_EQ(m.find(key_user->password), std::string::npos);
      EXPECT_EQ(m.find("wrong-sudo-password"), std::string::npos);
      EXPECT_EQ(m.find("phrase"), std::string::npos);
    }
  }
}

// A stored key that differs: the window offers only Close and nothing is
// stored.
TEST_F(SshPageEndToEnd, ASwitchedHostKeyIsBlocked) {
  const fs::path store = dir_ / "exe" / "work" / "known_hosts.json";
  ASSERT_TRUE(ssh::known_hosts_remember(store, "127.0.0.1", static_cast<uint16_t>(sshd_->port()), "ssh-ed25519",
                                        "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  const std::string before = morva::test::read_file(store);
  fill_form(user_->password);
  ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
  ASSERT_TRUE(window_.until(*app_, [&] { return window_.find("hostkey-close") != nullptr; }));
  window_.frames(*app_, 2);
  EXPECT_FALSE(window_.find("hostkey-trust-once"));
  EXPECT_FALSE(window_.find("hostkey-remember"));
  EXPECT_TRUE(window_.record.has_text("The saved host key changed. This connection is blocked."));
  // The window lies inside the main window, its title bar too.
  ASSERT_TRUE(window_.find("ssh-host-key-window"));
  EXPECT_GE(window_.find("ssh-host-key-window")->min.y, 0.0f);
  window_.shoot(*app_, "host_key_changed_en");
  app_->window.language = ui::Language::Spanish;
  window_.shoot(*app_, "host_key_changed_es");
  app_->window.language = ui::Language::English;
  window_.frames(*app_, 3);
  ASSERT_TRUE(window_.click(*app_, "hostkey-close"));
  ASSERT_TRUE(window_.until(
      *app_, [&] { return connect_done(); }, 30s));
  EXPECT_FALSE(app_->ssh.session);
  // The form says the key changed and where the stored one is, not the
  // transport's "Unknown server public key".
  ASSERT_TRUE(app_->ssh.connection_error);
  EXPECT_TRUE(app_->ssh.connection_error->starts_with("The host key of 127.0.0.1:")) << *app_->ssh.connection_error;
  EXPECT_NE(app_->ssh.connection_error->find(store.string()), std::string::npos) << *app_->ssh.connection_error;
  window_.frames(*app_, 2);
  window_.shoot(*app_, "host_key_changed_closed_en");
  EXPECT_EQ(morva::test::read_file(store), before);
}

// Cancel connection with the new-key window open stores nothing.
TEST_F(SshPageEndToEnd, CancelConnectionWithTheKeyWindowOpenStoresNothing) {
  fill_form(user_->password);
  ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
  ASSERT_TRUE(window_.until(*app_, [&] { return window_.find("hostkey-remember") != nullptr; }));
  ASSERT_TRUE(window_.click(*app_, "ssh-connect"));  // Cancel connection
  ASSERT_TRUE(window_.until(
      *app_, [&] { return connect_done(); }, 20s));
  window_.frames(*app_, 3);
  EXPECT_FALSE(window_.find("hostkey-remember"));
  EXPECT_FALSE(app_->ssh.session);
  EXPECT_FALSE(fs::exists(dir_ / "exe" / "work" / "known_hosts.json"));
}

// A five-second speed test over the session ends "Done" above zero and draws
// its graph.
TEST_F(SshPageEndToEnd, AFiveSecondSpeedTestIsDrawn) {
  app_->ssh.form.ignore_host_key = true;
  fill_form(user_->password);
  ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
  ASSERT_TRUE(window_.until(*app_, [&] { return app_->ssh.session && connect_done(); }));
  window_.frames(*app_, 2);
  ASSERT_TRUE(window_.find("speed-test-start") && window_.find("speed-test-start")->enabled);
  ASSERT_TRUE(window_.click(*app_, "speed-test-start"));
  ASSERT_TRUE(window_.until(
      *app_, [&] { return app_->ssh.speed.state != ssh_page::SpeedState::Running; }, 40s));
  EXPECT_EQ(app_->ssh.speed.state, ssh_page::SpeedState::Completed) << app_->ssh.speed.error.value_or("");
  ASSERT_TRUE(app_->ssh.speed.result);
  EXPECT_GT(*app_->ssh.speed.result, 0.0);
  window_.frames(*app_, 2);
  const ui::DrawnItem graph = *window_.find("speed-graph");
  EXPECT_GT(graph.scroll_y, 1.0f);
  const auto image = window_.pixels(*app_);
  std::size_t green = 0;
  for (int y = static_cast<int>(graph.min.y); y < static_cast<int>(graph.max.y); ++y)
    for (int x = static_cast<int>(graph.min.x); x < static_cast<int>(graph.max.x); ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * window_.width() + x) * 3;
      if (image[i] == 65 && image[i + 1] == 220 && image[i + 2] == 155) ++green;
    }
  EXPECT_GT(green, 0u);
  window_.shoot(*app_, "speed_done_en");
  app_->window.language = ui::Language::Spanish;
  window_.shoot(*app_, "speed_done_es");
}

// The key window answered only after the attempt's own 5 seconds: the retried
// attempt asks about the same key and the page repeats the answer without a
// second window.
TEST_F(SshPageEndToEnd, ALateTrustOnceStillConnectsWithOneWindow) {
  fill_form(user_->password);
  ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
  ASSERT_TRUE(window_.until(*app_, [&] { return window_.find("hostkey-trust-once") != nullptr; }));
  const auto shown = std::chrono::steady_clock::now();
  window_.until(
      *app_, [&] { return std::chrono::steady_clock::now() - shown > 6s; }, 10s);
  window_.frames(*app_, 2);
  ASSERT_TRUE(window_.click(*app_, "hostkey-trust-once"));
  int windows_seen = 0;
  bool was_open = false;
  ASSERT_TRUE(window_.until(*app_, [&] {
    const bool open = window_.find("ssh-host-key-window") != nullptr;
    if (open && !was_open) ++windows_seen;
    was_open = open;
    return app_->ssh.session && connect_done();
  }));
  EXPECT_EQ(windows_seen, 0);  // the one window was answered above; none came again
  EXPECT_FALSE(app_->ssh.connection_error) << *app_->ssh.connection_error;
  EXPECT_FALSE(fs::exists(dir_ / "exe" / "work" / "known_hosts.json"));
}

// A "Linux helper" file of another architecture, and one that is no ELF at
// all, are refused before anything is uploaded.
TEST_F(SshPageEndToEnd, AHelperFileOfTheWrongKindIsRefused) {
  app_->ssh.form.ignore_host_key = true;
  std::string aarch64(64, '\0');
  const unsigned char head[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  std::copy(std::begin(head), std::end(head), aarch64.begin());
  aarch64[16] = 2;    // ET_EXEC
  aarch64[18] = 183;  // EM_AARCH64
  morva::test::write_file(dir_ / "helper-arm", aarch64);
  morva::test::write_file(dir_ / "helper-text", "#!/bin/sh\necho not a helper\n");
  fill_form(user_->password);
  struct Case {
    fs::path file;
    std::string failure;
  } cases[] = {
      {dir_ / "helper-arm", "Connection failed: remote Linux architecture does not match the supplied helper binary"},
      {dir_ / "helper-text", "Connection failed: helper must be a little-endian Linux ELF executable"},
  };
  for (const Case& c : cases) {
    page_parts::event_log_clear(app_->window.event_log);
    app_->ssh.form.helper_path_text = c.file.string();
    window_.frames(*app_, 2);
    ASSERT_TRUE(window_.click(*app_, "ssh-connect"));
    ASSERT_TRUE(window_.until(*app_, [&] { return connect_done() && app_->ssh.connection_error; }));
    window_.frames(*app_, 2);
    ASSERT_TRUE(window_.find("ssh-failure"));
    EXPECT_EQ(window_.find("ssh-failure")->text, c.failure);
    const auto cats = categories(*app_);
    EXPECT_EQ(std::find(cats.begin(), cats.end(), "Helper upload"), cats.end());
    EXPECT_TRUE(remote_folders(user_->name).empty());
  }
}

}  // namespace
}  // namespace morva::app
