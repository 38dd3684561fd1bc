// labels: root e2e
// The network speed test over a real OpenSSH server on loopback: a real
// 5-second test with the real helper; an unsupported duration refused before
// any helper starts; a connection cut by the relay in the middle, after which
// the test restarts on a new helper and runs its whole duration again; Stop
// while the worker waits for a helper that sends nothing; and the bound on
// restarts when the helper fails every test (closing after its start reply,
// or at the request itself).
//
// The server runs every command through a wrapper that logs it; where a test
// needs a helper that misbehaves, the connection uploads the fake helper and
// the wrapper gives the connection's own start (whose quoting differs) and
// every later start a script of their own.
#include <gtest/gtest.h>

#include <filesystem>

#include "helper_client/session_recovery.hpp"
#include "helper_client/speed_test_source.hpp"
#include "helper_client/speed_test_worker.hpp"
#include "helper_client/ssh_connect.hpp"
#include "support/fake_helper_script.hpp"
#include "support/fake_ssh_page.hpp"
#include "support/helper_client.hpp"
#include "support/loop_device.hpp"
#include "support/sshd_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeSshPage;
using test::SshdOptions;
using test::SshdServer;
using test::TcpRelay;
using test::TempDir;
using platform::ManualClock;

#define REQUIRE_SSHD()  \
  MORVA_REQUIRE_ROOT(); \
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "OpenSSH server is not installed"

class InstantSleeper final : public Sleeper {
 public:
  explicit InstantSleeper(platform::ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override { clock_.advance(d); }

 private:
  platform::ManualClock& clock_;
};

const std::string kCaps =
    "{\"architecture\":\"x86_64\",\"aes_hardware\":true,\"device_streaming\":true,"
    "\"continuous_device_streaming\":true,\"configurable_stream_buffer\":true}";

// An sshd whose commands go through a logging wrapper, a relay in front of
// it, a root connection through the relay with the real helper, and instant
// reconnect back-offs.
struct SpeedWorld {
  // `later`: the fake helper's script for every helper start after the
  // connection's own; empty: the uploaded helper. With a script the
  // connection itself uploads and starts the (smaller) fake helper too.
  explicit SpeedWorld(const std::vector<std::string>& later = {}) {
    std::string first_start = "exec sh -c \"$SSH_ORIGINAL_COMMAND\"";
    std::string later_start = first_start;
    fs::path connection_helper = test::helper_binary_path();
    if (!later.empty()) {
      auto first_env = test::fake_helper_env(
          dir.path(), {"expect 6", "reply 0x85 " + kCaps, "expect 3", "reply 0x83 []", "wait-eof"});
      first_start = "MORVA_FAKE_HELPER_SCRIPT='" + first_env.at("MORVA_FAKE_HELPER_SCRIPT") +
                    "' exec sh -c \"$SSH_ORIGINAL_COMMAND\"";
      auto env = test::fake_helper_env(dir.path(), later);
      later_start =
          "MORVA_FAKE_HELPER_SCRIPT='" + env.at("MORVA_FAKE_HELPER_SCRIPT") + "' exec sh -c \"$SSH_ORIGINAL_COMMAND\"";
      connection_helper = test::fake_helper_path();
    }
    std::string wrapper =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> '" +
        (dir / "commands.log").string() +
        "'\n"
        "case \"$SSH_ORIGINAL_COMMAND\" in\n"
        "  internal-sftp) exec /usr/lib/openssh/sftp-server ;;\n"
        "  \"'/tmp/morva-ssh-\"*\"'/helper 2>&1\") " +
        first_start +
        " ;;\n"
        "  \"'/tmp/morva-ssh-\"*\"/helper' 2>&1\") " +
        later_start +
        " ;;\n"
        "  *) exec sh -c \"$SSH_ORIGINAL_COMMAND\" ;;\n"
        "esac\n";
    test::write_file(dir / "wrapper.sh", wrapper);
    fs::permissions(dir / "wrapper.sh", fs::perms::owner_all);
    sshd.emplace(SshdOptions{.extra_lines = {"ForceCommand " + (dir / "wrapper.sh").string()}});
    if (!sshd->up()) {
      why = sshd->why();
      return;
    }
    relay.emplace(sshd->port());
    SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<uint16_t>(relay->port());
    p.username = "root";
    p.known_hosts_path = dir / "kh.json";
    p.auth = SshAuthSecret::private_key(sshd->root_key().string());
    p.ignore_host_key_verification = true;
    p.cipher = SshCipherPreference::ChaCha20Poly1305;
    SshConnectOptions o;
    o.events = page.events();
    auto source = ssh_connect(p, connection_helper, connect_time_transfer_options(), o);
    if (!source) {
      why = source.error().message();
      return;
    }
    session = source->session;
    remote_source_drop(*source);
    timing.recovery.backoff.clock = &recovery_clock;
    timing.recovery.backoff.sleeper = &recovery_sleeper;
  }
  ~SpeedWorld() {
    if (session.shared) (void)ssh_session_disconnect(session);
  }

