// labels: root e2e
// The helper started through the real sudo by logins of every kind: without a
// password, with the login password offered once, with one typed answer, a
// wrong typed answer; and the disk inventory of a non-root login that meets
// the real permission refusal on root:disk 0660 loop devices and repeats
// itself through sudo; and a helper swapped after its upload, which root
// refuses to run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <filesystem>

#include "helper_client/helper_launch.hpp"
#include "helper_client/session_recovery.hpp"
#include "helper_client/ssh_connect.hpp"
#include "support/fake_ssh_page.hpp"
#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::FakeSshPage;
using test::SshdServer;
using test::SshTestUser;
using test::SshTestUsers;
using test::SudoRule;
using test::TempDir;

#define REQUIRE_SUDO_SSHD()                                                              \
  MORVA_REQUIRE_ROOT();                                                                  \
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "OpenSSH server is not installed"; \
  if (!fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "sudo is not installed"

Result<RemoteSource> login(const SshdServer& sshd, const SshTestUser& user, bool by_key, FakeSshPage& page,
                           const fs::path& known_hosts, const fs::path& helper = test::helper_binary_path()) {
  ssh::SshEndpointConfig endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = static_cast<uint16_t>(sshd.port());
  endpoint.username = user.name;
  endpoint.known_hosts_path = known_hosts.string();
  endpoint.cipher = SshCipherPreference::ChaCha20Poly1305;
  endpoint.ignore_host_key_verification = true;
  SshSessionSecrets secrets;
  if (by_key) {
    endpoint.auth = ssh::PrivateKeyAuth{user.key.string()};
    secrets.passphrase = SecretBuffer(user.key_passphrase);
  } else {
    secrets.password = SecretBuffer(user.password);
  }
  auto params = ssh_connect_params_build(endpoint, secrets, page.prompts(), nullptr);
  SshConnectOptions options;
  options.events = page.events();
  return ssh_connect(params, helper, connect_time_transfer_options(), options);
}

size_t count(const std::vector<uint8_t>& kinds, uint8_t kind) { return std::count(kinds.begin(), kinds.end(), kind); }

Result<RemoteSource> sudo_start(const RemoteSource& connected) {
  HelperRequestExecOptions o;
  o.options = connect_time_transfer_options();
  o.sudo = true;
  return helper_request_exec(connected.session, std::move(o));
}

TEST(SshSudo, EveryKindOfLogin) {
  REQUIRE_SUDO_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  SshTestUsers users(sshd);
  auto free_sudo = users.add("nopw", SudoRule::NoPassword);
  auto pw_sudo = users.add("pwsudo", SudoRule::Password, true, "phrase");
  ASSERT_TRUE(free_sudo && pw_sudo) << users.why();
  TempDir dir;

  {  // Passwordless sudo: "-n" succeeds, nothing asked or remembered.
    FakeSshPage page;
    auto c = login(sshd, *free_sudo, false, page, dir / "kh.json");
    ASSERT_TRUE(c) << c.error().message();
    auto s = sudo_start(*c);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(page.asked().empty());
    EXPECT_FALSE(c->session.current()->remembered_sudo_password());
    EXPECT_EQ(count(page.event_kinds(), 9), 1u);
    remote_source_close(*s);
    { auto d_ = ssh_session_disconnect(c->session); ASSERT_TRUE(d_) << d_.error().message(); }
  }
  {  // Password login: the login password is offered, no prompt, remembered.
    FakeSshPage page;
    auto c = login(sshd, *pw_sudo, false, page, dir / "kh.json");
    ASSERT_TRUE(c) << c.error().message();
    auto s = sudo_start(*c);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(page.asked().empty());
    auto remembered = c->session.current()->remembered_sudo_password();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->view(), pw_sudo->password);
    // The source of privileged runs: the remembered one, copied (the login
    // password was offered once and is gone).
    LastSudoPassword last;
    auto obtained = ssh_sudo_password_obtain(c->session, last);
    ASSERT_TRUE(obtained);
    EXPECT_EQ(obtained->view(), pw_sudo->password);
    EXPECT_EQ(last.source, 1);
    EXPECT_FALSE(c->session.current()->take_login_password());
    // The remembered one serves the next start.
    remote_source_close(*s);
    auto again = sudo_start(*c);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(page.asked().empty());
    remote_source_close(*again);
    { auto d_ = ssh_session_disconnect(c->session); ASSERT_TRUE(d_) << d_.error().message(); }
  }
  {  // Key login: one prompt.
    FakeSshPage page({answer::Secret{pw_sudo->password}});
    auto c = login(sshd, *pw_sudo, true, page, dir / "kh.json");
    ASSERT_TRUE(c) << c.error().message();
    auto s = sudo_start(*c);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(page.asked().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<prompt::SudoPassword>(page.asked()[0]));
    auto kinds = page.event_kinds();
    EXPECT_EQ(count(kinds, 8), 1u);
    EXPECT_EQ(count(kinds, 9), 1u);
    remote_source_close(*s);
    { auto d_ = ssh_session_disconnect(c->session); ASSERT_TRUE(d_) << d_.error().message(); }
  }
  {  // A wrong typed password is tried once.
    FakeSshPage page({answer::Secret{"not the password"}, answer::Secret{pw_sudo->password}});
    auto c = login(sshd, *pw_sudo, true, page, dir / "kh.json");
    ASSERT_TRUE(c) << c.error().message();
    auto s = sudo_start(*c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "remote sudo authentication failed");
    EXPECT_EQ(s.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(page.asked().size(), 1u);
    EXPECT_EQ(count(page.event_kinds(), 10), 1u);
    EXPECT_FALSE(c->session.current()->remembered_sudo_password());
    { auto d_ = ssh_session_disconnect(c->session); ASSERT_TRUE(d_) << d_.error().message(); }
  }
}

// A loop device (root:disk 0660) presented to the helper, a real sshd whose
// sessions see the fixture's lsblk, and one login with a sudo password.
struct SudoDiskRemote {
  TempDir dir;
  std::optional<test::LoopDevice> loop;
  std::optional<test::HelperDiskFixture> fixture;
  std::optional<SshdServer> sshd;
  std::optional<SshTestUsers> users;
  std::optional<SshTestUser> user;
  std::string why;

  explicit SudoDiskRemote(const std::string& role) {
    test::write_file(dir / "disk.img", test::random_bytes(8 << 20, 3));
    auto attached = test::LoopDevice::attach(dir / "disk.img", {}, &why);
    if (!attached) return;
    loop.emplace(std::move(*attached));
    fixture.emplace(std::vector<test::FixtureDisk>{test::FixtureDisk{loop->device()}});
    if (!fixture->ok()) {
      why = fixture->why();
      return;
    }
    std::string path = fixture->env().at("PATH");
    // The fake lsblk must be reachable by the test login.
    for (fs::path p = fs::path(path.substr(0, path.find(':'))); p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    sshd.emplace(test::SshdOptions{.set_env = {{"PATH", path}}});
    if (!sshd->up()) {
      why = sshd->why();
      return;
    }
    users.emplace(*sshd);
    users->set_sudo_environment(path, {});
    user = users->add(role, SudoRule::Password);
    if (!user) why = users->why();
  }
  bool ok() const { return user.has_value(); }
};

TEST(SshSudo, ANonRootLoginListsTheDisksThroughSudo) {
  REQUIRE_SUDO_SSHD();
  SudoDiskRemote remote("inv");
  ASSERT_TRUE(remote.ok()) << remote.why;
  struct stat st;
  ASSERT_EQ(::stat(remote.loop->device().c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0007, 0u);  // root:disk, nothing for others
  FakeSshPage page;
  auto c = login(*remote.sshd, *remote.user, false, page, remote.dir / "kh.json");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->disk_list.empty());  // the login user may not read the disk
  auto disks = remote_inventory_fetch(c->session);
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ(disks->at(0).path, remote.loop->device());
  auto kinds = page.event_kinds();
  EXPECT_EQ(count(kinds, 7), 1u);
  EXPECT_EQ(count(kinds, 9), 1u);
  EXPECT_EQ(count(kinds, 6), 1u);
  EXPECT_TRUE(page.asked().empty());
  { auto d_ = ssh_session_disconnect(c->session); ASSERT_TRUE(d_) << d_.error().message(); }
}

// "morva-ssh-" and 32 lower-case hexadecimal digits.
bool remote_helper_folder_name(const std::string& name) {
  if (name.size() != 42 || !name.starts_with("morva-ssh-")) return false;
  return name.find_first_not_of("0123456789abcdef", 10) == std::string::npos;
}

// Whether the folders the root copy makes ("/tmp/morva-ssh-root-..."), which
// exist only while a privileged helper runs, are gone. Tests beside this one
// make such folders too: this test's are those whose copy holds one of
// `ours` (the helper files it uploaded).
bool root_copy_folders_gone(const std::vector<std::string>& ours) {
  return test::wait_until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/tmp", ec)) {
      if (!e.path().filename().string().starts_with("morva-ssh-root-")) continue;
      std::ifstream in(e.path() / "helper", std::ios::binary);
      if (!in) continue;
      const std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (std::find(ours.begin(), ours.end(), copy) != ours.end()) return false;
    }
    return true;
  });
}

