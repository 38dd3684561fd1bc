// SSH image jobs over a real loopback sshd, side by side with what a user
// would otherwise run on the same device:
//   raw image job (the real runner, hashes on)      vs  ssh host dd if=DEV bs=4M > file
//   Zstandard image job (helper frames stored as    vs  ssh host 'dd if=DEV bs=4M | zstd -3 -T2' > file
//   sent, transfer zstd level 0)
// and the job's peak RSS for a small and a large device (each in a child
// process of its own). One loop device of mixed content presented to the
// helper as a SATA disk; root by key over ChaCha20-Poly1305 for both.
// Needs root. Usage: ssh_jobs_bench [size-MiB] [rounds] [large-MiB]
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
#include "ssh/prompt_bridge.hpp"
#include "ssh/remote_source.hpp"
#include "ssh/session_recovery.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace morva;
using Steady = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

struct Connected {
  ssh::SshSession session;
  ssh::RemoteDisk disk;
  transfer::SshEndpointConfig endpoint;
};

std::optional<Connected> connect(const test::SshdServer& sshd, int port, const fs::path& known_hosts,
                                 const std::string& device) {
  transfer::SshEndpointConfig endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = static_cast<uint16_t>(port);
  endpoint.username = "root";
  endpoint.auth = transfer::PrivateKeyAuth{sshd.root_key().string()};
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
  Connected c{source->session, {}, endpoint};
  ssh::remote_source_drop(*source);
  auto disks = ssh::remote_inventory_fetch(c.session);
  if (!disks) {
    std::fprintf(stderr, "inventory: %s\n", disks.error().message().c_str());
    return std::nullopt;
  }
  for (const auto& d : *disks)
    if (d.path == device) c.disk = d;
  if (c.disk.path.empty()) return std::nullopt;
  return c;
}

double shell_to_file(const std::vector<std::string>& ssh_argv, const std::string& remote, const fs::path& out) {
  std::vector<std::string> argv = ssh_argv;
  argv.push_back(remote);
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One presented loop device of mixed data with sshd and a relay in front.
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

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct JobRun {
  double seconds = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t reused = 0;
  bool ok = false;
};

// One image job of the whole disk through the real runner.
JobRun image_job(const Connected& c, const fs::path& folder, ImageFormat format,
                 transfer::TransferCompression transport, const std::string& name) {
  fs::create_directories(folder / "exe");
  transfer::SshJobConfig config;
  config.endpoint = c.endpoint;
  config.helper_binary = test::helper_binary_path();
  config.source = c.disk;
  config.destination = transfer::ImageDestination{(folder / name).string(), format, std::nullopt};
  config.repair_gpt = false;
  config.transfer = {transport, 0, 4 * kMiB, true};
  auto [results, received] = channel<ssh_jobs::SshJobResult>();
  ssh_jobs::SshJobRequest request;
  request.config = config;
  request.executable_folder = folder / "exe";
  request.session = c.session;
  request.discard = std::make_shared<std::atomic<bool>>(false);
  request.results = results;
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.progress = std::make_shared<ssh_jobs::SshTransferProgress>();
  { auto drop = std::move(results); }
  const auto start = Steady::now();
  ssh_jobs::ssh_job_runner_main(std::move(request));
  JobRun run;
  run.seconds = seconds_since(start);
  auto result = received.try_recv();
  if (!result) return run;
  auto* transfer = std::get_if<ssh_jobs::SshJobTransferResult>(&*result);
  if (!transfer || !transfer->outcome) {
    std::fprintf(stderr, "job: %s\n", transfer ? transfer->outcome.error().message().c_str() : "discarded");
    return run;
  }
  run.ok = true;
  run.reused = transfer->outcome->reused_frames;
  std::error_code ec;
  run.output_bytes = fs::file_size(folder / name, ec);
  fs::remove(folder / name, ec);
  for (const char* s : {".seek", ".sfdisk", ".meta.ini"}) fs::remove(folder / (name + s), ec);
  return run;
}

// Peak RSS of a child that runs a Zstandard image job of a `mib` MiB device.
int child_peak_rss(uint64_t mib) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const int status = [&] {
      World w;
      if (!w.make(mib * kMiB)) return 2;
      auto c = connect(*w.sshd, w.sshd->port(), w.dir / "kh.json", w.loop->device());
      if (!c) return 3;
      const long before = peak_rss_kib();
      auto run =
          image_job(*c, w.dir.path(), ImageFormat::Zstandard, transfer::TransferCompression::Zstd, "rss.img.zst");
      std::printf("  %5llu MiB: peak RSS %ld KiB (before the job %ld KiB), %s, %.0f MiB/s\n",
                  static_cast<unsigned long long>(mib), peak_rss_kib(), before, run.ok ? "complete" : "FAILED",
                  mib / run.seconds);
      (void)ssh::ssh_session_disconnect(c->session);
      return run.ok ? 0 : 4;
    }();
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "ssh_jobs_bench needs root\n");
    return 1;
  }
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t large = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4096;

  std::printf("peak RSS of a Zstandard image job (prefetch_ram_mib 500):\n");
  std::fflush(stdout);
  if (child_peak_rss(mib) != 0 || child_peak_rss(large) != 0) std::printf("  RSS run failed\n");

  World w;
  if (!w.make(mib * kMiB)) return 2;
  const std::string dev = w.loop->device();
  auto c = connect(*w.sshd, w.sshd->port(), w.dir / "kh.json", dev);
  if (!c) return 3;
  std::vector<double> raw, dd, zs, pipe;
  JobRun last_zstd;
  for (int r = 0; r < rounds; ++r) {
    auto a = image_job(*c, w.dir.path(), ImageFormat::Raw, transfer::TransferCompression::None, "raw.img");
    if (!a.ok) return 4;
    raw.push_back(a.seconds);
    dd.push_back(shell_to_file(w.ssh_argv, "dd if=" + dev + " bs=4M status=none", w.dir / "dd.bin"));
    auto z = image_job(*c, w.dir.path(), ImageFormat::Zstandard, transfer::TransferCompression::Zstd, "z.img.zst");
    if (!z.ok) return 5;
    zs.push_back(z.seconds);
    last_zstd = z;
    pipe.push_back(
        shell_to_file(w.ssh_argv, "dd if=" + dev + " bs=4M status=none | zstd -3 -T2 -q -c", w.dir / "pipe.zst"));
  }
  auto rate = [&](double s) { return mib / s; };
  std::printf("\n%llu MiB device, %d rounds, medians (whole job: open, capture, finalise, publish):\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("  raw image job        %8.1f MiB/s   ssh dd            %8.1f MiB/s   ratio %.2f\n", rate(median(raw)),
              rate(median(dd)), median(dd) / median(raw));
  std::printf(
      "  zstd image job       %8.1f MiB/s   ssh dd | zstd -3  %8.1f MiB/s   ratio %.2f   (%llu frames reused, "
      "image %.1f MiB, zstd -3 %.1f MiB)\n",
      rate(median(zs)), rate(median(pipe)), median(pipe) / median(zs),
      static_cast<unsigned long long>(last_zstd.reused), last_zstd.output_bytes / double(kMiB),
      fs::file_size(w.dir / "pipe.zst") / double(kMiB));
  (void)ssh::ssh_session_disconnect(c->session);
  return 0;
}
