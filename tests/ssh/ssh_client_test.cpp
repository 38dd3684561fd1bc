// labels: root e2e
// One SSH connection attempt against a real OpenSSH server on loopback: the
// offered cipher and the negotiated one, the host key as ssh-keygen prints it,
// password and key logins, remote commands with their output bound and
// status, and the transport faults a relay makes (refusal, reset, silence).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ssh/ssh_client.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::SshdOptions;
using test::SshdServer;
using test::TcpRelay;
using C = SshCipherPreference;

// Drives the SSH client layer end to end: settings go into ssh_connect_attempt, the client it
// returns is authenticated with a key, and commands or raw channels then run on it. Tests that
// need a fault put a TcpRelay between client and server and refuse, cut or stall the traffic
// there. Two tests need no SSH server, one using a bare listening socket and one a cancel flag
// that is already set. The skips in the macro return from the function they stand in, so it
// belongs directly in a test body, before the server is created.
#define REQUIRE_SSHD()                                                                 \
  MORVA_REQUIRE_ROOT();                                                                \
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "OpenSSH server is not installed"

// The host key entry takes its host and port from the settings, so those are filled in first.
// Verification is turned off, so an attempt needs neither a known-hosts file nor somebody to
// answer a prompt.
SshAttemptSettings root_settings(int port, C cipher = C::ChaCha20Poly1305) {
  SshAttemptSettings s;
  s.host = "127.0.0.1";
  s.port = static_cast<uint16_t>(port);
  s.username = "root";
  s.cipher = cipher;
  s.host_key.host = s.host;
  s.host_key.port = s.port;
  s.host_key.ignore_host_key_verification = true;
  return s;
}

// The port is passed apart from the server because it may be a relay's, while the key still comes
// from the server behind it.
Result<SshClientPtr> root_login(const SshdServer& sshd, int port, C cipher = C::ChaCha20Poly1305) {
  auto client = MORVA_TRY(ssh_connect_attempt(root_settings(port, cipher)));
  MORVA_TRY(client->authenticate_key(sshd.root_key().string(), nullptr, nullptr));
  return client;
}

TEST(SshClient, EachOfferedCipherIsTheNegotiatedOneAndTheHostKeyMatchesSshKeygen) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  for (C cipher : {C::Aes128Gcm, C::Aes256Gcm, C::ChaCha20Poly1305}) {
    auto client = ssh_connect_attempt(root_settings(sshd.port(), cipher));
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->negotiated_cipher(), *ssh_cipher_wire_name(cipher));
    EXPECT_EQ((*client)->host_key().algorithm, "ssh-ed25519");
    EXPECT_EQ((*client)->host_key().fingerprint, sshd.host_key_fingerprint(0));
    // "SHA256:" is 7 characters and a 32-byte digest in base64 without padding is 43, which makes
    // 50.
    EXPECT_EQ((*client)->host_key().fingerprint.size(), 50u);
  }
}

TEST(SshClient, ACipherTheServerLacksFailsTheAttempt) {
  REQUIRE_SSHD();
  SshdServer sshd(SshdOptions{.ciphers = "chacha20-poly1305@openssh.com"});
  ASSERT_TRUE(sshd.up()) << sshd.why();
  auto aes = ssh_connect_attempt(root_settings(sshd.port(), C::Aes128Gcm));
  ASSERT_FALSE(aes);
  // The failure has to come from the negotiation itself. A time-out here would mean that the
  // client waited for an agreement that could not come about.
  EXPECT_NE(aes.error().kind(), ErrorKind::TimedOut);
  // The same server accepts the cipher it does have, which shows that the refusal above was about
  // the cipher and not about a broken server.
  auto chacha = ssh_connect_attempt(root_settings(sshd.port(), C::ChaCha20Poly1305));
  ASSERT_TRUE(chacha) << chacha.error().message();
}

