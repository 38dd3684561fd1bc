// Remote source throughput over a real loopback sshd, side by side with what a
// user would otherwise run on the same device:
//   continuous raw stream through RemoteSource into a file   vs  ssh host dd if=DEV bs=4M > file
//   continuous zstd -3 stream (checksums on) into a file      vs  ssh host 'dd if=DEV bs=4M | zstd -3 -T2' > file
// then the resume overhead of a raw stream cut N times by the fault relay (the
// payload bytes received beyond the device's size, against N chunk frames),
// and the client's peak RSS while streaming a small and a large device (each
// in a child process of its own). One loop device of mixed content (the
// capture benchmark's data) presented to the helper as a SATA disk; root by
// key over ChaCha20-Poly1305 for both the client and ssh(1). The zstd stream's
// other yardstick, the helper's own zstd rate over a pipe on content of the
// same kind, is `BENCH_DATA=mixed helper_stream_bench`.
// Needs root. Usage: remote_source_bench [size-MiB] [rounds] [cuts] [large-MiB]
// (BENCH_AES=1 in the environment: AES-128-GCM for both instead of ChaCha20-Poly1305;
// BENCH_EXEC=1: first the same dd through our own exec channel beside ssh(1),
// BENCH_EXEC=only: that alone; BENCH_STREAM=raw|zstd: that stream alone)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ssh_bench_world.hpp"

namespace fs = std::filesystem;
using namespace morva;
using namespace morva::bench;

namespace {

struct StreamRun {
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t wire = 0;
  bool ok = false;
};

// A continuous stream of the whole disk into `out`; `cut` runs after each read.
StreamRun stream_to_file(const Connected& c, ssh::TransferCompression compression, const fs::path& out,
                         const std::function<void(uint64_t)>& cut = {}) {
  StreamRun run;
  ssh::TransferOptions o;
  o.compression = compression;
  o.compression_level = compression == ssh::TransferCompression::Zstd ? 3 : 0;
  o.chunk_size = 4 * kMiB;
  o.checksum = true;
  ssh::RemoteSourceTiming timing;
  timing.recovery.backoff.backoff_unit = std::chrono::seconds(0);
  output_settle(out);
  const auto start = Steady::now();
  auto s = ssh::remote_disk_open(c.session, c.disk, o, false, timing);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
    return run;
  }
  if (!ssh::remote_source_set_receive_buffer(*s, 256) || !ssh::remote_source_enable_streaming(*s) ||
      !ssh::remote_source_enable_continuous_streaming(*s))
    return run;
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> buffer(4 * kMiB);
  for (;;) {
    auto n = ssh::remote_source_read(*s, buffer);
    if (!n) {
      std::fprintf(stderr, "read: %s\n", n.error().message().c_str());
      ::close(fd);
      return run;
    }
    if (*n == 0) break;
    if (::write(fd, buffer.data(), *n) != static_cast<ssize_t>(*n)) break;
    run.bytes += *n;
    if (cut) cut(run.bytes);
  }
  ::close(fd);
  run.seconds = seconds_since(start);
  run.wire = ssh::remote_source_wire_bytes(*s);
  run.ok = run.bytes == s->size_bytes;
  ssh::remote_source_drop(*s);
  return run;
}

// The same remote command as ssh(1) runs, through our own client's exec
// channel, every byte read and written to `out`.
double exec_to_file(const Connected& c, const std::string& remote, const fs::path& out, uint64_t* got) {
  auto conn = c.session.current();
  output_settle(out);
  const auto start = Steady::now();
  auto channel = conn->client().exec(remote, nullptr, false);
  if (!channel) {
    std::fprintf(stderr, "exec: %s\n", channel.error().message().c_str());
    return 0;
  }
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> buffer(4 * kMiB);
  *got = 0;
  for (;;) {
    auto r = (*channel)->read_some(buffer, std::chrono::milliseconds(200));
    if (!r) break;
    if (r->bytes > 0) {
      if (::write(fd, buffer.data(), r->bytes) != static_cast<ssize_t>(r->bytes)) break;
      *got += r->bytes;
      continue;
    }
    if (r->end) break;
  }
  ::close(fd);
  return seconds_since(start);
}

