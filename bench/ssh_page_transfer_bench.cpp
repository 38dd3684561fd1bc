// A remote disk imaged as Zstandard over a real loopback sshd through the SSH
// page (headless toolkit frames at 60 per second: the page connects, the
// Start of its confirmation runs the job on its worker, the frames drain the
// progress) and by the SSH job runner alone (`ssh_job_runner_main` on this
// thread with the configuration the page built), beside what a user would
// otherwise run on the same device:
//   ssh root@127.0.0.1 'dd if=DEV bs=4M' | zstd -T0 > file
// (both processes' wall time, from the start of ssh to the end of zstd).
// One loop device of mixed content presented to the helper as a SATA disk;
// root by key over ChaCha20-Poly1305 for both (BENCH_AES=1: the product's
// session over AES-128-GCM). Needs root.
//
//   ssh_page_transfer_bench [size-MiB = 1024] [rounds = 3]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh_jobs/ssh_job_runner.hpp"
#include "ssh_page/ssh_page.hpp"
#include "ssh_page/transfer_start.hpp"
#include "support/headless_frames.hpp"
#include "support/pipeline.hpp"
#include "support/ssh_bench_world.hpp"

using namespace morva;
using namespace morva::bench;

namespace {

// The shared world (the presented device, the server in front of it) and a
// session connected to it, disconnected at the end.
struct Rig {
  World world;
  std::optional<Connected> connected;

  bool make(uint64_t size) {
    if (!world.make(size)) return false;
    connected = bench::connect(*world.sshd, world.sshd->port(), world.dir / "known_hosts.json", world.loop->device());
    if (!connected) return std::fprintf(stderr, "the device is not listed\n"), false;
    return true;
  }

  ~Rig() {
    if (connected) (void)ssh::ssh_session_disconnect(connected->session);
  }
};

struct Timed {
  double seconds = 0;
  uint64_t bytes = 0;
  bool ok = false;
};

// Headless toolkit frames drawing the SSH page at 60 per second.
struct Frames {
  void draw(ssh_page::SshPage& page) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16667);
    headless_frame([&] { ssh_page::ssh_page_ui(page, 860.0f); });
    ++count;
  }
  HeadlessToolkit toolkit{900, 760};
  Steady::time_point next = Steady::now();
  long count = 0;
};

struct PageRun {
  Timed timed;
  std::optional<transfer::SshJobConfig> config;  // what the page started
  long frames = 0;
};

// The page connects with the form (root by key), the remote disk and the
// image target chosen, Zstandard transport compression, and its Start runs
// the job; timed from the Start to the frame that shows the result.
PageRun through_page(Rig& rig, const fs::path& out) {
  PageRun run;
  Frames frames;
  page_parts::WindowContext context;
  context.event_log = page_parts::event_log_create();
  ssh_page::SshPageServices services = ssh_page::default_ssh_page_services();
  const fs::path exe = rig.world.dir / "page-exe";
  fs::create_directories(exe);
  services.executable_directory = [exe]() -> Result<fs::path> { return exe; };
  ssh_page::SshPage page(context, services);
  page.image_mode = true;
  page.form.host = "127.0.0.1";
  page.form.port = std::to_string(rig.world.sshd->port());
  page.form.username = "root";
  page.form.auth_kind = 1;
  page.form.key_path = rig.world.sshd->root_key().string();
  page.form.ignore_host_key = true;
  page.form.cipher = rig.connected->endpoint.cipher;
  auto until = [&](auto done, int seconds) {
    for (long i = 0; i < seconds * 60L; ++i) {
      frames.draw(page);
      if (done()) return true;
    }
    return false;
  };
  if (!until([&] { return page.saved_transfers_loaded && !page.worker; }, 30)) return run;
  ssh_page::ssh_connect_start(page);
  if (!until([&] { return page.session && page.session_endpoint && !page.worker; }, 60)) {
    std::fprintf(stderr, "page connect: %s\n", page.connection_error.value_or("did not finish").c_str());
    return run;
  }
  for (std::size_t i = 0; i < page.remote_disks.size(); ++i)
    if (page.remote_disks[i].path == rig.world.loop->device()) page.remote_selection = i;
  page.destination.image_path = out;
  page.destination.image_format = page_parts::ImageFormat::Zstandard;
  ssh_page::settings_compression_choose(page.settings, ssh::TransferCompression::Zstd);
  if (!until([&] { return !page.worker && !ssh_page::ssh_preview_workers_running(page); }, 60)) return run;
  ssh_page::ssh_start_clicked(page);
  if (!page.start_confirmation_requested) {
    std::fprintf(stderr, "page start: %s\n", page.notice.value_or("not ready").c_str());
    return run;
  }
  page.start_confirmation_requested = false;
  const long before = frames.count;
  const auto start = Steady::now();
  ssh_page::ssh_transfer_start(page, std::nullopt);
  if (!page.worker) {
    std::fprintf(stderr, "page start: %s\n", page.notice.value_or("no worker").c_str());
    return run;
  }
  until([&] { return !page.worker; }, 600);
  run.timed.seconds = seconds_since(start);
  run.frames = frames.count - before;
  run.config = page.start.last_started_job;
  if (!page.transfer_succeeded) {
    std::fprintf(stderr, "page job: %s\n", page.notice.value_or("failed").c_str());
    return run;
  }
  std::error_code ec;
  run.timed.bytes = fs::file_size(out, ec);
  run.timed.ok = true;
  return run;
}

