// The client side of the network speed test, without a network: the real
// helper generates its 5-second stream on a socketpair and the speed-test
// source (frame assembler, 16 KiB reads, the worker's 64 KiB buffer) takes it
// in, side by side with plain 64 KiB read() calls on the same kind of stream
// (what `cat` would do). The ratio shows how much of a link's rate the
// client's own receive path could hide: near 1 means it is not the limit.
// Every pair runs N times, interleaved; the table gives the medians.
// Usage: speed_test_client_bench [helper-binary] [rounds]
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "helper_client/speed_test_source.hpp"
#include "ssh/helper_channel.hpp"

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kSeconds = 5;

struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child helper_start(const std::string& helper) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_adddup2(&a, sv[1], 0);
  posix_spawn_file_actions_adddup2(&a, sv[1], 1);
  char* argv[] = {const_cast<char*>(helper.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, helper.c_str(), &a, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&a);
  ::close(sv[1]);
  return Child{pid, sv[0]};
}

void helper_end(Child& c) {
  if (c.pid > 0) {
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
  }
  c.pid = -1;
}

// MB/s through the speed-test source until the end frame.
double through_source(const std::string& helper) {
  Child c = helper_start(helper);
  auto channel = morva::ssh::FdHelperChannel::adopt(c.fd, c.fd);
  if (!channel) return 0;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  morva::ssh::HelperChannelPtr ch = std::move(*channel);
  if (!morva::ssh::speed_test_channel_start(*ch, kSeconds, cancel, {})) return 0;
  auto source = morva::ssh::speed_test_source_adopt(std::move(ch), kSeconds, cancel);
  auto storage = morva::ssh::page_aligned_bytes(65'536);  // as the worker reads
  std::span<uint8_t> buffer(storage.get(), 65'536);
  uint64_t bytes = 0;
  auto start = Clock::now();
  for (;;) {
    auto n = morva::ssh::speed_test_source_read(source, buffer);
    if (!n) {
      if (n.error().kind() == morva::ErrorKind::WouldBlock) continue;
      std::fprintf(stderr, "read failed: %s\n", n.error().message().c_str());
      break;
    }
    if (*n == 0) break;
    bytes += *n;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  morva::ssh::speed_test_source_close(source);
  helper_end(c);
  return bytes / seconds / 1e6;
}

// MB/s of plain 64 KiB reads of the same stream for the same time.
double through_read(const std::string& helper) {
  Child c = helper_start(helper);
  const uint8_t request[] = {0, 1, 0x07, 0, 0, 0, 0, 3, 0, 0, 0, 22};
  const std::string json = "{\"duration_seconds\":5}";
  if (::write(c.fd, request, sizeof request) != sizeof request) return 0;
  if (::write(c.fd, json.data(), json.size()) != static_cast<ssize_t>(json.size())) return 0;
  std::vector<char> buffer(65'536);
  uint64_t bytes = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(kSeconds);
  while (Clock::now() < end) {
    ssize_t n = ::read(c.fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(c.fd);
  helper_end(c);
  return bytes / seconds / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string helper =
      argc > 1 ? argv[1]
               : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "morva-ssh-helper").string();
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<double> source, plain;
  for (int r = 0; r < rounds; ++r) {
    source.push_back(through_source(helper));
    plain.push_back(through_read(helper));
    std::printf("round %d: speed-test source %.0f MB/s, plain read %.0f MB/s\n", r + 1, source.back(), plain.back());
  }
  double s = median(source), p = median(plain);
  std::string title = "median of " + std::to_string(rounds) + " rounds";
  std::printf("\n%-34s %10s\n", title.c_str(), "MB/s");
  std::printf("%-34s %10.0f\n", "speed-test source (ours)", s);
  std::printf("%-34s %10.0f\n", "plain 64 KiB read() (cat)", p);
  std::printf("%-34s %10.2f\n", "ratio", p > 0 ? s / p : 0.0);
  return s > 0 && p > 0 ? 0 : 1;
}
