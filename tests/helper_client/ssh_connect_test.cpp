// labels: root e2e
// ssh_connect against a real OpenSSH server on loopback with the real helper
// and the scriptable fake one: the option bounds refused before any
// connection, the connection sequence's events and details, the cipher
// fallback, password and key logins, the architecture test, a refused
// inventory, a cancel during a throttled upload, the session's close and the
// health monitor after a reset.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/sha256.hpp"
#include "helper_client/ssh_connect.hpp"
#include "platform/random.hpp"
#include "ssh/ssh_session.hpp"
#include "support/fake_helper_script.hpp"
#include "support/helper_client.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/ssh_root_login.hpp"
#include "support/sshd_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::SshdOptions;
using test::SshdServer;
using test::SshTestUsers;
using test::SudoRule;
using test::TcpRelay;
using test::TempDir;
using C = SshCipherPreference;

const std::string& kFakeCaps = test::kFakeHelperCapsNoAes;
constexpr auto* root_params = &test::root_connect_params;

std::vector<uint8_t> event_kinds(Receiver<SshProgressEvent>& rx) {
  std::vector<uint8_t> out;
  while (auto e = rx.try_recv()) out.push_back(ssh_progress_event_kind(*e));
  return out;
}

std::vector<fs::path> private_folders_of(uid_t uid) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator("/tmp")) {
    if (!e.path().filename().string().starts_with("morva-ssh-")) continue;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == uid && S_ISDIR(st.st_mode)) out.push_back(e.path());
  }
  return out;
}

// The kernel's bytes, kept so a test knows the name drawn from them.
class RecordingRandom : public platform::RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) const override {
    MORVA_TRY(platform::system_random().fill(out));
    bytes_.assign(out.begin(), out.end());
    return {};
  }
  std::string hex() const { return hex_lower(bytes_); }

 private:
  mutable std::vector<std::uint8_t> bytes_;
};

TEST(SshConnect, BoundsAreRefusedBeforeAnyConnection) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  TempDir dir;
  struct Case {
    std::function<void(SshConnectParams&)> change;
    std::string message;
  } cases[] = {
      {[](auto& p) { p.host = ""; }, "SSH host is empty or exceeds its safe bound"},
      {[](auto& p) { p.host = std::string(256, 'h'); }, "SSH host is empty or exceeds its safe bound"},
      {[](auto& p) { p.host = "a\nb"; }, "SSH host is empty or exceeds its safe bound"},
      {[](auto& p) { p.username = ""; }, "SSH username is empty or exceeds its safe bound"},
      {[](auto& p) { p.username = std::string(257, 'u'); }, "SSH username is empty or exceeds its safe bound"},
      {[](auto& p) { p.username = std::string("r\0t", 3); }, "SSH username is empty or exceeds its safe bound"},
      {[](auto& p) { p.auth = SshAuthSecret::password(std::string(16385, 'p')); }, "SSH password exceeds the 16 KiB limit"},
      {[](auto& p) { p.auth = SshAuthSecret::private_key(std::string(4097, 'k')); },
       "SSH key path or passphrase exceeds its bound"},
      {[](auto& p) { p.auth = SshAuthSecret::private_key("/k", std::string(16385, 'x')); },
       "SSH key path or passphrase exceeds its bound"},
      {[](auto& p) { p.port = 0; }, "SSH port must be nonzero"},
  };
  for (const auto& c : cases) {
    auto p = root_params(sshd, relay.port(), dir / "kh.json");
    c.change(p);
    auto r = ssh_connect(p, test::helper_binary_path(), {});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  // The edges that pass the check.
  auto p = root_params(sshd, relay.port(), dir / "kh.json");
  p.username = std::string(256, 'u');
  p.auth = SshAuthSecret::password(std::string(16384, 'p'));
  EXPECT_TRUE(ssh_connect_params_check(p));
  EXPECT_EQ(relay.connections(), 0);
}