  // Helper starts after the connection's own.
  int later_helper_starts() const {
    std::string log = fs::exists(dir / "commands.log") ? test::read_file(dir / "commands.log") : "";
    int n = 0;
    for (size_t at = 0; (at = log.find("/helper' 2>&1", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  TempDir dir;
  std::optional<SshdServer> sshd;
  std::optional<TcpRelay> relay;
  FakeSshPage page;
  SshSession session;
  platform::ManualClock recovery_clock;
  InstantSleeper recovery_sleeper{recovery_clock};
  SpeedTestTiming timing;
  std::string why;
};

// Every update of a test until its final one.
std::vector<SpeedTestUpdate> updates_until_end(Receiver<SpeedTestUpdate>& rx,
                                               const std::function<void(const SpeedTestUpdate&)>& each = {}) {
  std::vector<SpeedTestUpdate> out;
  for (;;) {
    auto u = rx.recv_timeout(120s);
    if (!u) {
      ADD_FAILURE() << "no final update";
      return out;
    }
    if (each) each(*u);
    out.push_back(std::move(*u));
    if (!std::holds_alternative<speed_update::Sample>(out.back()) &&
        !std::holds_alternative<speed_update::Restarted>(out.back()))
      return out;
  }
}

std::string final_text(const std::vector<SpeedTestUpdate>& updates) {
  if (updates.empty()) return "(none)";
  const auto& u = updates.back();
  if (std::holds_alternative<speed_update::Done>(u)) return "Done";
  if (std::holds_alternative<speed_update::Stopped>(u)) return "Stopped";
  if (auto* f = std::get_if<speed_update::Failed>(&u)) return "Failed: " + f->text;
  return "(not final)";
}

int restarts(const std::vector<SpeedTestUpdate>& updates) {
  return static_cast<int>(std::count_if(updates.begin(), updates.end(), [](const SpeedTestUpdate& u) {
    return std::holds_alternative<speed_update::Restarted>(u);
  }));
}

// Joins the worker after its final update (or, when a test fails waiting for
// one, after stopping it).
void join(SpeedTestStarted& started) {
  started.handle.cancel->store(true);
  if (started.handle.interrupt) started.handle.interrupt();
  if (started.handle.thread.joinable()) started.handle.thread.join();
}

TEST(SpeedTestSshd, AFiveSecondTestWithTheRealHelperMeasuresARate) {
  REQUIRE_SSHD();
  SpeedWorld world;
  ASSERT_TRUE(world.why.empty()) << world.why;
  auto started = speed_test_start(world.session, 0, world.timing);
  ASSERT_TRUE(started) << started.error().message();
  auto updates = updates_until_end(started->updates);
  join(*started);
  ASSERT_EQ(final_text(updates), "Done");
  EXPECT_EQ(restarts(updates), 0);
  const speed_update::Sample* last = nullptr;
  for (const auto& u : updates)
    if (auto* s = std::get_if<speed_update::Sample>(&u)) last = s;
  ASSERT_TRUE(last);
  EXPECT_GT(last->current.rate, 0.0);
  EXPECT_GE(last->current.time, 5s);
  EXPECT_EQ(world.later_helper_starts(), 1);
  // The operation lock went back with the source.
  auto lock = world.session.current()->operation_lock_acquire(nullptr, 0ms);
  EXPECT_TRUE(lock) << lock.error().message();
}

TEST(SpeedTestSshd, FifteenSecondsIsRefusedBeforeAnyHelperStarts) {
  REQUIRE_SSHD();
  SpeedWorld world;
  ASSERT_TRUE(world.why.empty()) << world.why;
  auto refused = speed_test_source_open(world.session, 15, std::make_shared<std::atomic<bool>>(false), world.timing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "unsupported speed test duration");
  // Through the worker: an index outside the table.
  auto started = speed_test_start(world.session, 7, world.timing);
  ASSERT_TRUE(started) << started.error().message();
  auto updates = updates_until_end(started->updates);
  join(*started);
  EXPECT_EQ(final_text(updates), "Failed: invalid input parameter");
  EXPECT_EQ(world.later_helper_starts(), 0);
  EXPECT_EQ(world.relay->connections(), 1);
}

TEST(SpeedTestSshd, ACutConnectionRestartsTheTestForItsWholeDuration) {
  REQUIRE_SSHD();
  SpeedWorld world;
  ASSERT_TRUE(world.why.empty()) << world.why;
  // The 10 s test, cut at its first sample: the helper's sending must still
  // be under way when the cut comes, however far a loaded machine lets the
  // client fall behind what the connection's buffers hold.
  auto started = speed_test_start(world.session, 1, world.timing);
  ASSERT_TRUE(started) << started.error().message();
  bool cut = false;
  auto updates = updates_until_end(started->updates, [&](const SpeedTestUpdate& u) {
    auto* s = std::get_if<speed_update::Sample>(&u);
    if (!cut && s) {
      world.relay->cut_all();
      cut = true;
    }
  });
  join(*started);
  ASSERT_TRUE(cut);
  ASSERT_EQ(final_text(updates), "Done");
  ASSERT_EQ(restarts(updates), 1);
  // After the restart the samples count from 0 again and reach the duration.
  auto restart = std::find_if(updates.begin(), updates.end(), [](const SpeedTestUpdate& u) {
    return std::holds_alternative<speed_update::Restarted>(u);
  });
  std::vector<SpeedTime> after;
  for (auto it = restart; it != updates.end(); ++it)
    if (auto* s = std::get_if<speed_update::Sample>(&*it)) {
      after.push_back(s->current.time);
      // The history holds the new measurement only.
      EXPECT_LE(s->history.front().time, s->current.time);
      EXPECT_LT(s->history.front().time, 3s);
    }
  ASSERT_FALSE(after.empty());
  EXPECT_LT(after.front(), 3s);
  EXPECT_GE(after.back(), 10s);
  EXPECT_EQ(world.relay->connections(), 2);
  EXPECT_EQ(world.later_helper_starts(), 2);
  auto kinds = world.page.event_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), 17), kinds.end());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 16), 1);
}

