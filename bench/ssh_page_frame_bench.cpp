// One headless frame of the connected SSH page, whose per-frame session check
// is memoised on the form and the files' stamps, beside what the check would
// cost unmemoised: `sha256sum` of the helper file (a child process, wall
// time), and the identity comparison itself in this process.
//
//   ssh_page_frame_bench [frames = 2000] [work folder = $TMPDIR or /tmp]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ssh/endpoint_identity.hpp"
#include "ssh/helper_materialize.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/ssh_page.hpp"
#include "support/headless_frames.hpp"
#include "transfer/helper_cache.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;
using namespace morva;

double child_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = BenchClock::now();
  if (posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path work =
      fs::path(argc > 2 ? argv[2] : (tmp ? tmp : "/tmp")) / ("ssh-page-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  auto helper = transfer::helper_materialize_at(work, ssh::embedded_helper_bytes());
  if (!helper) {
    std::fprintf(stderr, "helper: %s\n", helper.error().to_string().c_str());
    return 1;
  }

  const bench::HeadlessToolkit toolkit(900, 760);

  page_parts::WindowContext context;
  context.event_log = page_parts::event_log_create();
  ssh_page::SshPageServices services = ssh_page::default_ssh_page_services();
  services.executable_directory = [work]() -> Result<fs::path> { return work; };
  services.session_is_connected = [](const ssh::SshSession&) { return true; };
  services.session_snapshot = [](const ssh::SshSession&) {
    ssh::SshSessionSnapshot s;
    s.status = ssh::kSessionConnected;
    return s;
  };
  services.session_disconnect = [](const ssh::SshSession&) {};
  // The connection's recorded identity, compared as the transport does.
  auto identity = std::make_shared<std::optional<ssh::SshEndpointIdentity>>();
  int identity_checks = 0;
  services.session_identity_matches = [identity, &identity_checks](
                                          const ssh::SshSession&, const transfer::SshEndpointConfig& endpoint,
                                          const ssh::SshAuthSecret& secret, const std::string& helper_path) {
    ++identity_checks;
    return *identity && ssh::ssh_identity_matches_form(**identity, endpoint, secret, helper_path);
  };
  ssh_page::SshPage page(context, services);
  page.saved_transfers_loaded = true;
  page.form.host = "server.example";
  page.form.username = "alice";
  page.form.password = "secret";
  auto endpoint = ssh_page::ssh_endpoint_from_form(page);
  ssh::SshIdentityInputs inputs{endpoint->host,
                                endpoint->username,
                                endpoint->port,
                                endpoint->known_hosts_path,
                                endpoint->ignore_host_key_verification,
                                endpoint->cipher};
  auto built = ssh::ssh_endpoint_identity_build(inputs, ssh_page::ssh_auth_secret_from_form(*endpoint, page.form),
                                                helper->string());
  if (!built) {
    std::fprintf(stderr, "identity: %s\n", built.error().to_string().c_str());
    return 1;
  }
  *identity = *built;
  ssh::SshSession session;
  session.shared = std::make_shared<ssh::SshSessionShared>();
  page.session = session;
  page.session_endpoint = *endpoint;
  page.session_helper_path = fs::path();
  helper_protocol::RemoteDisk disk;
  disk.path = "/dev/sdb";
  disk.size_bytes = 64ull << 30;
  disk.model = "Stick";
  page.remote_disks = {disk, disk};
  page.remote_disks[1].path = "/dev/sdc";

  auto frame = [&] { bench::headless_frame([&] { ssh_page::ssh_page_ui(page, 860.0f); }); };
  for (int i = 0; i < 50; ++i) frame();
  const int checks_before = identity_checks;
  const auto start = BenchClock::now();
  for (int i = 0; i < frames; ++i) frame();
  const double per_frame = std::chrono::duration<double>(BenchClock::now() - start).count() / frames;
  if (!page.session) {
    std::fprintf(stderr, "the session check closed the session\n");
    return 1;
  }

  const int rounds = 50;
  const auto check_start = BenchClock::now();
  for (int i = 0; i < rounds; ++i)
    (void)ssh::ssh_identity_matches_form(**identity, *endpoint,
                                         ssh_page::ssh_auth_secret_from_form(*endpoint, page.form), helper->string());
  const double per_check = std::chrono::duration<double>(BenchClock::now() - check_start).count() / rounds;
  double sha_best = 1e9;
  for (int i = 0; i < 5; ++i) sha_best = std::min(sha_best, child_seconds({"sha256sum", helper->string()}));

  std::printf("helper file: %s (%ju bytes)\n", helper->c_str(), static_cast<std::uintmax_t>(fs::file_size(*helper)));
  std::printf("connected page frame (memoised session check): %.1f us/frame over %d frames, %d identity checks\n",
              per_frame * 1e6, frames, identity_checks - checks_before);
  std::printf("identity check unmemoised (in process):        %.1f us\n", per_check * 1e6);
  std::printf("sha256sum of the helper (whole process):       %.1f us\n", sha_best * 1e6);
  std::printf("ratio sha256sum / frame:                      %.1f\n", sha_best / per_frame);
  fs::remove_all(work);
  return 0;
}
