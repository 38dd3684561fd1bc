// The set-up the SSH benchmarks share: one loop device of mixed content
// presented to the helper, a loopback sshd with root by key and the fault
// relay, a connected session with the device's inventory entry, ssh(1) to the
// same server for the commands set beside the product, and the figures' small
// helpers. BENCH_AES=1 in the environment: AES-128-GCM for the session
// instead of ChaCha20-Poly1305.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "helper_client/remote_source.hpp"
#include "helper_client/session_recovery.hpp"
#include "helper_client/ssh_connect.hpp"
#include "ssh/prompt_bridge.hpp"
#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"

namespace morva::bench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

inline constexpr std::uint64_t kMiB = 1ull << 20;

inline double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

struct Connected {
  ssh::SshSession session;
  ssh::RemoteDisk disk;
  ssh::SshEndpointConfig endpoint;
};

// A session as root by key to `port` (the server or the relay) with the
// inventory entry of `device`; retried once.
inline std::optional<Connected> connect(const test::SshdServer& sshd, int port, const fs::path& known_hosts,
                                        const std::string& device) {
  ssh::SshEndpointConfig endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = static_cast<uint16_t>(port);
  endpoint.username = "root";
  endpoint.auth = ssh::PrivateKeyAuth{sshd.root_key().string()};
  endpoint.known_hosts_path = known_hosts.string();
  endpoint.cipher =
      std::getenv("BENCH_AES") ? ssh::SshCipherPreference::Aes128Gcm : ssh::SshCipherPreference::ChaCha20Poly1305;
  endpoint.ignore_host_key_verification = true;
  auto [prompts, unused] = channel<ssh::SshPromptMessage>(0);
  auto params = ssh::ssh_connect_params_build(endpoint, {}, prompts, nullptr);
  auto source = ssh::ssh_connect(params, test::helper_binary_path(), ssh::connect_time_transfer_options());
  if (!source) {
    std::fprintf(stderr, "connect (retrying once): %s\n", source.error().message().c_str());
    source = ssh::ssh_connect(params, test::helper_binary_path(), ssh::connect_time_transfer_options());
  }
  if (!source) {
    std::fprintf(stderr, "connect: %s\n", source.error().message().c_str());
    return std::nullopt;
  }
  const ssh::SshSession session = source->session;
  ssh::remote_source_drop(*source);
  auto disks = ssh::remote_inventory_fetch(session);
  if (!disks) {
    std::fprintf(stderr, "inventory: %s\n", disks.error().message().c_str());
    return std::nullopt;
  }
  for (const auto& d : *disks)
    if (d.path == device) return Connected{session, d, endpoint};
  return std::nullopt;
}

// ssh(1) running `remote`, its output into `out`; the seconds it took.
// Removes an earlier run's output and writes back what the page cache still
// holds, so that no timed run pays for the one before it (truncating a file
// under writeback waits for it, and the writeback competes with the run).
inline void output_settle(const fs::path& out) {
  std::error_code ec;
  fs::remove(out, ec);
  ::sync();
}

inline double shell_to_file(const std::vector<std::string>& ssh_argv, const std::string& remote, const fs::path& out) {
  std::vector<std::string> argv = ssh_argv;
  argv.push_back(remote);
  output_settle(out);
  const auto start = Steady::now();
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto child = test::spawn_piped(argv);
  std::vector<char> buffer(4 * kMiB);
  for (;;) {
    ssize_t n = ::read(child.out, buffer.data(), buffer.size());
    if (n <= 0) break;
    if (::write(fd, buffer.data(), static_cast<size_t>(n)) != n) break;
  }
  ::close(fd);
  ::close(child.out);
  ::close(child.in);
  ::close(child.err);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return seconds_since(start);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One presented loop device of mixed data (the helper disk fixture) with a
// loopback sshd, root by key, and the fault relay in front; `ssh_argv` is
// ssh(1) to the same server and cipher.
struct World {
  test::TempDir dir;
  std::optional<test::LoopDevice> loop;
  std::optional<test::HelperDiskFixture> fixture;
  std::optional<test::SshdServer> sshd;
  std::optional<test::TcpRelay> relay;
  std::vector<std::string> ssh_argv;
  bool make(uint64_t size) {
    const fs::path image = dir / "disk.img";
    if (!bench::mixed_data_write(image, size, 1 << 20, 256 << 10, true)) return false;
    std::string why;
    if (auto l = test::LoopDevice::attach(image, {}, &why)) loop.emplace(std::move(*l));
    if (!loop) return std::fprintf(stderr, "loop: %s\n", why.c_str()), false;
    fixture.emplace(std::vector<test::FixtureDisk>{test::FixtureDisk{loop->device()}});
    if (!fixture->ok()) return std::fprintf(stderr, "fixture: %s\n", fixture->why().c_str()), false;
    sshd.emplace(test::SshdOptions{.set_env = {{"PATH", fixture->env().at("PATH")}}});
    if (!sshd->up()) return std::fprintf(stderr, "sshd: %s\n", sshd->why().c_str()), false;
    relay.emplace(sshd->port());
    ssh_argv = {"ssh",
                "-i",
                sshd->root_key().string(),
                "-p",
                std::to_string(sshd->port()),
                "-o",
                "StrictHostKeyChecking=no",
                "-o",
                "UserKnownHostsFile=/dev/null",
                "-o",
                "LogLevel=ERROR",
                "-c",
                "chacha20-poly1305@openssh.com",
                "root@127.0.0.1"};
    return true;
  }
};

inline long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace morva::bench
