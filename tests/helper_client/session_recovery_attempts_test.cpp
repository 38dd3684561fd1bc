// labels: root e2e
// The attempts of one session recovery, counted at the fault relay in front
// of a real OpenSSH server: four refused reconnects and a fifth that is
// accepted recover with the reconnect events 1/5 to 5/5; five refused ones
// are exactly five attempts, and the last attempt's error is the result.
// Back-off pauses run on the rig's manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "helper_client/session_recovery.hpp"
#include "support/remote_source_rig.hpp"
#include "support/ssh_root_login.hpp"
#include "support/wait_until.hpp"

namespace morva::ssh {
namespace {
using namespace std::chrono_literals;

// A root session through the rig's relay whose connection was cut.
struct LostSession {
  std::optional<test::SshRemoteRig> rig;
  RecoveryTiming timing;

  LostSession() {
    test::SshRemoteRigOptions options;
    options.root_login = true;
    options.discover = false;
    rig.emplace(std::vector<test::RigDisk>{}, options);
    if (!rig->ok()) return;
    timing = rig->timing().recovery;
    rig->relay().cut_all();
    EXPECT_TRUE(test::wait_until([&] { return ssh_session_snapshot(rig->session()).status == kSessionLost; }));
    (void)rig->page().take_events();
  }
  SshSession& session() { return rig->session(); }
  test::TcpRelay& relay() { return rig->relay(); }
};

struct RecoveryEvents {
  std::vector<std::pair<int, int>> reconnects;  // attempt, limit
  std::vector<uint64_t> backoffs;
  std::vector<std::string> causes;
  int reconnected = 0;
};

RecoveryEvents recovery_events(test::FakeSshPage& page) {
  RecoveryEvents out;
  for (const auto& e : page.take_events()) {
    if (auto* r = std::get_if<progress::Reconnect>(&e)) out.reconnects.emplace_back(r->attempt, r->limit);
    if (auto* b = std::get_if<progress::RetryBackoff>(&e)) {
      EXPECT_EQ(b->reason, kBackoffReasonReconnect);
      out.backoffs.push_back(b->delay_seconds);
    }
    if (auto* c = std::get_if<progress::RecoveryCause>(&e)) out.causes.push_back(*c->text);
    if (std::holds_alternative<progress::Reconnected>(e)) ++out.reconnected;
  }
  return out;
}

const std::vector<std::pair<int, int>> kFiveOfFive = {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}};

TEST(SessionRecoveryAttempts, FourRefusedReconnectsThenTheFifthRecovers) {
  REQUIRE_SSHD();
  LostSession lost;
  ASSERT_TRUE(lost.rig->ok()) << lost.rig->why();
  const int before = lost.relay().connections();
  lost.relay().refuse_next(4);
  auto recovered = ssh_session_recover(lost.session(), lost.timing);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_TRUE(ssh_session_is_connected(*recovered));
  EXPECT_EQ(lost.relay().connections(), before + 5);
  auto events = recovery_events(lost.rig->page());
  EXPECT_EQ(events.reconnects, kFiveOfFive);
  EXPECT_EQ(events.backoffs, (std::vector<uint64_t>{1, 2, 4, 8, 16}));
  EXPECT_EQ(events.causes.size(), 4u);
  EXPECT_EQ(events.reconnected, 1);
}

TEST(SessionRecoveryAttempts, FiveRefusedReconnectsAreExactlyFiveAttemptsThenTheLastError) {
  REQUIRE_SSHD();
  LostSession lost;
  ASSERT_TRUE(lost.rig->ok()) << lost.rig->why();
  const int before = lost.relay().connections();
  lost.relay().refuse_next(6);
  auto recovered = ssh_session_recover(lost.session(), lost.timing);
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(error_is_connection_loss(recovered.error())) << recovered.error().message();
  EXPECT_EQ(lost.relay().connections(), before + 5);
  auto events = recovery_events(lost.rig->page());
  EXPECT_EQ(events.reconnects, kFiveOfFive);
  EXPECT_EQ(events.reconnected, 0);
  // Each failed attempt reported its cause; the fifth one's is the result.
  ASSERT_EQ(events.causes.size(), 5u);
  EXPECT_EQ(events.causes.back(), connection_loss_text(recovered.error()));
  EXPECT_FALSE(ssh_session_is_connected(lost.session()));
}

}  // namespace
}  // namespace morva::ssh
