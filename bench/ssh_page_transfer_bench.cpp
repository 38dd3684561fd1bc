// A remote disk imaged as Zstandard over a real loopback sshd through the SSH
// page (headless toolkit frames at 60 per second: the page connects, the
// Start of its confirmation runs the job on its worker, the frames drain the
// progress) and by the SSH job runner alone (`ssh_job_runner_main` on this
// thread with the configuration the page built), beside what a user would
// otherwise run on the same device:
//   ssh root@127.0.0.1 'dd if=DEV bs=4M' | zstd -T0 > file
// (both processes' wall time, from the start of ssh to the end of zstd).
// One loop device of mixed content presented to the helper as a SATA disk;
// root by key over ChaCha20-Poly1305 for both. Needs root.
//
//   ssh_page_transfer_bench [size-MiB = 1024] [rounds = 3]
#include <fcntl.h>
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

#include <imgui.h>

#include <thread>

#include "bench_data.hpp"
#include "ssh/prompt_bridge.hpp"
#include "ssh/remote_source.hpp"
#include "ssh/session_recovery.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "ssh_page/ssh_page.hpp"
#include "ssh_page/transfer_start.hpp"
#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "ui/widgets.hpp"

namespace fs = std::filesystem;
using namespace morva;
using Steady = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The presented device, the server in front of it and a connected session.
struct Rig {
  test::TempDir dir;
  std::optional<test::LoopDevice> loop;
  std::optional<test::HelperDiskFixture> fixture;
  std::optional<test::SshdServer> sshd;
  std::optional<ssh::SshSession> session;
  ssh::RemoteDisk disk;
  transfer::SshEndpointConfig endpoint;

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
    return connect();
  }

  bool connect() {
    endpoint.host = "127.0.0.1";
    endpoint.port = static_cast<uint16_t>(sshd->port());
    endpoint.username = "root";
    endpoint.auth = transfer::PrivateKeyAuth{sshd->root_key().string()};
    endpoint.known_hosts_path = (dir / "known_hosts.json").string();
    endpoint.cipher = ssh::SshCipherPreference::ChaCha20Poly1305;
    endpoint.ignore_host_key_verification = true;
    auto [prompts, unused] = channel<ssh::SshPromptMessage>(0);
    auto params = ssh::ssh_connect_params_build(endpoint, {}, prompts, nullptr);
    auto source = ssh::ssh_connect(params, test::helper_binary_path(), ssh::connect_time_transfer_options());
    if (!source) {
      std::fprintf(stderr, "connect: %s\n", source.error().message().c_str());
      return false;
    }
    session = source->session;
    ssh::remote_source_drop(*source);
    auto disks = ssh::remote_inventory_fetch(*session);
    if (!disks) {
      std::fprintf(stderr, "inventory: %s\n", disks.error().message().c_str());
      return false;
    }
    for (const auto& d : *disks)
      if (d.path == loop->device()) disk = d;
    if (disk.path.empty()) return std::fprintf(stderr, "the device is not listed\n"), false;
    return true;
  }

  ~Rig() {
    if (session) (void)ssh::ssh_session_disconnect(*session);
  }
};

struct Timed {
  double seconds = 0;
  uint64_t bytes = 0;
  bool ok = false;
};

// A headless toolkit context whose frames draw the SSH page at 60 per second.
struct Frames {
  Frames() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(900, 760);
    io.DeltaTime = 1.0f / 60.0f;
    ui::style_apply(ImGui::GetStyle());
    ui::fonts_load(io);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    next = Steady::now();
  }
  ~Frames() { ImGui::DestroyContext(); }
  void draw(ssh_page::SshPage& page) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16667);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    ssh_page::ssh_page_ui(page, 860.0f);
    ImGui::End();
    ImGui::Render();
    ++count;
  }
  Steady::time_point next;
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
  const fs::path exe = rig.dir / "page-exe";
  fs::create_directories(exe);
  services.executable_directory = [exe]() -> Result<fs::path> { return exe; };
  ssh_page::SshPage page(context, services);
  page.image_mode = true;
  page.form.host = "127.0.0.1";
  page.form.port = std::to_string(rig.sshd->port());
  page.form.username = "root";
  page.form.auth_kind = 1;
  page.form.key_path = rig.sshd->root_key().string();
  page.form.ignore_host_key = true;
  page.form.cipher = transfer::SshCipherPreference::ChaCha20Poly1305;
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
    if (page.remote_disks[i].path == rig.loop->device()) page.remote_selection = i;
  page.destination.image_path = out;
  page.destination.image_format = page_parts::ImageFormat::Zstandard;
  ssh_page::settings_compression_choose(page.settings, transfer::TransferCompression::Zstd);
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
  fs::create_directories(rig.dir / "exe");
  auto* image = std::get_if<transfer::ImageDestination>(&config.destination);
  if (!image) return {};
  image->output_path = out.string();
  image->replacement_plan.reset();
  // The same job on the bench's own session.
  config.endpoint = rig.endpoint;
  config.helper_binary = test::helper_binary_path();
  auto [results, received] = channel<ssh_jobs::SshJobResult>();
  ssh_jobs::SshJobRequest request;
  request.config = config;
  request.executable_folder = rig.dir / "exe";
  request.session = *rig.session;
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

pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

bool exited_zero(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ssh … 'dd if=DEV bs=4M' | zstd -T0 > file, both processes timed together.
Timed ssh_dd_zstd(const Rig& rig, const fs::path& out) {
  const std::vector<std::string> ssh_argv = {"ssh",
                                             "-i",
                                             rig.sshd->root_key().string(),
                                             "-p",
                                             std::to_string(rig.sshd->port()),
                                             "-o",
                                             "StrictHostKeyChecking=no",
                                             "-o",
                                             "UserKnownHostsFile=/dev/null",
                                             "-o",
                                             "LogLevel=ERROR",
                                             "-c",
                                             "chacha20-poly1305@openssh.com",
                                             "root@127.0.0.1",
                                             "dd if=" + rig.loop->device() + " bs=4M status=none"};
  Timed t;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return t;
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto start = Steady::now();
  const pid_t ssh_pid = spawn(ssh_argv, -1, fds[1]);
  const pid_t zstd_pid = spawn({"zstd", "-T0", "-q", "-c"}, fds[0], file);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(file);
  const bool ok = exited_zero(ssh_pid) & exited_zero(zstd_pid);
  t.seconds = seconds_since(start);
  std::error_code ec;
  t.bytes = fs::file_size(out, ec);
  t.ok = ok;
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
    const fs::path page_out = rig.dir / ("page-" + std::to_string(r) + ".dd.zstd");
    const PageRun through = through_page(rig, page_out);
    if (!through.timed.ok || !through.config) return 3;
    last_page = through.timed;
    last_frames = through.frames;
    page.push_back(through.timed.seconds);
    remove_set(page_out);
    const fs::path job_out = rig.dir / ("runner-" + std::to_string(r) + ".dd.zstd");
    last_runner = runner_alone(rig, *through.config, job_out);
    if (!last_runner.ok) return 3;
    runner.push_back(last_runner.seconds);
    remove_set(job_out);
    last_pipeline = ssh_dd_zstd(rig, rig.dir / "pipeline.zst");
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