// One image job of the whole disk through the runner alone, with the
// configuration the page built.
Timed runner_alone(Rig& rig, transfer::SshJobConfig config, const fs::path& out) {
  fs::create_directories(rig.world.dir / "exe");
  auto* image = std::get_if<transfer::ImageDestination>(&config.destination);
  if (!image) return {};
  image->output_path = out.string();
  image->replacement_plan.reset();
  // The same job on the bench's own session.
  config.endpoint = rig.connected->endpoint;
  config.helper_binary = test::helper_binary_path();
  auto [results, received] = channel<ssh_jobs::SshJobResult>();
  ssh_jobs::SshJobRequest request;
  request.config = config;
  request.executable_folder = rig.world.dir / "exe";
  request.session = rig.connected->session;
  request.discard = std::make_shared<std::atomic<bool>>(false);
  request.results = results;
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.progress = std::make_shared<ssh_jobs::SshTransferProgress>();
  { auto drop = std::move(results); }
  const auto start = Steady::now();
  ssh_jobs::ssh_job_runner_main(std::move(request));
  Timed t;
  t.seconds = seconds_since(start);
  auto result = received.try_recv();
  auto* transfer = result ? std::get_if<ssh_jobs::SshJobTransferResult>(&*result) : nullptr;
  if (!transfer || !transfer->outcome) {
    std::fprintf(stderr, "job: %s\n", transfer ? transfer->outcome.error().message().c_str() : "no transfer result");
    return t;
  }
  std::error_code ec;
  t.bytes = fs::file_size(out, ec);
  t.ok = true;
  return t;
}

// ssh … 'dd if=DEV bs=4M' | zstd -T0 > file, both processes timed together.
Timed ssh_dd_zstd(const Rig& rig, const fs::path& out) {
  std::vector<std::string> ssh_argv = rig.world.ssh_argv;
  ssh_argv.push_back("dd if=" + rig.world.loop->device() + " bs=4M status=none");
  Timed t;
  const auto start = Steady::now();
  t.ok = pipeline_run(ssh_argv, {"zstd", "-T0", "-q", "-c"}, out.string());
  t.seconds = seconds_since(start);
  std::error_code ec;
  t.bytes = fs::file_size(out, ec);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "ssh_page_transfer_bench needs root\n");
    return 1;
  }
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  Rig rig;
  if (!rig.make(mib * kMiB)) return 2;

  std::vector<double> page, runner, pipeline;
  Timed last_page, last_runner, last_pipeline;
  long last_frames = 0;
  auto remove_set = [](const fs::path& image) {
    std::error_code ec;
    for (const char* s : {"", ".seek", ".sfdisk", ".meta.ini", ".sha256.txt", ".sha256"})
      fs::remove(image.string() + s, ec);
  };
  for (int r = 0; r < rounds; ++r) {
    const fs::path page_out = rig.world.dir / ("page-" + std::to_string(r) + ".dd.zstd");
    const PageRun through = through_page(rig, page_out);
    if (!through.timed.ok || !through.config) return 3;
    last_page = through.timed;
    last_frames = through.frames;
    page.push_back(through.timed.seconds);
    remove_set(page_out);
    const fs::path job_out = rig.world.dir / ("runner-" + std::to_string(r) + ".dd.zstd");
    last_runner = runner_alone(rig, *through.config, job_out);
    if (!last_runner.ok) return 3;
    runner.push_back(last_runner.seconds);
    remove_set(job_out);
    last_pipeline = ssh_dd_zstd(rig, rig.world.dir / "pipeline.zst");
    if (!last_pipeline.ok) return std::fprintf(stderr, "ssh | zstd failed\n"), 4;
    pipeline.push_back(last_pipeline.seconds);
  }
  auto rate = [&](double s) { return s > 0 ? mib / s : 0.0; };
  std::printf("%llu MiB remote device of mixed data, %d rounds, medians of the whole run:\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("  through the page (60 frames/s)      %7.2f s  %8.1f MiB/s  image %.1f MiB  (%ld frames)\n",
              median(page), rate(median(page)), last_page.bytes / double(kMiB), last_frames);
  std::printf("  runner alone (Zstandard image job)  %7.2f s  %8.1f MiB/s  image %.1f MiB\n", median(runner),
              rate(median(runner)), last_runner.bytes / double(kMiB));
  std::printf("  ssh dd | zstd -T0 (both processes)  %7.2f s  %8.1f MiB/s  file  %.1f MiB\n", median(pipeline),
              rate(median(pipeline)), last_pipeline.bytes / double(kMiB));
  std::printf("  ratio page / runner time:                %.2f\n", median(page) / median(runner));
  std::printf("  ratio page / (ssh dd | zstd -T0) time:   %.2f\n", median(page) / median(pipeline));
  std::printf("  ratio runner / (ssh dd | zstd -T0) time: %.2f\n", median(runner) / median(pipeline));
  return 0;
}
