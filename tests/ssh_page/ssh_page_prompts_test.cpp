// The prompt bridge end to end between the transport's waiting callbacks (on
// their own threads, with short waits) and the page's answers; the repeat of
// a host-key answer within one connect request; the sudo buttons.
#include <gtest/gtest.h>

#include <future>

#include "ssh_page/prompt_answers.hpp"
#include "ssh_page/ssh_page_fixture.hpp"
#include "support/wait_until.hpp"

namespace morva::ssh_page::test {
namespace {

// The limit is 300 ms and the waiting side looks at its cancel flag every 20 ms.
const ssh::PromptTiming kShort{std::chrono::milliseconds(300), std::chrono::milliseconds(20)};

ssh::HostKeyPromptRequest key_request(std::uint8_t changed = 0) {
  return {"server.example", "ssh-ed25519", "SHA256:abc", 22, changed};
}

// Polls the page until a prompt is current.
bool prompt_arrives(SshPage& page) {
  // Polling is what moves a prompt from the bridge to the page, so it has to be repeated until the
  // asking thread has sent one.
  return morva::test::wait_until([&] {
    ssh_worker_events_poll(page);
    return page.current_prompt.has_value();
  });
}

struct SshPagePrompts : ::testing::Test {
  World world;
  std::unique_ptr<SshPage> page;
  // One flag serves every question of a test. Once it is set, later questions in that test are
  // cancelled too.
  ssh::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  void SetUp() override {
    page = std::make_unique<SshPage>(world.context, world.services());
    page->saved_transfers_loaded = true;
  }
  // The call blocks until it is answered, so it runs on a thread of its own. It captures copies
  // only and never touches the page, which stays with the test's thread.
  std::future<ssh::HostKeyDecision> ask_key(std::uint8_t changed = 0, ssh::PromptTiming timing = kShort) {
    auto bridge = page->prompt_tx;
    return std::async(std::launch::async, [bridge, c = cancel, changed, timing] {
      return ssh::ssh_prompt_host_key(bridge, c, key_request(changed), timing);
    });
  }
};

TEST_F(SshPagePrompts, EveryAnswerButTrustOnceAndRememberRejects) {
  struct Case {
    std::optional<ssh::SshPromptAnswer> answer;  // none: the page drops the answer channel
    ssh::HostKeyDecision expected;
  } cases[] = {
      {ssh::answer::HostKey{ssh::HostKeyDecision::TrustOnce}, ssh::HostKeyDecision::TrustOnce},
      {ssh::answer::HostKey{ssh::HostKeyDecision::Remember}, ssh::HostKeyDecision::Remember},
      {ssh::answer::HostKey{ssh::HostKeyDecision::Reject}, ssh::HostKeyDecision::Reject},
      {ssh::answer::HostKey{static_cast<ssh::HostKeyDecision>(9)}, ssh::HostKeyDecision::Reject},
      {ssh::answer::Cancelled{}, ssh::HostKeyDecision::Reject},
      {ssh::answer::Confirm{true}, ssh::HostKeyDecision::Reject},
      {std::nullopt, ssh::HostKeyDecision::Reject},
  };
  // Besides the plain answers, the table has a decision outside the named values (9) and an answer
  // meant for another kind of prompt (Confirm). Both must end as a rejection, never as trust.
  for (auto& c : cases) {
    auto decision = ask_key();
    ASSERT_TRUE(prompt_arrives(*page));
    if (c.answer) {
      ssh_prompt_answer(*page, std::move(*c.answer));
      // Without this the remembered answer would settle the next case's identical question, and no
      // prompt would arrive.
      page->host_key_memo.reset();
    } else {
      page->current_prompt.reset();  // the answer channel closes unanswered
    }
    EXPECT_EQ(decision.get(), c.expected);
  }
}

TEST_F(SshPagePrompts, AnUnansweredPromptRejectsAtTheDeadlineAndACancelWithinTwoPolls) {
  // Taken before the question is asked, so the measured time includes the whole 300 ms limit. Just
  // the lower bound is checked, since a busy machine may add to it.
  const auto started = std::chrono::steady_clock::now();
  auto decision = ask_key();
  ASSERT_TRUE(prompt_arrives(*page));
  EXPECT_EQ(decision.get(), ssh::HostKeyDecision::Reject);
  EXPECT_GE(std::chrono::steady_clock::now() - started, kShort.limit);
  // The expired prompt is still current on the page. It is removed so that the next prompt_arrives
  // cannot be satisfied by it.
  page->current_prompt.reset();

  const ssh::PromptTiming slow{std::chrono::milliseconds(60000), std::chrono::milliseconds(20)};
  auto waiting = ask_key(0, slow);
  ASSERT_TRUE(prompt_arrives(*page));
  cancel->store(true);
  // The cancel, not the minute-long limit, ends the wait.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), ssh::HostKeyDecision::Reject);
}

TEST_F(SshPagePrompts, TwoPromptsAreShownInTurn) {
  auto bridge = page->prompt_tx;
  auto first = ask_key();
  ASSERT_TRUE(prompt_arrives(*page));
  auto second = std::async(std::launch::async, [bridge, c = cancel] {
    return ssh::ssh_prompt_secret(bridge, c, {"server.example", "alice"}, kShort);
  });
  // Gives the second thread time to queue its question. The poll after it must leave the first
  // prompt in place.
  std::this_thread::sleep_for(30ms);
  ssh_worker_events_poll(*page);
  ASSERT_TRUE(std::holds_alternative<ssh::prompt::HostKey>(page->current_prompt->prompt));
  ssh_prompt_answer(*page, ssh::answer::HostKey{ssh::HostKeyDecision::TrustOnce});
  EXPECT_EQ(first.get(), ssh::HostKeyDecision::TrustOnce);
  // The second prompt becomes current only now that the first has been answered.
  ASSERT_TRUE(prompt_arrives(*page));
  ASSERT_TRUE(std::holds_alternative<ssh::prompt::SudoPassword>(page->current_prompt->prompt));
  page->sudo_password = "";
  ssh_sudo_continue(*page);
  auto text = second.get();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->empty());  // Continue with an empty field: an empty text, not none
}

TEST_F(SshPagePrompts, SudoButtonsEmptyTheFieldAndKeepOnlyTheRedactionCopy) {
  auto bridge = page->prompt_tx;
  auto ask = [&] {
    return std::async(std::launch::async, [bridge, c = cancel] {
      return ssh::ssh_prompt_secret(bridge, c, {"server.example", "alice"}, kShort);
    });
  };
  auto cancelled = ask();
  ASSERT_TRUE(prompt_arrives(*page));
  page->sudo_password = "typed";
  page->show_sudo_password = true;
  ssh_sudo_cancel(*page);
  // Cancel gives the asking side no text at all, which differs from the empty text that Continue
  // sends for an empty field.
  EXPECT_FALSE(cancelled.get());
  EXPECT_TRUE(page->sudo_password.empty());
  EXPECT_FALSE(page->show_sudo_password);
  // A password that was typed but cancelled was never used, so no copy is kept for redaction.
  EXPECT_TRUE(page->sudo_redaction.empty());

  auto answered = ask();
  ASSERT_TRUE(prompt_arrives(*page));
  page->sudo_password = "s3cret";
  page->show_sudo_password = true;
  // Continue hands the text to the waiting thread, empties the field and keeps one copy, so that
  // later messages that quote the password can be masked.
  ssh_sudo_continue(*page);
  auto got = answered.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "s3cret");
  EXPECT_TRUE(page->sudo_password.empty());
  EXPECT_FALSE(page->show_sudo_password);
  EXPECT_EQ(ssh_page_redacted(*page, "bad s3cret"), "bad [redacted]");
  // A new connect forgets it.
  fill_form(*page);
  ssh_connect_start(*page);
  EXPECT_TRUE(page->sudo_redaction.empty());
  // Lets the connect worker finish before the fixture is torn down.
  drain(*page);
}

