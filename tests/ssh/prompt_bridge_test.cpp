// The prompt callbacks and the connect parameters built from the form: the
// answers they map, the safe defaults (cancel, closed page, time-out, another
// answer), and the secrets the parameters carry.
#include "ssh/prompt_bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_ssh_page.hpp"

namespace morva::ssh {
namespace {
using namespace std::chrono_literals;

const HostKeyPromptRequest kHostKey{"h", "ssh-ed25519", "SHA256:x", 22, 0};

TEST(PromptBridge, AnswersAreMappedAndEverythingElseIsTheSafeDefault) {
  test::FakeSshPage page({answer::HostKey{HostKeyDecision::Remember}, answer::Secret{"pw"}, answer::Confirm{true},
                          answer::Confirm{true}, answer::Cancelled{}, answer::Secret{std::nullopt}});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(ssh_prompt_host_key(page.prompts(), cancel, kHostKey), HostKeyDecision::Remember);
  auto secret = ssh_prompt_secret(page.prompts(), cancel, {"h", "u"});
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), "pw");
  EXPECT_TRUE(ssh_prompt_confirm(page.prompts(), cancel, {}));
  // Another answer variant: the default.
  EXPECT_EQ(ssh_prompt_host_key(page.prompts(), cancel, kHostKey), HostKeyDecision::Reject);
  EXPECT_FALSE(ssh_prompt_confirm(page.prompts(), cancel, {}));
  EXPECT_FALSE(ssh_prompt_secret(page.prompts(), cancel, {"h", "u"}));
  EXPECT_EQ(page.asked().size(), 6u);

  // A set flag answers at once without asking.
  cancel->store(true);
  EXPECT_EQ(ssh_prompt_host_key(page.prompts(), cancel, kHostKey), HostKeyDecision::Reject);
  EXPECT_EQ(page.asked().size(), 6u);
}

TEST(PromptBridge, NoAnswerInTimeAClosedPageAndACancelWhileWaiting) {
  auto [tx, rx] = channel<SshPromptMessage>(0);
  PromptTiming quick{200ms, 20ms};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ssh_prompt_host_key(tx, nullptr, kHostKey, quick), HostKeyDecision::Reject);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(rx.try_recv().has_value());  // the unanswered question
  // The page drops the question: closed without an answer.
  std::thread dropper([&] { (void)rx.recv(); });
  EXPECT_FALSE(ssh_prompt_confirm(tx, nullptr, {}));
  dropper.join();
  // A cancel while the question waits.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel->store(true);
  });
  EXPECT_FALSE(ssh_prompt_secret(tx, cancel, {"h", "u"}));
  canceller.join();
  EXPECT_TRUE(rx.try_recv().has_value());
  // The page has gone.
  { auto gone = std::move(rx); }
  EXPECT_EQ(ssh_prompt_host_key(tx, nullptr, kHostKey), HostKeyDecision::Reject);
}

TEST(PromptBridge, ParametersFromTheForm) {
  auto [tx, rx] = channel<SshPromptMessage>(0);
  ssh::SshEndpointConfig e{"host", 2200, "user", ssh::PrivateKeyAuth{"/id"}, "/kh.json",
                                ssh::SshCipherPreference::Aes128Gcm, true};
  SshSessionSecrets secrets{SecretBuffer("login"), SecretBuffer("")};
  auto p = ssh_connect_params_build(e, secrets, tx, nullptr);
  ASSERT_TRUE(p.auth.as_private_key());
  EXPECT_EQ(p.auth.as_private_key()->key_path, "/id");
  EXPECT_FALSE(p.auth.as_private_key()->passphrase);  // empty: absent
  EXPECT_EQ(p.host, "host");
  EXPECT_EQ(p.port, 2200);
  EXPECT_EQ(p.known_hosts_path, "/kh.json");
  EXPECT_TRUE(p.ignore_host_key_verification);
  EXPECT_EQ(p.cipher, ssh::SshCipherPreference::Aes128Gcm);
  secrets.passphrase = SecretBuffer("phrase");
  EXPECT_EQ(ssh_connect_params_build(e, secrets, tx, nullptr).auth.as_private_key()->passphrase->view(), "phrase");
  e.auth = ssh::PasswordAuth{};
  EXPECT_EQ(ssh_connect_params_build(e, secrets, tx, nullptr).auth.as_password()->password.view(), "login");
}

}  // namespace
}  // namespace morva::ssh
