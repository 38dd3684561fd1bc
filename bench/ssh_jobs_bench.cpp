// SSH image jobs over a real loopback sshd, side by side with what a user
// would otherwise run on the same device:
//   raw image job (the real runner, hashes on)      vs  ssh host dd if=DEV bs=4M > file
//   Zstandard image job (helper frames stored as    vs  ssh host 'dd if=DEV bs=4M | zstd -3 -T2' > file
//   sent, transfer zstd level 0)
//   disk job onto a local disk (presented as an   vs  ssh host dd if=DEV bs=4M | dd of=DEST bs=4M oflag=direct
//   offline SATA disk) of the same size
// with the raw job's time to its first frame, its capture and its
// finalisation (the image file checked again, the sidecars, the renames);
// then the payload a raw image job receives beyond the device when the fault
// relay cuts it N times (against N frames), and the job's peak RSS for a small
// and a large device (each in a child process of its own). One loop device of
// mixed content presented to the helper as a SATA disk; root by key over
// ChaCha20-Poly1305 for both.
// Needs root. Usage: ssh_jobs_bench [size-MiB] [rounds] [large-MiB, 0: no RSS runs] [cuts]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh_jobs/remote_job_source.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "support/pipeline.hpp"
#include "support/presented_destination.hpp"
#include "support/ssh_bench_world.hpp"

namespace fs = std::filesystem;
using namespace morva;
using namespace morva::bench;