// A remembered trust holds only while the key's changed value is the same: TrustOnce given for 0
// does not cover 1, and the prompt is shown again. A cancelled prompt is repeated as a rejection
// even for a changed key.
TEST_F(SshPagePrompts, ARepeatedHostKeyIsAnsweredAgainWithoutASecondWindow) {
  struct Case {
    ssh::SshPromptAnswer first;
    std::uint8_t second_changed;
    bool answered_at_once;
    ssh::HostKeyDecision second;
  } cases[] = {
      {ssh::answer::HostKey{ssh::HostKeyDecision::TrustOnce}, 0, true, ssh::HostKeyDecision::TrustOnce},
      {ssh::answer::HostKey{ssh::HostKeyDecision::Remember}, 0, true, ssh::HostKeyDecision::Remember},
      {ssh::answer::Cancelled{}, 0, true, ssh::HostKeyDecision::Reject},
      {ssh::answer::Cancelled{}, 1, true, ssh::HostKeyDecision::Reject},
      {ssh::answer::HostKey{ssh::HostKeyDecision::TrustOnce}, 1, false, ssh::HostKeyDecision::Reject},
  };
  for (auto& c : cases) {
    // Each case starts without a remembered answer; otherwise its first question would not reach
    // the page.
    page->host_key_memo.reset();
    auto first = ask_key();
    ASSERT_TRUE(prompt_arrives(*page));
    ssh_prompt_answer(*page, std::move(c.first));
    (void)first.get();
    auto second = ask_key(c.second_changed);
    std::this_thread::sleep_for(30ms);
    ssh_worker_events_poll(*page);
    // An empty current prompt after the poll means that the page answered by itself.
    EXPECT_EQ(!page->current_prompt.has_value(), c.answered_at_once);
    // Answers the prompt that was shown, so the thread gets its rejection now instead of at the
    // limit.
    if (page->current_prompt) ssh_prompt_answer(*page, ssh::answer::Cancelled{});
    EXPECT_EQ(second.get(), c.second);
  }
  // Cancel connection and Disconnect forget the answer.
  ssh_disconnect(*page);
  EXPECT_FALSE(page->host_key_memo);
}

TEST(SshPageSlowUsb, TheLineNamesRoleHostConnectionModelAndSerial) {
  // The model is left unset and must appear as "unknown model", while 480000 kbps is written as
  // 480 Mbps.
  ssh::prompt::SlowUsbConfirm p;
  p.request.host = "server";
  p.request.serial = "XYZ";
  p.request.link_speed_kbps = 480000;
  p.request.active_transport = "bulk_only";
  const std::string line = ssh_slow_usb_line(p, ui::Language::English);
  EXPECT_TRUE(line.starts_with("Remote source \u00b7 server \u00b7 USB \u00b7 480 Mbps")) << line;
  EXPECT_TRUE(line.ends_with("\u00b7 unknown model \u00b7 serial XYZ")) << line;
  // The speed is printed plainly, without a greater-or-equal sign.
  EXPECT_EQ(line.find("\u2265"), std::string::npos);
  // The same request now describes the other side: this flag alone changes the role at the start
  // of the line.
  p.is_local_destination = true;
  p.request.model = "Stick";
  EXPECT_TRUE(ssh_slow_usb_line(p, ui::Language::Spanish).starts_with("Destino local \u00b7 server"));
}

}  // namespace
}  // namespace morva::ssh_page::test