TEST(SshConnect, TheSequenceStartsTheRealHelperAndTheCloseRemovesItsFolder) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TempDir dir;
  auto [tx, rx] = channel<SshProgressEvent>(0);
  SshConnectOptions options;
  options.events = tx;
  auto source = ssh_connect(root_params(sshd, sshd.port(), dir / "kh.json"), test::helper_binary_path(), {}, options);
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(event_kinds(rx), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(source->details.cipher, "chacha20-poly1305@openssh.com");
  EXPECT_FALSE(source->details.cipher_note);
  EXPECT_EQ(source->details.host_key_fingerprint, sshd.host_key_fingerprint(0));
  EXPECT_EQ(source->capabilities.architecture, "x86_64");
  EXPECT_EQ(source->next_request_id, 3u);
  EXPECT_TRUE(ssh_session_is_connected(source->session));
  auto folder = source->session.initial->remote_directory();
  EXPECT_TRUE(folder.starts_with("/tmp/morva-ssh-"));
  EXPECT_EQ(folder.size(), 15u + 32u);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "helper"));
  EXPECT_EQ(test::read_file(fs::path(folder) / "helper"), test::read_file(test::helper_binary_path()));
  EXPECT_EQ(fs::status(fs::path(folder) / "helper").permissions() & fs::perms::all, fs::perms::owner_all);

  remote_source_close(*source);
  { auto d_ = ssh_session_disconnect(source->session); ASSERT_TRUE(d_) << d_.error().message(); }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(ssh_session_is_connected(source->session));
  auto snap = ssh_session_snapshot(source->session);
  EXPECT_EQ(snap.status, kSessionLost);
  // A second close does nothing and succeeds.
  EXPECT_TRUE(source->session.initial->close("again"));
  auto kinds = event_kinds(rx);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 11), 1);
  auto lock = source->session.initial->operation_lock_acquire();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "SSH session is disconnected");
}

TEST(SshConnect, AutoFallsBackToChaChaOnAServerWithoutAes) {
  REQUIRE_SSHD();
  SshdServer sshd(SshdOptions{.ciphers = "chacha20-poly1305@openssh.com"});
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  TempDir dir;
  local_processor_aes_override(true);
  auto p = root_params(sshd, relay.port(), dir / "kh.json");
  p.cipher = C::Auto;
  auto source = ssh_connect(p, test::helper_binary_path(), {});
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(relay.connections(), 3);
  EXPECT_EQ(source->details.cipher, "chacha20-poly1305@openssh.com");
  EXPECT_EQ(source->details.cipher_note, std::string(kCipherNoteFallback));
  { auto d_ = ssh_session_disconnect(source->session); ASSERT_TRUE(d_) << d_.error().message(); }

  // A fixed AES preference: one attempt and the library's no-common-cipher error.
  p.cipher = C::Aes256Gcm;
  auto fixed = ssh_connect(p, test::helper_binary_path(), {});
  ASSERT_FALSE(fixed);
  EXPECT_EQ(relay.connections(), 4);
  EXPECT_NE(fixed.error().message().find("no match for method encryption"), std::string::npos)
      << fixed.error().message();
  local_processor_aes_override(std::nullopt);
}