TEST(SshClient, RemoteCommandsBoundTheirOutputAndReportTheirStatus) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  auto client = root_login(sshd, sshd.port());
  ASSERT_TRUE(client) << client.error().message();
  auto& c = **client;
  EXPECT_TRUE(remote_command_run(c, "true"));
  // The command writes 20,000 x to its output and a line to its error stream, then exits with 3.
  // The message must carry the status and exactly 8,192 characters of diagnostics, all of them x.
  auto failed = remote_command_run(c, "head -c 20000 /dev/zero | tr '\\0' x; echo err >&2; exit 3");
  ASSERT_FALSE(failed);
  const std::string prefix = "remote command failed (status Some(3)); diagnostics: ";
  ASSERT_TRUE(failed.error().message().starts_with(prefix)) << failed.error().message();
  EXPECT_EQ(failed.error().message().size(), prefix.size() + 8192);
  EXPECT_EQ(failed.error().message().substr(prefix.size()), std::string(8192, 'x'));

  // A path with a single quote and a space survives the shell.
  test::TempDir dir;
  fs::path odd = dir / "it's a file";
  EXPECT_TRUE(remote_command_run(c, "printf ok > " + shell_quote(odd.string())));
  EXPECT_EQ(test::read_file(odd), "ok");
  // The remote shell kills itself, so it ends by a signal and there is no exit code to report: the
  // status is None, not a number.
  auto killed = remote_command_run(c, "kill -9 $$");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().message().starts_with("remote command failed (status None)")) << killed.error().message();
}

TEST(SshClient, ShellQuoteTable) {
  // Single quotes keep $, backticks and double quotes literal. A single quote can't stand inside
  // them, so a'b closes the quotes, adds an escaped quote and opens them again: 'a'\''b'. Empty
  // input gives '' so that it still counts as an argument.
  struct Case {
    std::string in, out;
  } cases[] = {{"", "''"}, {"abc", "'abc'"}, {"a'b", "'a'\\''b'"}, {"'", "''\\'''"}, {"$x `y` \"z\"", "'$x `y` \"z\"'"}};
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(SshClient, RelayFaultsGiveTheirKinds) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  relay.refuse_next(1);
  auto refused = ssh_connect_attempt(root_settings(relay.port()));
  ASSERT_FALSE(refused);
  // The relay counts the refused connection, and the client sees it as a reset. The port without a
  // listener further down gives ConnectionRefused instead, so the two kinds stay distinguishable.
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionReset) << refused.error().message();
  EXPECT_EQ(relay.connections(), 1);
  auto ok = ssh_connect_attempt(root_settings(relay.port()));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(relay.connections(), 2);

  // A closed port.
  auto nothing = ssh_connect_attempt(root_settings(test::free_loopback_port()));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind(), ErrorKind::ConnectionRefused);

  // A host that resolves to nothing.
  auto s = root_settings(sshd.port());
  // Names under .invalid are reserved and never resolve, so the result doesn't depend on the
  // network the test runs in.
  s.host = "no-such-host.invalid";
  auto unresolved = ssh_connect_attempt(s);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "could not resolve to any address");
  EXPECT_EQ(unresolved.error().kind(), ErrorKind::InvalidInput);
}

TEST(SshClient, ASilentListenerTimesOutAfterTheAttemptLimit) {
  MORVA_REQUIRE_ROOT();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever accepts on this socket. The kernel still completes the TCP handshake for a queued
  // connection, so the client connects and then waits for a server greeting that doesn't come,
  // until the 600 ms limit ends the attempt.
  listen(s, 4);
  socklen_t len = sizeof a;
  // The address was bound with port 0, so the kernel chose a free port; this reads it back for the
  // settings.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto settings = root_settings(ntohs(a.sin_port));
  settings.timing.attempt_limit = std::chrono::milliseconds(600);
  auto r = ssh_connect_attempt(settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(r.error().message(), "SSH operation timed out");
  close(s);
}

TEST(SshClient, ACancelFlagStopsTheAttempt) {
  MORVA_REQUIRE_ROOT();
  // The flag is set before the attempt starts, so the outcome is the same whether or not something
  // listens on port 22. The settings hold a pointer to it, so it has to outlive the attempt.
  std::atomic<bool> cancel{true};
  auto settings = root_settings(22);
  settings.cancel = &cancel;
  auto r = ssh_connect_attempt(settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message(), "SSH connection cancelled");
}

TEST(SshClient, AResetTransportIsSeenAsClosed) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  auto client = root_login(sshd, relay.port());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_FALSE((*client)->is_closed());
  relay.cut_all();
  // The client notices the reset in its own time. Waiting for it here means that the next command
  // starts on a connection known to be closed and must fail with NotConnected.
  EXPECT_TRUE(test::wait_until([&] { return (*client)->is_closed(); }));
  auto after = remote_command_run(**client, "true");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::NotConnected);
}

