// labels: root e2e
// The helper-protocol table of helper_conformance_table.hpp once more, every
// case on an exec channel of a real OpenSSH server on loopback: the fake
// helper (its script chosen by the command's environment) and the real helper
// started as remote commands, with standard error merged as the helper start
// merges it.
#include <gtest/gtest.h>

#include <filesystem>

#include "helper_conformance_table.hpp"
#include "ssh/ssh_client.hpp"
#include "support/helper_client.hpp"
#include "support/loop_device.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using conformance::Peer;
using conformance::PeerChannel;

#define REQUIRE_SSHD()  \
  MORVA_REQUIRE_ROOT(); \
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "OpenSSH server is not installed"

Result<SshClientPtr> root_login(const test::SshdServer& sshd) {
  SshAttemptSettings s;
  s.host = "127.0.0.1";
  s.port = static_cast<uint16_t>(sshd.port());
  s.username = "root";
  s.cipher = SshCipherPreference::ChaCha20Poly1305;
  s.host_key.host = s.host;
  s.host_key.port = s.port;
  s.host_key.ignore_host_key_verification = true;
  auto client = MORVA_TRY(ssh_connect_attempt(s));
  MORVA_TRY(client->authenticate_key(sshd.root_key().string(), nullptr, nullptr));
  return client;
}

TEST(HelperConformanceOverSshd, TheSameCasesOnAnSshExecChannel) {
  REQUIRE_SSHD();
  test::SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  auto client = root_login(sshd);
  ASSERT_TRUE(client) << client.error().message();
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  conformance::run_conformance_table(
      [&](Peer peer, const std::map<std::string, std::string>& env) -> Result<PeerChannel> {
        std::string command;
        if (peer == Peer::Fake)
          command = "MORVA_FAKE_HELPER_SCRIPT=" + shell_quote(env.at("MORVA_FAKE_HELPER_SCRIPT")) + " exec " +
                    shell_quote(test::fake_helper_path()) + " 2>&1";
        else
          command = "exec " + shell_quote(test::helper_binary_path()) + " 2>&1";
        std::shared_ptr<SshExecChannel> channel = MORVA_TRY((*client)->exec(command, nullptr));
        return PeerChannel{channel, channel.get()};
      },
      dir.path(), "an SSH exec channel");
}

}  // namespace
}  // namespace morva::ssh