TEST(SpeedTestSshd, StopWhileTheWorkerWaitsEndsStoppedAndReleasesTheSession) {
  REQUIRE_SSHD();
  SpeedWorld world({"expect 6", "reply 0x85 " + kCaps, "expect 7", "reply 0x86 ", "wait-eof"});
  ASSERT_TRUE(world.why.empty()) << world.why;
  auto started = speed_test_start(world.session, 1, world.timing);
  ASSERT_TRUE(started) << started.error().message();
  auto first = started->updates.recv_timeout(60s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<speed_update::Sample>(*first));  // zero rates while it waits

  SpeedTestPanel panel;
  panel.state = SpeedTestPanelState::Running;
  panel.handle.emplace(std::move(started->handle));
  std::vector<std::string> log;
  speed_test_stop(panel, [&](std::string_view category, std::string_view message) {
    log.push_back(std::string(category) + ": " + std::string(message));
  });
  EXPECT_EQ(panel.state, SpeedTestPanelState::Stopped);
  EXPECT_EQ(log, (std::vector<std::string>{"Network speed: Network speed test stopped."}));
  std::optional<SpeedTestUpdate> last;
  while (auto u = started->updates.try_recv()) last = std::move(*u);
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<speed_update::Stopped>(*last));
  auto lock = world.session.current()->operation_lock_acquire(nullptr, 0ms);
  EXPECT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(ssh_session_is_connected(world.session));
  EXPECT_EQ(world.relay->connections(), 1);
}

// A helper that fails every test the same way makes the test recover three
// times and then report the last error.
void expect_bounded_restarts(const std::vector<std::string>& later, int expected_restarts) {
  SpeedWorld world(later);
  ASSERT_TRUE(world.why.empty()) << world.why;
  auto started = speed_test_start(world.session, 0, world.timing);
  ASSERT_TRUE(started) << started.error().message();
  // Without the bound the restarts would go on for ever: stop them well past it.
  int seen = 0;
  auto updates = updates_until_end(started->updates, [&](const SpeedTestUpdate& u) {
    if (std::holds_alternative<speed_update::Restarted>(u) && ++seen > 2 * kRecoveriesPerCallLimit) {
      started->handle.cancel->store(true);
      started->handle.interrupt();
    }
  });
  join(*started);
  EXPECT_EQ(final_text(updates), "Failed: unexpected end of file");
  EXPECT_EQ(restarts(updates), expected_restarts);
  EXPECT_EQ(world.relay->connections(), 1 + kRecoveriesPerCallLimit);
  EXPECT_EQ(world.later_helper_starts(), 1 + kRecoveriesPerCallLimit);
  auto kinds = world.page.event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 16), kRecoveriesPerCallLimit);
}

TEST(SpeedTestSshd, AHelperClosingAfterEveryStartRestartsThreeTimesThenFails) {
  REQUIRE_SSHD();
  expect_bounded_restarts({"expect 6", "reply 0x85 " + kCaps, "expect 7", "reply 0x86 ", "exit 0"}, 3);
}

TEST(SpeedTestSshd, AHelperClosingOnEveryRequestRecoversThreeTimesThenFails) {
  REQUIRE_SSHD();
  expect_bounded_restarts({"expect 6", "reply 0x85 " + kCaps, "expect 7", "exit 0"}, 0);
}

}  // namespace
}  // namespace morva::ssh