// A transport reset while a stream's reader lags behind it (the channel's
// buffer full, libssh taking in the rest): the reader gets what the client
// holds and then the end of the stream, never a stream that just falls
// silent. Each round is one connection whose reader takes 64 KiB a
// millisecond, slower than loopback delivers.
TEST(SshClient, AResetUnderALaggingReaderEndsItsStream) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    TcpRelay relay(sshd.port());
    auto client = root_login(sshd, relay.port());
    ASSERT_TRUE(client) << client.error().message();
    auto channel = (*client)->exec("cat /dev/zero", nullptr, false);
    ASSERT_TRUE(channel) << channel.error().message();
    std::vector<uint8_t> buffer(64 << 10);
    uint64_t got = 0;
    // Empty until the relay is cut. An error or an end of stream is accepted only once this is
    // set, so a stream that breaks off early fails the test.
    std::optional<std::chrono::steady_clock::time_point> cut_at;
    for (;;) {
      auto r = (*channel)->read_some(buffer, std::chrono::milliseconds(100));
      if (!r) {
        EXPECT_TRUE(cut_at) << r.error().message();
        break;
      }
      if (r->end) {
        EXPECT_TRUE(cut_at);
        break;
      }
      got += r->bytes;
      // With a 64 KiB buffer, 16 MiB takes at least 256 reads with a pause after each, which gives
      // the sender time to get ahead before the cut.
      if (!cut_at && got >= (16u << 20)) {
        relay.cut_all();
        cut_at = std::chrono::steady_clock::now();
      }
      // A read that times out without data simply goes round again, so this deadline, counted from
      // the cut, is what catches a reader left waiting forever.
      ASSERT_FALSE(cut_at && std::chrono::steady_clock::now() - *cut_at > test::kConditionDeadline)
          << "the stream fell silent after the reset";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(test::wait_until([&] { return (*client)->is_closed(); }));
  }
}

TEST(SshClient, UnansweredKeepAlivesEndTheConnection) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  auto settings = root_settings(relay.port());
  settings.timing.keepalive_interval = std::chrono::milliseconds(100);
  auto client = ssh_connect_attempt(settings);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->authenticate_key(sshd.root_key().string(), nullptr, nullptr));
  // Answered keep-alives keep it open.
  EXPECT_TRUE(test::wait_until([&] { return (*client)->keepalives_sent() >= 3 || (*client)->is_closed(); }));
  // The wait above also stops when the connection closes, so a connection lost in spite of
  // answered keep-alives shows up here at once and not as an expired wait.
  EXPECT_FALSE((*client)->is_closed());
  EXPECT_GE((*client)->keepalives_sent(), 3);
  // Stalling leaves the TCP connection standing but silent, so it must be the missing keep-alive
  // answers that close the client, not a reset.
  relay.stall(true);
  EXPECT_TRUE(test::wait_until([&] { return (*client)->is_closed(); }));
  relay.stall(false);
}

}  // namespace
}  // namespace morva::ssh

