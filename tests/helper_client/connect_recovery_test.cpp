// labels: root e2e
// The connect worker and session recovery over a real OpenSSH server and a
// fault relay: refusals with back-off (on an injected clock), a cancel in a
// back-off, the AES fallback, two threads recovering one session, a changed
// host key, a changed helper file, a remote folder removed by hand, the
// disconnect of a recovered session, and the bound on recoveries when a
// helper fails every discovery pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "helper_client/connect_worker.hpp"
#include "helper_client/helper_launch.hpp"
#include "helper_client/session_recovery.hpp"
#include "helper_client/ssh_connect.hpp"
#include "support/fake_helper_script.hpp"
#include "support/fake_ssh_page.hpp"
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
using test::FakeSshPage;
using test::SshdOptions;
using test::SshdServer;
using test::TcpRelay;
using test::TempDir;
using namespace std::chrono_literals;

// A sleeper that moves the manual clock on by the requested time and returns at once. Code that
// waits and then reads the same clock sees the full delay, while the test spends no real time. The
// clock is held by reference and must outlive the sleeper.
class InstantSleeper final : public Sleeper {
 public:
  explicit InstantSleeper(platform::ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override { clock_.advance(d); }

 private:
  platform::ManualClock& clock_;
};

const std::string& kCapsNoAes = test::kFakeHelperCapsNoAes;
const std::string kCapsAes =
    "{\"architecture\":\"x86_64\",\"aes_hardware\":true,\"device_streaming\":true,"
    "\"continuous_device_streaming\":true,\"configurable_stream_buffer\":true}";

// Host key checks are off by default here, so no prompt is expected. A test that counts prompts
// has to set ignore_host_key_verification back to false on the returned value. The default cipher
// is a fixed one; only a test that passes Auto leaves the choice open.
ssh::SshEndpointConfig root_endpoint(int port, const fs::path& known_hosts, const SshdServer& sshd,
                                          SshCipherPreference cipher = SshCipherPreference::ChaCha20Poly1305) {
  ssh::SshEndpointConfig e;
  e.host = "127.0.0.1";
  e.port = static_cast<uint16_t>(port);
  e.username = "root";
  e.auth = ssh::PrivateKeyAuth{sshd.root_key().string()};
  e.known_hosts_path = known_hosts.string();
  e.cipher = cipher;
  e.ignore_host_key_verification = true;
  return e;
}

struct WorkerRun {
  std::optional<ConnectReply> reply;
};

// Runs the worker on the calling thread with request id 7, so the reply has to be in the channel
// by the time the worker returns. With the default timing the back-offs use real time; pass a
// timing with an injected clock and sleeper to avoid the wait.
ConnectReply run_worker(FakeSshPage& page, ssh::SshEndpointConfig endpoint, const std::string& helper,
                        CancelFlag cancel, const ConnectWorkerTiming& timing = {}) {
  auto [tx, rx] = channel<ConnectReply>(0);
  ConnectJob job{std::move(endpoint), {}, page.prompts(), helper, helper, 7, page.events(), std::move(tx),
                 std::move(cancel), nullptr};
  ssh_connect_worker(std::move(job), timing);
  auto reply = rx.try_recv();
  EXPECT_TRUE(reply.has_value());
  // Exactly one reply.
  EXPECT_FALSE(rx.try_recv().has_value());
  return std::move(*reply);
}

TEST(ConnectWorker, FourRefusalsThenSuccessBackOffOneTwoFourEight) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  relay.refuse_next(4);
  TempDir dir;
  platform::ManualClock clock;
  InstantSleeper sleeper(clock);
  // The timing holds plain pointers to the clock and the sleeper, so both must live until
  // run_worker has returned.
  ConnectWorkerTiming timing;
  timing.recovery.backoff.clock = &clock;
  timing.recovery.backoff.sleeper = &sleeper;
  FakeSshPage page;
  auto reply = run_worker(page, root_endpoint(relay.port(), dir / "kh.json", sshd), test::helper_binary_path(),
                          std::make_shared<std::atomic<bool>>(false), timing);
  EXPECT_EQ(reply.request, 7u);
  auto* connected = std::get_if<ConnectedOutcome>(&reply.outcome);
  ASSERT_TRUE(connected) << std::get<Error>(reply.outcome).message();
  ASSERT_TRUE(connected->disks) << connected->disks.error().message();
  EXPECT_EQ(relay.connections(), 5);  // discovery runs on the same connection

