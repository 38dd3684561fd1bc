// labels: root e2e
// resource_lock: sshd_users
// The attempts of one session recovery, counted at the fault relay in front
// of a real OpenSSH server: four refused reconnects and a fifth that is
// accepted recover with the reconnect events 1/5 to 5/5; five refused ones
// are exactly five attempts, and the last attempt's error is the result.
// Back-off pauses run on a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "ssh/session_recovery.hpp"
#include "support/fake_ssh_page.hpp"
#include "support/helper_client.hpp"
#include "support/ssh_root_login.hpp"
#include "support/sshd_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
using namespace std::chrono_literals;

class InstantSleeper final : public Sleeper {
 public:
  explicit InstantSleeper(platform::ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override { clock_.advance(d); }

 private:
  platform::ManualClock& clock_;
};

// A root session through the relay whose connection was cut.
struct LostSession {
  test::SshdServer sshd;
  std::optional<test::TcpRelay> relay;
  test::TempDir dir;
  test::FakeSshPage page;
  std::optional<SshSession> session;
  std::string why;

  LostSession() {
    if (!sshd.up()) {
      why = sshd.why();
      return;
    }
    relay.emplace(sshd.port());
    SshConnectOptions o;
    o.events = page.events();
    auto source = ssh_connect(test::root_connect_params(sshd, relay->port(), dir / "kh.json"),
                              test::helper_binary_path(), connect_time_transfer_options(), o);
    if (!source) {
      why = source.error().message();
      return;
    }
    session = source->session;
    remote_source_drop(*source);
    relay->cut_all();
    for (int i = 0; i < 300 && ssh_session_snapshot(*session).status != kSessionLost; ++i)
      std::this_thread::sleep_for(10ms);
    (void)page.take_events();
  }
  ~LostSession() {
    if (session) (void)ssh_session_disconnect(*session);
  }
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
  ASSERT_TRUE(lost.session) << lost.why;
  platform::ManualClock clock;
  InstantSleeper sleeper(clock);
  RecoveryTiming timing;
  timing.backoff.clock = &clock;
  timing.backoff.sleeper = &sleeper;
  const int before = lost.relay->connections();
  lost.relay->refuse_next(4);
  auto recovered = ssh_session_recover(*lost.session, timing);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_TRUE(ssh_session_is_connected(*recovered));
  EXPECT_EQ(lost.relay->connections(), before + 5);
  auto events = recovery_events(lost.page);
  EXPECT_EQ(events.reconnects, kFiveOfFive);
  EXPECT_EQ(events.backoffs, (std::vector<uint64_t>{1, 2, 4, 8, 16}));
  EXPECT_EQ(events.causes.size(), 4u);
  EXPECT_EQ(events.reconnected, 1);
  EXPECT_GE(clock.steady_now() - std::chrono::steady_clock::time_point{}, 31s);
}

TEST(SessionRecoveryAttempts, FiveRefusedReconnectsAreExactlyFiveAttemptsThenTheLastError) {
  REQUIRE_SSHD();
  LostSession lost;
  ASSERT_TRUE(lost.session) << lost.why;
  platform::ManualClock clock;
  InstantSleeper sleeper(clock);
  RecoveryTiming timing;
  timing.backoff.clock = &clock;
  timing.backoff.sleeper = &sleeper;
  const int before = lost.relay->connections();
  lost.relay->refuse_next(6);
  auto recovered = ssh_session_recover(*lost.session, timing);
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(error_is_connection_loss(recovered.error())) << recovered.error().message();
  EXPECT_EQ(lost.relay->connections(), before + 5);
  auto events = recovery_events(lost.page);
  EXPECT_EQ(events.reconnects, kFiveOfFive);
  EXPECT_EQ(events.reconnected, 0);
  // Each failed attempt reported its cause; the fifth one's is the result.
  ASSERT_EQ(events.causes.size(), 5u);
  EXPECT_EQ(events.causes.back(), connection_loss_text(recovered.error()));
  EXPECT_FALSE(ssh_session_is_connected(*lost.session));
}

}  // namespace
}  // namespace morva::ssh