namespace morva::ssh {
namespace {
// A long stream keeps the session's keys: the server sees one key exchange,
// and every byte of the file arrives in order.
TEST(SshClient, ALongStreamNeedsNoFurtherKeyExchange) {
  REQUIRE_SSHD();
  // The exchanges are counted from the server's own log, and sshd writes its key exchange messages
  // only at debug level.
  SshdServer sshd(SshdOptions{.log_level = "DEBUG1"});
  ASSERT_TRUE(sshd.up()) << sshd.why();
  test::TempDir dir;
  const fs::path source = dir / "source.bin";
  std::string block = test::random_bytes(1 << 20, 7);
  {
    std::string all;
    // 48 copies of a 1 MiB block make a 48 MiB file.
    for (int i = 0; i < 48; ++i) all += block;
    test::write_file(source, all);
  }
  auto client = root_login(sshd, sshd.port());
  ASSERT_TRUE(client) << client.error().message();
  auto channel = (*client)->exec("cat " + shell_quote(source.string()), nullptr, false);
  ASSERT_TRUE(channel) << channel.error().message();
  std::string got;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    auto r = (*channel)->read_some(buffer, std::chrono::milliseconds(500));
    ASSERT_TRUE(r) << r.error().message();
    // The bytes are appended before the end is tested, so data that arrives together with the end
    // mark is kept.
    got.append(reinterpret_cast<const char*>(buffer.data()), r->bytes);
    if (r->end) break;
  }
  const fs::path copy = dir / "copy.bin";
  test::write_file(copy, got);
  EXPECT_EQ(test::run_child({"cmp", source.string(), copy.string()}).exit_code, 0);
  EXPECT_TRUE(remote_command_run(**client, "true"));
  const std::string log = test::read_file(sshd.dir() / "sshd.log");
  size_t exchanges = 0;
  for (size_t at = log.find("SSH2_MSG_KEXINIT received"); at != std::string::npos;
       at = log.find("SSH2_MSG_KEXINIT received", at + 1))
    ++exchanges;
  // The one exchange is the one that opened the connection; a rekey during the stream would log a
  // second.
  EXPECT_EQ(exchanges, 1u);
}

// Small writes keep arriving while the connection's thread sends what came
// before: every byte reaches the remote file in order.
TEST(SshClient, WritesInSmallPiecesArriveWhole) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  test::TempDir dir;
  const fs::path copy = dir / "copy.bin";
  const std::string data = test::random_bytes(12 << 20, 9);
  auto client = root_login(sshd, sshd.port());
  ASSERT_TRUE(client) << client.error().message();
  auto channel = (*client)->exec("cat > " + shell_quote(copy.string()), nullptr, false);
  ASSERT_TRUE(channel) << channel.error().message();
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t at = 0; at < data.size();) {
    // Pieces run from 1,000 to 3,999 bytes, and the last is cut to what remains. At offset 0 the
    // piece is 1,000 bytes, at offset 1,000 it is 2,000.
    const size_t piece = std::min<size_t>(data.size() - at, 1000 + at % 3000);
    auto w = (*channel)->write_some(std::span(bytes + at, piece), std::chrono::milliseconds(5000));
    ASSERT_TRUE(w) << w.error().message();
    // The outer result carries a transport error, the inner value the number of bytes taken; an
    // empty inner value means that no room appeared within 5 seconds.
    ASSERT_TRUE(*w) << "no room within the wait at " << at;
    // A write may take less than the piece, so the offset moves by what was taken. Moving by the
    // piece size would leave gaps in the file.
    at += **w;
  }
  // The remote cat runs until its input ends. Without this the wait below would use up its 20
  // seconds, and the exit status and the copy can be judged only after cat has finished.
  ASSERT_TRUE((*channel)->end_write());
  ASSERT_TRUE((*channel)->wait_closed(std::chrono::milliseconds(20000), nullptr));
  EXPECT_EQ((*channel)->exit_status(), 0);
  const fs::path source = dir / "source.bin";
  test::write_file(source, data);
  EXPECT_EQ(test::run_child({"cmp", source.string(), copy.string()}).exit_code, 0);
}

TEST(SshClient, ManyCommandsInARowThroughTheRelay) {
  REQUIRE_SSHD();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();
  TcpRelay relay(sshd.port());
  auto client = root_login(sshd, relay.port());
  ASSERT_TRUE(client) << client.error().message();
  for (int i = 0; i < 40; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = remote_command_run(**client, "test \"$(uname -s)\" = Linux");
    ASSERT_TRUE(r) << i << " " << r.error().message();
    // The limit applies to each command by itself, so one that hangs can't hide behind 39 quick
    // ones.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << i;
  }
}
}  // namespace
}  // namespace morva::ssh
