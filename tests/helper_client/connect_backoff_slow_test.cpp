// labels: root e2e slow
// In real time: four connections refused by the relay and the fifth accepted
// make the connect worker wait the real back-offs of 1, 2, 4 and 8 seconds on
// the system clock and sleeper (the injected-clock run of the same case is in
// connect_recovery_test.cpp), with the same events and outcome.
#include <gtest/gtest.h>

#include <filesystem>

#include "helper_client/connect_worker.hpp"
#include "support/fake_ssh_page.hpp"
#include "support/helper_client.hpp"
#include "support/loop_device.hpp"
#include "support/sshd_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;

// The worker runs on the test's own thread and really sleeps, so this case takes at least 1 + 2 +
// 4 + 8 = 15 seconds.
TEST(ConnectWorkerRealTime, FourRefusalsThenSuccessWaitTheRealBackOffs) {
  MORVA_REQUIRE_ROOT();
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "OpenSSH server is not installed";
  test::SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  test::TcpRelay relay(sshd.port());
  // Must be set before the worker starts, since the first attempt has to meet a refusal already.
  // The relay counts refused connections too, which gives 4 + 1 = 5 at the end.
  relay.refuse_next(4);
  test::TempDir dir;
  ssh::SshEndpointConfig endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = static_cast<uint16_t>(relay.port());
  endpoint.username = "root";
  endpoint.auth = ssh::PrivateKeyAuth{sshd.root_key().string()};
  endpoint.known_hosts_path = (dir / "kh.json").string();
  endpoint.cipher = SshCipherPreference::ChaCha20Poly1305;
  endpoint.ignore_host_key_verification = true;

  test::FakeSshPage page;
  auto [tx, rx] = channel<ConnectReply>(0);
  // The number 9 is the request id, which the reply must carry back unchanged.
  ConnectJob job{std::move(endpoint),
                 {},
                 page.prompts(),
                 test::helper_binary_path(),
                 test::helper_binary_path(),
                 9,
                 page.events(),
                 std::move(tx),
                 std::make_shared<std::atomic<bool>>(false),
                 nullptr};
  ssh_connect_worker(std::move(job));  // the system clock and sleeper
  // try_recv does not wait: the reply must already be in the channel when the worker returns. The
  // second try_recv below shows that there is no other reply.
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(reply->request, 9u);
  auto* connected = std::get_if<ConnectedOutcome>(&reply->outcome);
  // The message after the assertion is evaluated only when it fails. Reading the Error from an
  // outcome that holds a connection would throw.
  ASSERT_TRUE(connected) << std::get<Error>(reply->outcome).message();
  ASSERT_TRUE(connected->disks) << connected->disks.error().message();
  EXPECT_EQ(relay.connections(), 5);

  std::vector<uint8_t> kinds;
  std::vector<uint64_t> delays;
  std::vector<int> reconnects;
  for (const auto& e : page.take_events()) {
    kinds.push_back(ssh_progress_event_kind(e));
    if (auto* b = std::get_if<progress::RetryBackoff>(&e)) {
      delays.push_back(b->delay_seconds);
      EXPECT_EQ(b->reason, kBackoffReasonReconnect);
    }
    if (auto* r = std::get_if<progress::Reconnect>(&e)) reconnects.push_back(r->attempt);
  }
  EXPECT_EQ(delays, (std::vector<uint64_t>{1, 2, 4, 8}));
  EXPECT_EQ(reconnects, (std::vector<int>{1, 2, 3, 4}));
  // The slices below need at least 16 events. Without this check a shorter list would put
  // kinds.begin() + 16 past the end.
  ASSERT_GE(kinds.size(), 16u);
  std::vector<uint8_t> head(kinds.begin(), kinds.begin() + 16);
  // Each refused attempt gives the same four kinds, 0, 17, 13, 15, so four refusals give 4 * 4 =
  // 16 events.
  EXPECT_EQ(head, (std::vector<uint8_t>{0, 17, 13, 15, 0, 17, 13, 15, 0, 17, 13, 15, 0, 17, 13, 15}));
  std::vector<uint8_t> tail(kinds.begin() + 16, kinds.end());
  // The fifth attempt starts with 0 again but goes on to the events of a working connection, with
  // no further back-off.
  EXPECT_EQ(tail, (std::vector<uint8_t>{0, 1, 2, 3, 4, 16, 5, 6}));
  // The session is closed while the server and the relay still run, as both are locals that end
  // with the test.
  auto closed = ssh_session_disconnect(connected->session);
  EXPECT_TRUE(closed) << closed.error().message();
}

}  // namespace
}  // namespace morva::ssh