  auto events = page.take_events();
  std::vector<uint8_t> kinds;
  std::vector<uint64_t> delays;
  std::vector<int> reconnects;
  for (const auto& e : events) {
    kinds.push_back(ssh_progress_event_kind(e));
    if (auto* b = std::get_if<progress::RetryBackoff>(&e)) delays.push_back(b->delay_seconds);
    if (auto* r = std::get_if<progress::Reconnect>(&e)) {
      reconnects.push_back(r->attempt);
      // The limit counts all attempts, while r->attempt counts the repeats: the first try plus
      // reconnects 1 to 4 make the five connections above.
      EXPECT_EQ(r->limit, 5);
    }
  }
  EXPECT_EQ(delays, (std::vector<uint64_t>{1, 2, 4, 8}));
  EXPECT_EQ(reconnects, (std::vector<int>{1, 2, 3, 4}));
  std::vector<uint8_t> head(kinds.begin(), kinds.begin() + 16);
  // Four refusals of four events each fill the first 16 places; what follows belongs to the
  // attempt that succeeds.
  EXPECT_EQ(head, (std::vector<uint8_t>{0, 17, 13, 15, 0, 17, 13, 15, 0, 17, 13, 15, 0, 17, 13, 15}));
  std::vector<uint8_t> tail(kinds.begin() + 16, kinds.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0, 1, 2, 3, 4, 16, 5, 6}));
  // The sleeper adds each delay to the clock, so it must have moved by at least 1 + 2 + 4 + 8 = 15
  // seconds. This shows that the announced delays were also slept.
  EXPECT_GE(clock.steady_now() - std::chrono::steady_clock::time_point{}, 15s);
  { auto d_ = ssh_session_disconnect(connected->session); ASSERT_TRUE(d_) << d_.error().message(); }
}