namespace {

struct JobRun {
  double seconds = 0;
  double open_seconds = 0;     // until the first frame is stored
  double capture_seconds = 0;  // from there to the last frame
  double finish_seconds = 0;   // finalisation and publication
  std::uint64_t output_bytes = 0;
  std::uint64_t reused = 0;
  std::uint64_t payload = 0;  // the payload counter of the job's last progress sample
  bool ok = false;
};

// The job's settings for the whole disk to `destination`.
transfer::SshJobConfig job_config(const Connected& c, transfer::Destination destination,
                                  ssh::TransferCompression transport) {
  transfer::SshJobConfig config;
  config.endpoint = c.endpoint;
  config.helper_binary = test::helper_binary_path();
  config.source = c.disk;
  config.destination = std::move(destination);
  config.repair_gpt = false;
  config.transfer = {transport, 0, 4 * kMiB, true};
  return config;
}

// One job through the real runner; `watch` runs beside it with the job's
// progress record until the job ends. Recovery pauses are instant.
JobRun job_run(const Connected& c, const fs::path& folder, const transfer::SshJobConfig& config,
               const std::function<void(ssh_jobs::SshTransferProgress&, const std::atomic<bool>&)>& watch = {}) {
  fs::create_directories(folder / "exe");
  auto [results, received] = channel<ssh_jobs::SshJobResult>();
  ssh_jobs::SshJobRequest request;
  request.config = config;
  request.executable_folder = folder / "exe";
  request.session = c.session;
  request.discard = std::make_shared<std::atomic<bool>>(false);
  request.results = results;
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  auto progress = std::make_shared<ssh_jobs::SshTransferProgress>();
  request.progress = progress;
  request.services.source_open = [](const ssh::SshSession& session, const transfer::SshJobConfig& config) {
    ssh::RemoteSourceTiming timing;
    timing.recovery.backoff.backoff_unit = std::chrono::seconds(0);
    return ssh_jobs::remote_job_source_open(session, config, timing);
  };
  { auto drop = std::move(results); }
  std::atomic<bool> done{false};
  std::thread watcher;
  if (watch) watcher = std::thread([&] { watch(*progress, done); });
  ::sync();  // no earlier run's writeback competes with this one
  const auto start = Steady::now();
  // When the capture phase starts and ends, from the progress samples.
  double first_frame = 0, last_frame = 0;
  std::thread phases([&] {
    bool capturing = false;
    while (!done.load()) {
      std::optional<ssh_jobs::SshProgressPhase> phase;
      if (auto g = progress->sample.lock(); g->has_value()) phase = (*g)->phase;
      const bool in_capture = phase == ssh_jobs::SshProgressPhase::transfer_data;
      if (in_capture && !capturing) first_frame = seconds_since(start);
      if (!in_capture && capturing) last_frame = seconds_since(start);
      capturing = in_capture;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ssh_jobs::ssh_job_runner_main(std::move(request));
  JobRun run;
  run.seconds = seconds_since(start);
  done.store(true);
  phases.join();
  if (last_frame == 0) last_frame = run.seconds;
  run.open_seconds = first_frame;
  run.capture_seconds = last_frame - first_frame;
  run.finish_seconds = run.seconds - last_frame;
  if (watcher.joinable()) watcher.join();
  if (auto sample = progress->sample.lock(); sample->has_value() && (*sample)->ssh_payload_bytes)
    run.payload = *(*sample)->ssh_payload_bytes;
  auto result = received.try_recv();
  if (!result) return run;
  auto* transfer = std::get_if<ssh_jobs::SshJobTransferResult>(&*result);
  if (!transfer || !transfer->outcome) {
    std::fprintf(stderr, "job: %s\n", transfer ? transfer->outcome.error().message().c_str() : "discarded");
    return run;
  }
  run.ok = true;
  run.reused = transfer->outcome->reused_frames;
  return run;
}

// One image job of the whole disk; the published set is removed afterwards.
JobRun image_job(const Connected& c, const fs::path& folder, imaging::ImageFormat format,
                 ssh::TransferCompression transport, const std::string& name,
                 const std::function<void(ssh_jobs::SshTransferProgress&, const std::atomic<bool>&)>& watch = {}) {
  JobRun run = job_run(
      c, folder, job_config(c, transfer::ImageDestination{(folder / name).string(), format, std::nullopt}, transport),
      watch);
  std::error_code ec;
  run.output_bytes = fs::file_size(folder / name, ec);
  fs::remove(folder / name, ec);
  for (const char* s : {".seek", ".sfdisk", ".meta.ini"}) fs::remove(folder / (name + s), ec);
  return run;
}

// One disk job of the whole disk onto the presented local disk.
JobRun disk_job(const Connected& c, const fs::path& folder, const disk::LocalDisk& destination) {
  return job_run(c, folder,
                 job_config(c, transfer::DiskDestination{test::local_disk_selection(destination)},
                            ssh::TransferCompression::None));
}

// A local disk of the source's size presented as an offline SATA disk (under
// a sysfs root of its own; the helper fixture covers the real one).
struct LocalDestination {
  std::optional<test::LoopDevice> loop;
  std::optional<disk::LocalDisk> disk;
  bool make(const fs::path& dir, std::uint64_t size) {
    const fs::path file = dir / "local.raw";
    test::make_sparse_file(file, size);
    std::string why;
    if (auto l = test::LoopDevice::attach(file, {}, &why)) loop.emplace(std::move(*l));
    if (!loop) return std::fprintf(stderr, "loop: %s\n", why.c_str()), false;
    disk = test::presented_destination(dir / "local", loop->name(), "MV-BENCH-LOCAL", &why);
    if (!disk) return std::fprintf(stderr, "destination: %s\n", why.c_str()), false;
    return true;
  }
};

// The relay cuts the connection `cuts` times, spread evenly over the
// committed bytes of the job.
auto cuts_spread(test::TcpRelay& relay, std::uint64_t size, int cuts, int* made) {
  return [&relay, size, cuts, made](ssh_jobs::SshTransferProgress& progress, const std::atomic<bool>& done) {
    const std::uint64_t step = size / std::uint64_t(cuts + 1);
    while (!done.load() && *made < cuts) {
      std::uint64_t committed = 0;
      if (auto g = progress.sample.lock(); g->has_value()) committed = (*g)->committed_source_bytes;
      if (committed >= step * std::uint64_t(*made + 1)) {
        relay.cut_all();
        ++*made;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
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
          image_job(*c, w.dir.path(), imaging::ImageFormat::Zstandard, ssh::TransferCompression::Zstd, "rss.img.zst");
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
  const int cuts = argc > 4 ? std::atoi(argv[4]) : 4;

  std::printf("peak RSS of a Zstandard image job (prefetch_ram_mib 500):\n");
  std::fflush(stdout);
  if (large != 0 && (child_peak_rss(mib) != 0 || child_peak_rss(large) != 0)) std::printf("  RSS run failed\n");

  World w;
  if (!w.make(mib * kMiB)) return 2;
  const std::string dev = w.loop->device();
  auto c = connect(*w.sshd, w.sshd->port(), w.dir / "kh.json", dev);
  if (!c) return 3;
  std::vector<double> raw, dd, zs, pipe, raw_open, raw_capture, raw_finish;
  JobRun last_zstd;
  for (int r = 0; r < rounds; ++r) {
    auto a = image_job(*c, w.dir.path(), imaging::ImageFormat::Raw, ssh::TransferCompression::None, "raw.img");
    if (!a.ok) return 4;
    raw.push_back(a.seconds);
    raw_open.push_back(a.open_seconds);
    raw_capture.push_back(a.capture_seconds);
    raw_finish.push_back(a.finish_seconds);
    dd.push_back(shell_to_file(w.ssh_argv, "dd if=" + dev + " bs=4M status=none", w.dir / "dd.bin"));
    auto z = image_job(*c, w.dir.path(), imaging::ImageFormat::Zstandard, ssh::TransferCompression::Zstd, "z.img.zst");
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
  std::printf("    (raw job: %.2f s to the first frame, capture %.2f s, finalise and publish %.2f s; ssh dd %.2f s)\n",
              median(raw_open), median(raw_capture), median(raw_finish), median(dd));
  std::printf(
      "  zstd image job       %8.1f MiB/s   ssh dd | zstd -3  %8.1f MiB/s   ratio %.2f   (%llu frames reused, "
      "image %.1f MiB, zstd -3 %.1f MiB)\n",
      rate(median(zs)), rate(median(pipe)), median(pipe) / median(zs),
      static_cast<unsigned long long>(last_zstd.reused), last_zstd.output_bytes / double(kMiB),
      fs::file_size(w.dir / "pipe.zst") / double(kMiB));

  // The disk job onto a local disk of the same size, against ssh dd into dd
  // with direct writes.
  LocalDestination local;
  if (!local.make(w.dir.path(), mib * kMiB)) return 6;
  std::vector<double> disk, dd_direct;
  for (int r = 0; r < rounds; ++r) {
    auto d = disk_job(*c, w.dir.path(), *local.disk);
    if (!d.ok) return 7;
    disk.push_back(d.seconds);
    std::vector<std::string> remote = w.ssh_argv;
    remote.push_back("dd if=" + dev + " bs=4M status=none");
    ::sync();
    const auto start = Steady::now();
    if (!pipeline_run(remote, {"dd", "of=" + local.loop->device(), "bs=4M", "oflag=direct", "status=none"})) return 8;
    dd_direct.push_back(seconds_since(start));
  }
  std::printf("  disk job             %8.1f MiB/s   ssh dd | dd oflag=direct %8.1f MiB/s   ratio %.2f\n",
              rate(median(disk)), rate(median(dd_direct)), median(dd_direct) / median(disk));
  (void)ssh::ssh_session_disconnect(c->session);

  // A raw image job through the relay, cut `cuts` times: the payload beyond
  // the device against one 4 MiB frame a cut.
  auto relayed = connect(*w.sshd, w.relay->port(), w.dir / "kh2.json", dev);
  if (!relayed) return 9;
  int made = 0;
  const int before = w.relay->connections();
  auto cut = image_job(*relayed, w.dir.path(), imaging::ImageFormat::Raw, ssh::TransferCompression::None, "cut.img",
                       cuts_spread(*w.relay, mib * kMiB, cuts, &made));
  const uint64_t size = mib * kMiB;
  const uint64_t excess = cut.payload > size ? cut.payload - size : 0;
  std::printf(
      "\nraw image job cut %d times (%d reconnections), %s: payload %.2f MiB, beyond the device %.2f MiB "
      "(%d frames: %.2f MiB), %.1f MiB/s\n",
      made, w.relay->connections() - before, cut.ok ? "complete" : "FAILED", cut.payload / double(kMiB),
      excess / double(kMiB), made, made * 4.0, rate(cut.seconds));
  (void)ssh::ssh_session_disconnect(relayed->session);
  return 0;
}