// Peak RSS of a child that streams a device of `mib` MiB raw into a file.
int child_peak_rss(uint64_t mib) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The world goes before the child ends, so its loop device, server and
    // folder are removed.
    const int status = [&] {
      World w;
      if (!w.make(mib * kMiB)) return 2;
      auto c = connect(*w.sshd, w.sshd->port(), w.dir / "kh.json", w.loop->device());
      if (!c) return 3;
      const long before = peak_rss_kib();
      auto run = stream_to_file(*c, ssh::TransferCompression::None, w.dir / "out.bin");
      std::printf("  %5llu MiB: peak RSS %ld KiB (before the stream %ld KiB), %s, %.0f MiB/s\n",
                  static_cast<unsigned long long>(mib), peak_rss_kib(), before, run.ok ? "complete" : "FAILED",
                  run.bytes / double(kMiB) / run.seconds);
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
    std::fprintf(stderr, "remote_source_bench needs root\n");
    return 1;
  }
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int cuts = argc > 3 ? std::atoi(argv[3]) : 4;
  const uint64_t large = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 4096;

  std::printf("peak RSS while streaming (receive buffer 256 MiB):\n");
  std::fflush(stdout);
  if (std::getenv("BENCH_EXEC") || std::getenv("BENCH_STREAM")) std::printf("  (skipped)\n");
  else if (child_peak_rss(mib) != 0 || child_peak_rss(large) != 0) std::printf("  RSS run failed\n");

  World w;
  if (!w.make(mib * kMiB)) return 2;
  const std::string dev = w.loop->device();
  auto direct = connect(*w.sshd, w.sshd->port(), w.dir / "kh.json", dev);
  if (!direct) return 3;
  if (std::getenv("BENCH_EXEC")) {
    // Where the time goes: ssh(1) and our client each running the same dd.
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      uint64_t got = 0;
      ours.push_back(exec_to_file(*direct, "dd if=" + dev + " bs=4M status=none", w.dir / "exec.bin", &got));
      if (got != mib * kMiB) std::printf("  exec read %llu bytes\n", static_cast<unsigned long long>(got));
      theirs.push_back(shell_to_file(w.ssh_argv, "dd if=" + dev + " bs=4M status=none", w.dir / "dd.bin"));
    }
    std::printf("  SshClient exec dd  %8.1f MiB/s   ssh dd  %8.1f MiB/s   ratio %.2f\n", mib / median(ours),
                mib / median(theirs), median(theirs) / median(ours));
    if (std::string_view(std::getenv("BENCH_EXEC")) == "only") return 0;
  }
  if (const char* only = std::getenv("BENCH_STREAM")) {
    // One kind of stream alone, for a profiler: "raw" or "zstd".
    const bool z = std::string_view(only) == "zstd";
    for (int r = 0; r < rounds; ++r) {
      auto a = stream_to_file(*direct, z ? ssh::TransferCompression::Zstd : ssh::TransferCompression::None,
                              w.dir / "only.bin");
      std::printf("  %s stream %8.1f MiB/s%s\n", only, a.bytes / double(kMiB) / a.seconds, a.ok ? "" : " FAILED");
    }
    return 0;
  }
  std::vector<double> raw, dd, zs, pipe;
  uint64_t zstd_out = 0;
  for (int r = 0; r < rounds; ++r) {
    auto a = stream_to_file(*direct, ssh::TransferCompression::None, w.dir / "raw.bin");
    if (!a.ok) return 4;
    raw.push_back(a.seconds);
    dd.push_back(shell_to_file(w.ssh_argv, "dd if=" + dev + " bs=4M status=none", w.dir / "dd.bin"));
    auto z = stream_to_file(*direct, ssh::TransferCompression::Zstd, w.dir / "zstd.bin");
    if (!z.ok) return 5;
    zs.push_back(z.seconds);
    zstd_out = z.wire;
    pipe.push_back(
        shell_to_file(w.ssh_argv, "dd if=" + dev + " bs=4M status=none | zstd -3 -T2 -q -c", w.dir / "pipe.zst"));
  }
  auto rate = [&](double s) { return mib / s; };
  std::printf("\n%llu MiB device, %d rounds, medians:\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("  RemoteSource raw stream     %8.1f MiB/s   ssh dd            %8.1f MiB/s   ratio %.2f\n",
              rate(median(raw)), rate(median(dd)), median(dd) / median(raw));
  std::printf(
      "  RemoteSource zstd-3 stream  %8.1f MiB/s   ssh dd | zstd -3  %8.1f MiB/s   ratio %.2f"
      "   (wire %.1f MiB)\n",
      rate(median(zs)), rate(median(pipe)), median(pipe) / median(zs), zstd_out / double(kMiB));
  (void)ssh::ssh_session_disconnect(direct->session);

  // Resume overhead through the relay.
  auto relayed = connect(*w.sshd, w.relay->port(), w.dir / "kh2.json", dev);
  if (!relayed) return 6;
  const uint64_t step = mib * kMiB / uint64_t(cuts + 1);
  int done_cuts = 0;
  auto cut_run = stream_to_file(*relayed, ssh::TransferCompression::None, w.dir / "cut.bin", [&](uint64_t got) {
    if (done_cuts < cuts && got >= step * uint64_t(done_cuts + 1)) {
      ++done_cuts;
      w.relay->cut_all();
    }
  });
  const uint64_t size = mib * kMiB;
  const uint64_t excess = cut_run.wire > size ? cut_run.wire - size : 0;
  const uint64_t bound = uint64_t(done_cuts) * (4 * kMiB + 65'664) + (size / (4 * kMiB) + 1) * 128;
  std::printf(
      "\nresume: %d cuts, %s, payload beyond the device %.2f MiB (bound N frames + envelopes %.2f MiB), "
      "%.1f MiB/s\n",
      done_cuts, cut_run.ok ? "complete" : "FAILED", excess / double(kMiB), bound / double(kMiB),
      cut_run.bytes / double(kMiB) / cut_run.seconds);
  (void)ssh::ssh_session_disconnect(relayed->session);
  return 0;
}