TEST(ConnectWorker, ACancelDuringABackOffEndsAtOnce) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  // Far more refusals than the test can use up, so no attempt succeeds and only the cancel can end
  // the run.
  relay.refuse_next(100);
  TempDir dir;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  FakeSshPage page;
  // Watches the events from a second thread, because the worker keeps this one busy. It gives up
  // after 500 polls of 10 ms, about five seconds, and then cancels all the same, so a missing
  // event leads to a failed check and not to a test that hangs.
  std::thread canceller([&] {
    for (int i = 0; i < 500; ++i) {
      auto kinds = page.event_kinds();
      // Kind 13 comes once with each back-off. Its second appearance means that the one-second
      // wait is over and the two-second wait is beginning.
      if (std::count(kinds.begin(), kinds.end(), 13) >= 2) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel->store(true);
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = run_worker(page, root_endpoint(relay.port(), dir / "kh.json", sshd), test::helper_binary_path(), cancel);
  // Without a cancel the first two back-offs alone would take 1 + 2 = 3 seconds, so a time under
  // 2.9 seconds means that the second one was cut short.
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  auto* failed = std::get_if<Error>(&reply.outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "SSH connection cancelled");
  // The cancel came in the middle of the 2-second back-off, not after it.
  EXPECT_LT(took, 2900ms);
  // One connection before each of the two back-offs; after the cancel no third attempt is made.
  EXPECT_EQ(relay.connections(), 2);
}

TEST(ConnectWorker, AHelperWithoutAesMakesOneReconnectWithChaChaAndNoSecondPrompt) {
  REQUIRE_SSHD();
  TempDir dir;
  // The script is set in the server's environment, so the helper of each connection plays it from
  // the start: it reports no AES, answers the next request with an empty list and waits for the
  // channel to close.
  auto env = test::fake_helper_env(dir.path(), {"expect 6", "reply 0x85 " + kCapsNoAes, "expect 3", "reply 0x83 []",
                                                "wait-eof"});
  SshdServer sshd(SshdOptions{.set_env = env});
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  // Makes this machine count as having AES whatever its processor, so that the helper's answer
  // alone decides the fallback.
  local_processor_aes_override(true);
  // The page has one answer ready. The reconnect must rely on the trust given on the first
  // connection, as the count of prompts below checks.
  FakeSshPage page({answer::HostKey{HostKeyDecision::TrustOnce}});
  auto endpoint = root_endpoint(relay.port(), dir / "kh.json", sshd, SshCipherPreference::Auto);
  endpoint.ignore_host_key_verification = false;
  auto reply = run_worker(page, endpoint, test::fake_helper_path(), std::make_shared<std::atomic<bool>>(false));
  // Cleared before the assertions: a failing ASSERT returns from the test at once and would leave
  // the override on for later tests.
  local_processor_aes_override(std::nullopt);
  auto* connected = std::get_if<ConnectedOutcome>(&reply.outcome);
  ASSERT_TRUE(connected) << std::get<Error>(reply.outcome).message();
  // The first connection learns that the helper has no AES, and the second replaces it with
  // ChaCha20.
  EXPECT_EQ(relay.connections(), 2);
  EXPECT_EQ(page.asked().size(), 1u);
  auto details = connected->session.current()->details();
  EXPECT_EQ(details.cipher, "chacha20-poly1305@openssh.com");
  ASSERT_TRUE(connected->disks);
  { auto d_ = ssh_session_disconnect(connected->session); ASSERT_TRUE(d_) << d_.error().message(); }

  // A fixed AES preference: no reconnect.
  FakeSshPage fixed_page;
  // This endpoint ignores the host key again, so a page without answers is enough.
  auto fixed = root_endpoint(relay.port(), dir / "kh.json", sshd, SshCipherPreference::Aes256Gcm);
  auto second = run_worker(fixed_page, fixed, test::fake_helper_path(), std::make_shared<std::atomic<bool>>(false));
  auto* ok = std::get_if<ConnectedOutcome>(&second.outcome);
  ASSERT_TRUE(ok) << std::get<Error>(second.outcome).message();
  // The relay's count goes on from the first part, so 3 means exactly one new connection, although
  // the helper again reports no AES.
  EXPECT_EQ(relay.connections(), 3);
  EXPECT_EQ(ok->session.current()->details().cipher, "aes256-gcm@openssh.com");
  { auto d_ = ssh_session_disconnect(ok->session); ASSERT_TRUE(d_) << d_.error().message(); }
}

struct LostSession {
  std::optional<RemoteSource> source;
  SshSession session;
};

// Connects through ssh_connect directly, without the worker, and sends the events to the page.
// Events of a later recovery arrive there too, so the page has to outlive the session.
Result<RemoteSource> connect_root(const SshdServer& sshd, int port, const fs::path& helper, FakeSshPage& page,
                                  const fs::path& known_hosts) {
  SshConnectParams p = test::root_connect_params(sshd, port, known_hosts);
  SshConnectOptions o;
  o.events = page.events();
  return ssh_connect(p, helper, connect_time_transfer_options(), o);
}

// The status is polled because the loss need not show at the moment the relay cuts the connection.
// Call this before a recovery, so that it starts from a session already known to be lost.
void wait_lost(const SshSession& s) {
  EXPECT_TRUE(test::wait_until([&] { return ssh_session_snapshot(s).status == kSessionLost; }));
}

// Owns the injected clock and sleeper for one test. timing() hands out pointers to these members,
// so the object must stay alive and in place while a recovery uses the result.
struct FastRecovery {
  platform::ManualClock clock;
  InstantSleeper sleeper{clock};
  RecoveryTiming timing() {
    RecoveryTiming t;
    t.backoff.clock = &clock;
    t.backoff.sleeper = &sleeper;
    return t;
  }
};

TEST(SessionRecovery, TwoThreadsMakeOneNewConnectionAndDisconnectClosesBoth) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  TempDir dir;
  FakeSshPage page;
  auto source = connect_root(sshd, relay.port(), test::helper_binary_path(), page, dir / "kh.json");
  ASSERT_TRUE(source) << source.error().message();
  // The session handle is copied out before the source is dropped; from here on the test works
  // with the session alone.
  SshSession session = source->session;
  remote_source_drop(*source);
  // The name is noted while the first connection is at hand, to check later that the recovery
  // removed this very folder.
  std::string lost_folder = session.initial->remote_directory();
  relay.cut_all();
  wait_lost(session);
  // The lost connection's folder is still there; recovery removes it.
  ASSERT_TRUE(fs::exists(lost_folder));
  FastRecovery fast;
  auto timing = fast.timing();
  std::optional<Result<SshSession>> a, b;
  // Both threads are given the same handle at about the same time. Whichever comes second must end
  // up with the connection that the first one makes.
  std::thread ta([&] { a = ssh_session_recover(session, timing); });
  std::thread tb([&] { b = ssh_session_recover(session, timing); });
  ta.join();
  tb.join();
  ASSERT_TRUE(*a) << (*a).error().message();
  ASSERT_TRUE(*b) << (*b).error().message();
  // Equal pointers show that both callers got the same replacement, and the next check shows that
  // it is not the lost connection handed back.
  EXPECT_EQ((*a)->initial, (*b)->initial);
  EXPECT_NE((*a)->initial, session.initial);
  // The original connection and one replacement. A recovery by each thread on its own would give
  // 3.
  EXPECT_EQ(relay.connections(), 2);
  EXPECT_FALSE(fs::exists(lost_folder));
  auto kinds = page.event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 16), 1);
  EXPECT_TRUE(ssh_session_is_connected(session));  // the handle's current is the replacement
  EXPECT_TRUE(remote_inventory_fetch(session));

  std::string new_folder = (*a)->initial->remote_directory();
  { auto d_ = ssh_session_disconnect(session); ASSERT_TRUE(d_) << d_.error().message(); }
  // The disconnect went through the old handle, yet it must close the lost connection as well as
  // the replacement.
  EXPECT_TRUE(session.initial->closed_flag());
  EXPECT_TRUE((*a)->initial->closed_flag());
  EXPECT_FALSE(fs::exists(new_folder));
}