// A process of the login user waits for the uploaded helper to become 0700
// and renames a look-alike over it (the folder is the user's, so the rename
// is allowed). The look-alike leaves a mark when it runs as root and
// otherwise behaves as the helper. The discovery's sudo run must refuse it,
// naming the digest mismatch, and run nothing as root; the real helper still
// runs through sudo and leaves no root folder behind.
TEST(SshSudo, AHelperSwappedAfterItsUploadNeverRunsAsRoot) {
  REQUIRE_SUDO_SSHD();
  SudoDiskRemote remote("swap");
  ASSERT_TRUE(remote.ok()) << remote.why;
  const TempDir& dir = remote.dir;
  const auto& user = remote.user;
  const passwd* pw = ::getpwnam(user->name.c_str());
  ASSERT_TRUE(pw);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  // The look-alike and the real helper it hands over to, readable by the user.
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  const fs::path real = dir / "real-helper";
  fs::copy_file(test::helper_binary_path(), real);
  fs::permissions(real, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const fs::path mark = dir / "ran-as-root";
  const std::string look_alike = "#!/bin/sh\nif [ \"$(id -u)\" = 0 ]; then : > '" + mark.string() +
                                 "'; fi\nexec '" + real.string() + "' \"$@\"\n";

  std::atomic<bool> stop{false}, swapped{false};
  std::thread swapper([&] {
    while (!stop.load() && !swapped.load()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/tmp", ec)) {
        struct stat folder, helper;
        if (!remote_helper_folder_name(e.path().filename().string())) continue;
        if (::lstat(e.path().c_str(), &folder) != 0 || folder.st_uid != uid) continue;
        const fs::path target = e.path() / "helper";
        if (::lstat(target.c_str(), &helper) != 0 || (helper.st_mode & 0777) != 0700) continue;
        const fs::path staged = e.path() / ".look-alike";
        test::write_file(staged, look_alike);
        if (::chown(staged.c_str(), uid, gid) != 0 || ::chmod(staged.c_str(), 0700) != 0) continue;
        if (::rename(staged.c_str(), target.c_str()) == 0) swapped.store(true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  FakeSshPage page;
  auto c = login(*remote.sshd, *user, false, page, dir / "kh.json");
  (void)test::wait_until([&] { return swapped.load(); });
  stop.store(true);
  swapper.join();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(swapped.load());

  auto disks = remote_inventory_fetch(c->session);
  ASSERT_FALSE(disks);
  EXPECT_EQ(disks.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(disks.error().message(),
            "remote helper copy for root does not match the uploaded helper's SHA-256; nothing was run as root");
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_TRUE(root_copy_folders_gone({look_alike}));
  { auto d_ = ssh_session_disconnect(c->session); ASSERT_TRUE(d_) << d_.error().message(); }

  // Without the swap the checked copy runs as root and lists the disk; its
  // folder goes with the helper.
  // The helper is a copy with a trailer naming this test's folder, so that
  // its root copy is told apart from those of other tests.
  const fs::path tagged = dir / "tagged-helper";
  const std::string tagged_bytes = test::read_file(test::helper_binary_path()) + '\0' + dir.path().string();
  test::write_file(tagged, tagged_bytes);
  FakeSshPage again;
  auto ok = login(*remote.sshd, *user, false, again, dir / "kh.json", tagged);
  ASSERT_TRUE(ok) << ok.error().message();
  auto listed = remote_inventory_fetch(ok->session);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(root_copy_folders_gone({tagged_bytes}));
  EXPECT_FALSE(fs::exists(mark));
  { auto d_ = ssh_session_disconnect(ok->session); ASSERT_TRUE(d_) << d_.error().message(); }
}

}  // namespace
}  // namespace morva::ssh
