// labels: root e2e
// The USB transport preparation against the fake helper through a real
// OpenSSH server and the real sudo: root, passwordless sudo, password sudo
// with the ready line, a refusal with its reason, and the bounds.
#include "helper_client/usb_prepare.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "helper_client/helper_launch.hpp"
#include "ssh/helper_materialize.hpp"
#include "ssh/sftp_upload.hpp"
#include "support/fake_helper_script.hpp"
#include "support/loop_device.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::SshdOptions;
using test::SshdServer;
using test::SshTestUsers;
using test::SudoRule;
using test::TempDir;

TEST(UsbPrepare, ReasonTable) {
  std::string m(kUsbPrepareFailureMarker);
  struct Case {
    std::string output, reason;
  } cases[] = {
      {m + " device is busy\nnext line\n", "device is busy"},
      {"noise\n" + m + "\tbusy\x7f now \n", "busy now"},
      {m + " " + std::string(600, 'r'), std::string(512, 'r')},
      {m + "   \n", ""},
      {"no marker here", ""},
      {m + " caf\xc3\xa9 \xc2\x85x", "caf\xc3\xa9 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_prepare_reason(c.output), c.reason) << c.output;
}

struct Remote {
  SshClientPtr client;
  std::string helper;
  std::shared_ptr<void> folder;  // removes the upload folder at the end
};

// The SHA-256 the root copy of the uploaded fake helper must have.
std::string fake_helper_sha256() { return *helper_binary_identity(test::fake_helper_path()); }

// A login of `user` with the fake helper uploaded into a private folder, one
// of this server's own (tests on other servers log in as root too).
Result<Remote> login_with_fake_helper(const SshdServer& sshd, const std::string& user, const std::string& password,
                                      const fs::path& key) {
  SshAttemptSettings s;
  s.host = "127.0.0.1";
  s.port = static_cast<uint16_t>(sshd.port());
  s.username = user;
  s.host_key.ignore_host_key_verification = true;
  auto client = MORVA_TRY(ssh_connect_attempt(s));
  if (!key.empty())
    MORVA_TRY(client->authenticate_key(key.string(), nullptr, nullptr));
  else
    MORVA_TRY(client->authenticate_password(SecretBuffer(password), nullptr));
  std::string dir = "/tmp/morva-ssh-usbtest-" + std::to_string(sshd.port()) + "-" + user;
  std::shared_ptr<void> folder(nullptr, [dir](void*) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  MORVA_TRY(remote_command_run(*client, "rm -rf -- " + shell_quote(dir) + " && mkdir -m 700 -- " + shell_quote(dir)));
  MORVA_TRY(sftp_upload_file(*client, test::fake_helper_path(), dir + "/helper", nullptr,
                             Error(ErrorKind::Interrupted, "cancelled")));
  MORVA_TRY(remote_command_run(*client, "chmod 700 -- " + shell_quote(dir + "/helper")));
  return Remote{client, dir + "/helper", folder};
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(UsbPrepare, RootSudoAndRefusals) {
  MORVA_REQUIRE_ROOT();
  if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "sshd or sudo missing";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  auto ok_env = test::fake_helper_env(dir.path(), {"text MORVA_USB_PREPARE_READY_V1\\n", "read-prefixed",
                                                   "save " + (dir / "request").string(), "exit 0"});
  for (auto& e : fs::directory_iterator(dir.path())) fs::permissions(e.path(), fs::perms::others_read, fs::perm_options::add);
  SshdServer sshd(SshdOptions{.set_env = ok_env});
  ASSERT_TRUE(sshd.up()) << sshd.why();
  SshTestUsers users(sshd);
  users.set_sudo_environment("/usr/sbin:/usr/bin:/sbin:/bin", {"MORVA_FAKE_HELPER_SCRIPT"});
  auto free_sudo = users.add("usbnopw", SudoRule::NoPassword);
  auto pw_sudo = users.add("usbpw", SudoRule::Password);
  ASSERT_TRUE(free_sudo && pw_sudo) << users.why();
  const std::string request = "{\"disk\":{\"path\":\"/dev/sdz\"}}";

  {  // Root: no sudo; the request reaches the helper whole.
    auto r = login_with_fake_helper(sshd, "root", "", sshd.root_key());
    ASSERT_TRUE(r) << r.error().message();
    UsbPreparation p{r->client.get(), r->helper, bytes(request), {}, "127.0.0.1", "root"};
    auto done = usb_transport_prepare(p);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(test::read_file(dir / "request"), request);
    // 65,537 bytes are refused before any channel.
    UsbPreparation big{r->client.get(), r->helper, std::vector<uint8_t>(65537, 'x'), {}, "127.0.0.1", "root"};
    auto refused = usb_prepare_run(*r->client, "true", nullptr, big.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "USB preparation request exceeds limit");
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    UsbPreparation exact{r->client.get(), r->helper, std::vector<uint8_t>(65536, 'x'), {}, "127.0.0.1", "root"};
    EXPECT_TRUE(usb_transport_prepare(exact));
  }
  {  // Passwordless sudo: the provider is never asked.
    auto r = login_with_fake_helper(sshd, free_sudo->name, free_sudo->password, {});
    ASSERT_TRUE(r) << r.error().message();
    int asked = 0;
    UsbPreparation p{r->client.get(), r->helper, bytes(request),
                     [&](const std::string&, const std::string&) {
                       ++asked;
                       return std::optional<SecretBuffer>();
                     },
                     "127.0.0.1", free_sudo->name, fake_helper_sha256()};
    auto done = usb_transport_prepare(p);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(asked, 0);
  }
  {  // A copy for root that is not the uploaded helper (a digest it does not
     // have): refused with and without a password, nothing runs as root.
    std::error_code ec;
    fs::remove(dir / "request", ec);
    const std::string other(64, '0');
    auto free = login_with_fake_helper(sshd, free_sudo->name, free_sudo->password, {});
    ASSERT_TRUE(free) << free.error().message();
    UsbPreparation p{free->client.get(), free->helper, bytes(request), {}, "127.0.0.1", free_sudo->name, other};
    auto refused = usb_transport_prepare(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), root_copy_mismatch_error().message());
    auto pw = login_with_fake_helper(sshd, pw_sudo->name, pw_sudo->password, {});
    ASSERT_TRUE(pw) << pw.error().message();
    UsbPreparation q{pw->client.get(), pw->helper, bytes(request),
                     [&](const std::string&, const std::string&) {
                       return std::optional<SecretBuffer>(SecretBuffer(pw_sudo->password));
                     },
                     "127.0.0.1", pw_sudo->name, other};
    auto refused_pw = usb_transport_prepare(q);
    ASSERT_FALSE(refused_pw);
    EXPECT_EQ(refused_pw.error().message(), root_copy_mismatch_error().message());
    EXPECT_FALSE(fs::exists(dir / "request"));
  }
  {  // Password sudo: one question, the second run waits for the ready line.
    auto r = login_with_fake_helper(sshd, pw_sudo->name, pw_sudo->password, {});
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::pair<std::string, std::string>> asked;
    UsbPreparation p{r->client.get(), r->helper, bytes(request),
                     [&](const std::string& host, const std::string& user) {
                       asked.emplace_back(host, user);
                       return std::optional<SecretBuffer>(SecretBuffer(pw_sudo->password));
                     },
                     "127.0.0.1", pw_sudo->name, fake_helper_sha256()};
    auto done = usb_transport_prepare(p);
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].second, pw_sudo->name);
    // No provider: the precise refusal.
    p.password_provider = {};
    EXPECT_EQ(usb_transport_prepare(p).error().message(),
              "remote sudo authentication is required, but no password prompt is available");
    // A provider that gives nothing.
    p.password_provider = [](const std::string&, const std::string&) { return std::optional<SecretBuffer>(); };
    EXPECT_EQ(usb_transport_prepare(p).error().message(), "remote USB transport preparation was cancelled");
    // A wrong password: sudo gives up without the ready line.
    p.password_provider = [](const std::string&, const std::string&) {
      return std::optional<SecretBuffer>(SecretBuffer("wrong"));
    };
    auto wrong = usb_transport_prepare(p);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message() == "remote USB transport preparation failed" ||
                wrong.error().message() == "SSH operation timed out")
        << wrong.error().message();
  }
}

TEST(UsbPrepare, TheHelpersReasonIsReported) {
  MORVA_REQUIRE_ROOT();
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "sshd missing";
  TempDir dir;
  auto env = test::fake_helper_env(
      dir.path(), {"text MORVA_USB_PREPARE_READY_V1\\n", "read-prefixed",
                   "text morva-ssh-helper USB transport preparation failed: device is busy\\nsecond line\\n", "exit 1"});
  SshdServer sshd(SshdOptions{.set_env = env});
  ASSERT_TRUE(sshd.up()) << sshd.why();
  auto r = login_with_fake_helper(sshd, "root", "", sshd.root_key());
  ASSERT_TRUE(r) << r.error().message();
  UsbPreparation p{r->client.get(), r->helper, bytes("{}"), {}, "127.0.0.1", "root"};
  auto refused = usb_transport_prepare(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "USB transport preparation refused: device is busy");
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(refused.error().has_payload<UsbPreparationRefused>());
}

}  // namespace
}  // namespace morva::ssh