TEST(SessionRecovery, AChangedHostKeyOrHelperEndsRecoveryAndAFolderRemovedByHandIsFine) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  TempDir dir;
  // The test works on its own copy, since a later block changes the helper file and the real
  // binary must stay as it is.
  fs::copy_file(test::helper_binary_path(), dir / "helper");
  FakeSshPage page;
  FastRecovery fast;

  {  // A folder removed by hand: the cleanup still succeeds.
    auto source = connect_root(sshd, relay.port(), dir / "helper", page, dir / "kh.json");
    ASSERT_TRUE(source) << source.error().message();
    SshSession session = source->session;
    remote_source_drop(*source);
    // Removed before the connection is cut, so the recovery finds no folder to clean up and must
    // not take that for a failure.
    fs::remove_all(session.initial->remote_directory());
    relay.cut_all();
    wait_lost(session);
    auto recovered = ssh_session_recover(session, fast.timing());
    ASSERT_TRUE(recovered) << recovered.error().message();
    { auto d_ = ssh_session_disconnect(session); ASSERT_TRUE(d_) << d_.error().message(); }
  }
  {  // A touched helper: refused before any connection.
    auto source = connect_root(sshd, relay.port(), dir / "helper", page, dir / "kh.json");
    ASSERT_TRUE(source) << source.error().message();
    SshSession session = source->session;
    remote_source_drop(*source);
    relay.cut_all();
    wait_lost(session);
    {
      std::ofstream touch(dir / "helper", std::ios::app | std::ios::binary);
      // One more byte at the end is enough to make the file differ from the one the session was
      // started with.
      touch << 'x';
    }
    // The blocks share one relay, so its count already includes earlier connections and only the
    // difference tells something.
    int before = relay.connections();
    auto recovered = ssh_session_recover(session, fast.timing());
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message(), "SSH helper changed before reconnect");
    EXPECT_EQ(recovered.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(relay.connections(), before);
    // Puts the unchanged helper back for the next block. The removal comes first because copy_file
    // without options fails when the target exists.
    fs::remove(dir / "helper");
    fs::copy_file(test::helper_binary_path(), dir / "helper");
  }
  {  // The other host key: one attempt, refused, no further attempts.
    auto source = connect_root(sshd, relay.port(), dir / "helper", page, dir / "kh.json");
    ASSERT_TRUE(source) << source.error().message();
    SshSession session = source->session;
    remote_source_drop(*source);
    // The server changes its key before the cut, so that the first recovery attempt already meets
    // the new one.
    ASSERT_TRUE(sshd.restart(1)) << sshd.why();
    relay.cut_all();
    wait_lost(session);
    int before = relay.connections();
    auto recovered = ssh_session_recover(session, fast.timing());
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message(), kUnknownServerKeyText);
    // A refusal by the relay would be tried again after a back-off; a changed key must end the
    // recovery after this single connection.
    EXPECT_EQ(relay.connections(), before + 1);
  }
}