TEST(SshConnect, PasswordAndKeyLogins) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  SshTestUsers users(sshd);
  auto pw_user = users.add("pw", SudoRule::None);
  ASSERT_TRUE(pw_user) << users.why();
  auto key_user = users.add("key", SudoRule::None, true, "secret phrase");
  ASSERT_TRUE(key_user) << users.why();
  TempDir dir;
  uid_t pw_uid = getpwnam(pw_user->name.c_str())->pw_uid;
  // A folder left by an earlier user of the same uid does not count.
  auto before = private_folders_of(pw_uid);
  auto new_folders = [&] {
    auto now = private_folders_of(pw_uid);
    std::erase_if(now, [&](const fs::path& p) { return std::find(before.begin(), before.end(), p) != before.end(); });
    return now;
  };

  auto p = root_params(sshd, sshd.port(), dir / "kh.json");
  p.username = pw_user->name;
  p.auth = SshAuthSecret::password("wrong");
  auto refused = ssh_connect(p, test::helper_binary_path(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SSH password authentication failed");
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_TRUE(new_folders().empty());

  p.auth = SshAuthSecret::password(pw_user->password);
  auto ok = ssh_connect(p, test::helper_binary_path(), {});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(new_folders().size(), 1u);
  remote_source_close(*ok);
  { auto d_ = ssh_session_disconnect(ok->session); ASSERT_TRUE(d_) << d_.error().message(); }
  EXPECT_TRUE(new_folders().empty());

  p.username = key_user->name;
  p.auth = SshAuthSecret::private_key(key_user->key.string(), "not it");
  auto bad_phrase = ssh_connect(p, test::helper_binary_path(), {});
  ASSERT_FALSE(bad_phrase);
  EXPECT_EQ(bad_phrase.error().kind(), ErrorKind::Other);
  p.auth = SshAuthSecret::private_key(key_user->key.string(), key_user->key_passphrase);
  auto with_key = ssh_connect(p, test::helper_binary_path(), {});
  ASSERT_TRUE(with_key) << with_key.error().message();
  EXPECT_EQ(with_key->session.initial->identity().auth_kind, "private_key");
  { auto d_ = ssh_session_disconnect(with_key->session); ASSERT_TRUE(d_) << d_.error().message(); }
}

TEST(SshConnect, AnotherArchitectureAndARefusedInventory) {
  REQUIRE_SSHD();
  TempDir dir;
  // A helper file whose ELF header names AArch64.
  std::string elf(64, '\0');
  elf[0] = 0x7f, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F', elf[4] = 2, elf[5] = 1, elf[18] = static_cast<char>(183);
  test::write_file(dir / "aarch64-helper", elf);
  // The fake helper refuses the inventory as an unprivileged helper does.
  auto env = test::fake_helper_env(dir.path(), {"expect 6", "reply 0x85 " + kFakeCaps, "expect 3",
                                                "reply 0xff {\"code\":\"permission_denied\",\"message\":\"no access\"}",
                                                "wait-eof"});
  SshdServer sshd(SshdOptions{.set_env = env});
  ASSERT_TRUE(sshd.up()) << sshd.why();
  auto p = root_params(sshd, sshd.port(), dir / "kh.json");
  auto arm = ssh_connect(p, dir / "aarch64-helper", {});
  ASSERT_FALSE(arm);
  EXPECT_EQ(arm.error().message(), "remote Linux architecture does not match the supplied helper binary");
  EXPECT_EQ(arm.error().kind(), ErrorKind::Unsupported);

  auto [tx, rx] = channel<SshProgressEvent>(0);
  SshConnectOptions options;
  options.events = tx;
  auto source = ssh_connect(p, test::fake_helper_path(), {}, options);
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_TRUE(source->disk_list.empty());
  EXPECT_EQ(event_kinds(rx), (std::vector<uint8_t>{1, 2, 3, 4}));
  { auto d_ = ssh_session_disconnect(source->session); ASSERT_TRUE(d_) << d_.error().message(); }
}

TEST(SshConnect, ACancelDuringAThrottledUploadEndsAtOnce) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  TempDir dir;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = channel<SshProgressEvent>(0);
  SshConnectOptions options;
  options.events = tx;
  options.cancel = cancel;
  // The relay is throttled from the start (the login and the commands before
  // the upload are small): a throttle set only once the upload is announced
  // could come after a loaded machine let the whole upload through, and the
  // cancel would then land in the helper's start instead.
  relay.throttle(200 * 1024);
  std::atomic<bool> upload_under_way{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread watcher([&, rx = std::move(rx)]() mutable {
    for (;;) {
      auto e = rx.recv_timeout(std::chrono::seconds(60));
      if (!e) break;
      if (ssh_progress_event_kind(*e) != 2) continue;
      // The cancel comes once the upload has moved bytes, not before it.
      const uint64_t at_start = relay.bytes_to_server();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (relay.bytes_to_server() < at_start + 64 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      upload_under_way = relay.bytes_to_server() >= at_start + 64 * 1024;
      break;
    }
    cancelled_at = std::chrono::steady_clock::now();
    cancel->store(true);
  });
  // Other root logins of tests running beside this one make folders of the
  // same owner: this connection's folder is known by the name it draws.
  RecordingRandom random;
  options.random = &random;
  // The upload must outlast the cancel whatever the built helper's size: the
  // helper sent is a copy padded with 8 MiB of zeros (it never gets to run).
  const fs::path padded = dir / "helper-padded";
  fs::copy_file(test::helper_binary_path(), padded);
  fs::resize_file(padded, fs::file_size(padded) + 8 * 1024 * 1024);
  auto r = ssh_connect(root_params(sshd, relay.port(), dir / "kh.json"), padded.string(), {}, options);
  const auto returned_at = std::chrono::steady_clock::now();
  watcher.join();
  EXPECT_TRUE(upload_under_way);
  // The cancelled sequence leaves its private folder behind; it is this test's to remove.
  fs::path folder = "/tmp/morva-ssh-" + random.hex();
  EXPECT_TRUE(fs::is_directory(folder)) << folder;
  fs::remove_all(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SSH connection cancelled");
  EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
  // Well before the upload could have ended at the throttled rate (the
  // padding alone takes 40 s).
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
}

TEST(SshConnect, AResetWhileIdleMakesTheSessionLost) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  SshTestUsers users(sshd);
  auto user = users.add("reset", SudoRule::None);
  ASSERT_TRUE(user) << users.why();
  TcpRelay relay(sshd.port());
  TempDir dir;
  auto p = root_params(sshd, relay.port(), dir / "kh.json");
  p.username = user->name;
  p.auth = SshAuthSecret::password(user->password);
  auto [tx, rx] = channel<SshProgressEvent>(0);
  SshConnectOptions options;
  options.events = tx;
  auto source = ssh_connect(p, test::helper_binary_path(), {}, options);
  ASSERT_TRUE(source) << source.error().message();
  auto conn = source->session.initial;
  auto held = conn->operation_lock_acquire();
  ASSERT_TRUE(held);
  std::optional<Error> waiter_error;
  std::thread waiter([&] {
    auto second = conn->operation_lock_acquire();
    if (!second) waiter_error = second.error();
  });
  relay.cut_all();
  EXPECT_TRUE(test::wait_until([&] { return ssh_session_snapshot(source->session).status == kSessionLost; }));
  waiter.join();
  auto snap = ssh_session_snapshot(source->session);
  EXPECT_EQ(snap.status, kSessionLost);
  EXPECT_EQ(snap.cause, "SSH transport was closed");
  EXPECT_FALSE(conn->take_login_password());
  EXPECT_FALSE(conn->remembered_sudo_password());
  ASSERT_TRUE(waiter_error);
  EXPECT_EQ(waiter_error->message(), "SSH session is disconnected");
  EXPECT_EQ(waiter_error->kind(), ErrorKind::NotConnected);
  auto kinds = event_kinds(rx);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 11), 1);
}

