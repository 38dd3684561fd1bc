// labels: root e2e
// The helper started through the real sudo by logins of every kind: without a
// password, with the login password offered once, with one typed answer, a
// wrong typed answer; and the disk inventory of a non-root login that meets
// the real permission refusal on root:disk 0660 loop devices and repeats
// itself through sudo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ssh/helper_launch.hpp"
#include "ssh/session_recovery.hpp"
#include "support/fake_ssh_page.hpp"
#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::FakeSshPage;
using test::SshdServer;
using test::SshTestUser;
using test::SshTestUsers;
using test::SudoRule;
using test::TempDir;

// Exercises privileged helper starts on real accounts: login opens a session as a test user,
// sudo_start launches the helper again on that session through sudo, and the FakeSshPage records
// the prompts and events on the way. What the page was asked, together with counts of event kinds,
// shows which source the sudo password came from. The second test goes one level up and lets the
// inventory fetch find out for itself that it needs sudo. The users are created on the running
// server, so the server has to be up first.
#define REQUIRE_SUDO_SSHD()                                                              \
  MORVA_REQUIRE_ROOT();                                                                  \
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "OpenSSH server is not installed"; \
  if (!fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "sudo is not installed"

// The choice of login decides what sudo can use later. A password login puts the account's
// password into the secrets, while a key login carries only the key's passphrase, so sudo then has
// to ask the page.
Result<RemoteSource> login(const SshdServer& sshd, const SshTestUser& user, bool by_key, FakeSshPage& page,
                           const fs::path& known_hosts) {
  transfer::SshEndpointConfig endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = static_cast<uint16_t>(sshd.port());
  endpoint.username = user.name;
  endpoint.known_hosts_path = known_hosts.string();
  endpoint.cipher = SshCipherPreference::ChaCha20Poly1305;
  endpoint.ignore_host_key_verification = true;
  SshSessionSecrets secrets;
  if (by_key) {
    endpoint.auth = transfer::PrivateKeyAuth{user.key.string()};
    secrets.passphrase = SecretBuffer(user.key_passphrase);
  } else {
    secrets.password = SecretBuffer(user.password);
  }
  auto params = ssh_connect_params_build(endpoint, secrets, page.prompts(), nullptr);
  SshConnectOptions options;
  options.events = page.events();
  return ssh_connect(params, test::helper_binary_path(), connect_time_transfer_options(), options);
}

// The kinds counted below are 6 inventory completed, 7 privilege required, 8 sudo authentication,
// 9 sudo authenticated and 10 privilege denied.
size_t count(const std::vector<uint8_t>& kinds, uint8_t kind) { return std::count(kinds.begin(), kinds.end(), kind); }

// Reuses the session that login opened, so passwords kept with that session are available to this
// start.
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
  // This account has both a password and a key with a passphrase, so the same sudo rule can be met
  // by either kind of login. Each block below opens its own session with its own page, so nothing
  // remembered or recorded carries over.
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
    // Success is reported even though no password was involved.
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
    // The page was given no answers, and an empty list of questions proves that the password came
    // from the login.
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
    // Closing the helper leaves the session open. The login password is used up by now, so a start
    // without a prompt has to rest on the remembered one.
    auto again = sudo_start(*c);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(page.asked().empty());
    remote_source_close(*again);
    { auto d_ = ssh_session_disconnect(c->session); ASSERT_TRUE(d_) << d_.error().message(); }
  }
  {  // Key login: one prompt.
    // The page holds a single answer, and exactly one question may be asked for it.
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
    // The second answer would be right, and it must stay unused. If the client asked again, the
    // start would succeed and two questions would be recorded.
    FakeSshPage page({answer::Secret{"not the password"}, answer::Secret{pw_sudo->password}});
    auto c = login(sshd, *pw_sudo, true, page, dir / "kh.json");
    ASSERT_TRUE(c) << c.error().message();
    auto s = sudo_start(*c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "remote sudo authentication failed");
    EXPECT_EQ(s.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(page.asked().size(), 1u);
    EXPECT_EQ(count(page.event_kinds(), 10), 1u);
    // A rejected password must not be kept, or later starts on this session would offer it again.
    EXPECT_FALSE(c->session.current()->remembered_sudo_password());
    { auto d_ = ssh_session_disconnect(c->session); ASSERT_TRUE(d_) << d_.error().message(); }
  }
}

TEST(SshSudo, ANonRootLoginListsTheDisksThroughSudo) {
  REQUIRE_SUDO_SSHD();
  TempDir dir;
  test::write_file(dir / "disk.img", test::random_bytes(8 << 20, 3));
  std::string why;
  auto loop = test::LoopDevice::attach(dir / "disk.img", {}, &why);
  ASSERT_TRUE(loop) << why;
  struct stat st;
  ASSERT_EQ(::stat(loop->device().c_str(), &st), 0);
  // Without this the login could open the disk directly, and the test would pass through the
  // unprivileged path without ever meeting a refusal.
  ASSERT_EQ(st.st_mode & 0007, 0u);  // root:disk, nothing for others
  test::HelperDiskFixture fixture({test::FixtureDisk{loop->device()}});
  ASSERT_TRUE(fixture.ok()) << fixture.why();
  std::string path = fixture.env().at("PATH");
  // The fake lsblk must be reachable by the test login.
  for (fs::path p = fs::path(path.substr(0, path.find(':'))); p != p.root_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  // The same search path is given to the server's sessions here and to sudo below, because the
  // helper runs once as the login user and once through sudo, and both runs must find the
  // fixture's lsblk.
  SshdServer sshd(test::SshdOptions{.set_env = {{"PATH", path}}});
  ASSERT_TRUE(sshd.up()) << sshd.why();
  SshTestUsers users(sshd);
  users.set_sudo_environment(path, {});
  auto user = users.add("inv", SudoRule::Password);
  ASSERT_TRUE(user) << users.why();
  FakeSshPage page;
  auto c = login(sshd, *user, false, page, dir / "kh.json");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->disk_list.empty());  // the login user may not read the disk
  // The first listing is refused, so the fetch reports that privilege is required, starts the
  // helper through sudo and lists again. The counts below expect one event for each of those
  // stages, and a single completed inventory although two were tried.
  auto disks = remote_inventory_fetch(c->session);
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ(disks->at(0).path, loop->device());
  auto kinds = page.event_kinds();
  EXPECT_EQ(count(kinds, 7), 1u);
  EXPECT_EQ(count(kinds, 9), 1u);
  EXPECT_EQ(count(kinds, 6), 1u);
  // The password login supplies the sudo password, so the user sees no question.
  EXPECT_TRUE(page.asked().empty());
  { auto d_ = ssh_session_disconnect(c->session); ASSERT_TRUE(d_) << d_.error().message(); }
}

}  // namespace
}  // namespace morva::ssh