TEST(SessionRecovery, AHelperFailingEveryDiscoveryPassEndsAfterThreeRecoveries) {
  REQUIRE_SSHD();
  TempDir dir;
  auto sequence = test::fake_helper_env(dir / "", {"expect 6", "reply 0x85 " + kCapsAes, "expect 3", "reply 0x83 []",
                                                   "wait-eof"});
  // The second script gets a folder of its own, so that both can exist side by side.
  fs::create_directories(dir / "later");
  // This helper reports its capabilities, reads the next request and exits without an answer, so a
  // discovery pass sees the channel close where a reply is due.
  auto later = test::fake_helper_env(dir / "later", {"expect 6", "reply 0x85 " + kCapsAes, "expect 3", "exit 0"});
  // The connection sequence starts the helper as 'dir'/helper, the later
  // starts as 'dir/helper': each gets its own script.
  std::string wrapper =
      "#!/bin/sh\n"
      "case \"$SSH_ORIGINAL_COMMAND\" in\n"
      "  internal-sftp) exec /usr/lib/openssh/sftp-server ;;\n"
      "  \"'/tmp/morva-ssh-\"*\"'/helper 2>&1\") MORVA_FAKE_HELPER_SCRIPT='" +
      sequence.at("MORVA_FAKE_HELPER_SCRIPT") +
      "' exec sh -c \"$SSH_ORIGINAL_COMMAND\" ;;\n"
      "  \"'/tmp/morva-ssh-\"*\"/helper' 2>&1\") MORVA_FAKE_HELPER_SCRIPT='" +
      later.at("MORVA_FAKE_HELPER_SCRIPT") +
      "' exec sh -c \"$SSH_ORIGINAL_COMMAND\" ;;\n"
      "  *) exec sh -c \"$SSH_ORIGINAL_COMMAND\" ;;\n"
      "esac\n";
  // The shell takes the first pattern that fits, and only the place of the closing quote tells the
  // two starts apart: '/tmp/morva-ssh-1'/helper gets the first script and
  // '/tmp/morva-ssh-1/helper' the second. Any other command runs unchanged.
  test::write_file(dir / "wrapper.sh", wrapper);
  fs::permissions(dir / "wrapper.sh", fs::perms::owner_all);
  // ForceCommand makes the server run the wrapper for every command and pass the requested one in
  // SSH_ORIGINAL_COMMAND.
  SshdServer sshd(SshdOptions{.extra_lines = {"ForceCommand " + (dir / "wrapper.sh").string()}});
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  FakeSshPage page;
  auto source = connect_root(sshd, relay.port(), test::fake_helper_path(), page, dir / "kh.json");
  ASSERT_TRUE(source) << source.error().message();
  SshSession session = source->session;
  remote_source_drop(*source);
  FastRecovery fast;
  InventoryOptions options;
  // The recoveries inside the fetch use the injected clock too, so their back-offs cost no real
  // time.
  options.recovery = fast.timing();
  auto disks = remote_inventory_fetch(session, options);
  ASSERT_FALSE(disks);
  EXPECT_EQ(disks.error().kind(), ErrorKind::UnexpectedEof) << disks.error().message();
  // The first connection and three recoveries make 1 + 3 = 4. A fifth would mean that the bound on
  // recoveries does not hold.
  EXPECT_EQ(relay.connections(), 4);
  auto kinds = page.event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 16), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 5), 4);
  (void)ssh_session_disconnect(session);
}

}  // namespace
}  // namespace morva::ssh