TEST(SshConnect, HostKeysThroughTheStore) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  TempDir dir;
  fs::path store = dir / "work" / "known_hosts.json";
  std::vector<HostKeyPromptRequest> asked;
  auto p = root_params(sshd, relay.port(), store);
  p.ignore_host_key_verification = false;
  p.host_key_prompt = [&](const HostKeyPromptRequest& r) {
    asked.push_back(r);
    return HostKeyDecision::Remember;
  };
  auto first = ssh_connect(p, test::helper_binary_path(), {});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].fingerprint, sshd.host_key_fingerprint(0));
  EXPECT_TRUE(fs::exists(store));
  // The identity's store fingerprint already holds the remembered key.
  EXPECT_EQ(first->session.initial->identity().known_hosts_fingerprint, *known_hosts_fingerprint(store));
  { auto d_ = ssh_session_disconnect(first->session); ASSERT_TRUE(d_) << d_.error().message(); }
  auto second = ssh_connect(p, test::helper_binary_path(), {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(asked.size(), 1u);
  { auto d_ = ssh_session_disconnect(second->session); ASSERT_TRUE(d_) << d_.error().message(); }

  // The other host key: a changed prompt and a refusal, once.
  ASSERT_TRUE(sshd.restart(1)) << sshd.why();
  int before = relay.connections();
  auto changed = ssh_connect(p, test::helper_binary_path(), {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), kUnknownServerKeyText);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].changed, 1);
  EXPECT_EQ(relay.connections(), before + 1);
  // A pinned key that differs is refused without a prompt.
  SshConnectOptions pinned;
  pinned.pinned_host_key = HostKeyIdentity{"ssh-ed25519", sshd.host_key_fingerprint(0)};
  auto pin = ssh_connect(p, test::helper_binary_path(), {}, pinned);
  ASSERT_FALSE(pin);
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace morva::ssh
