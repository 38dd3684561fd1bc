/*
 * Listens on a loopback port and pairs each accepted connection with a new one to the target,
 * unless it is refused or the target cannot be reached. One acceptor thread builds the pairs and
 * one thread per pair copies bytes both ways and applies the faults. The setters only store
 * atomics that these threads read later, and a cut is a flag on the pair, so the descriptors of a
 * pair are closed by its own thread alone. The mutex guards the lists of pairs and threads.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace morva::test {

// Shared by the list that cut_all() walks and by the forwarding thread. Only `cut` is written from
// outside once that thread runs, hence the atomic; -1 turns either byte limit off.
struct TcpRelay::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> cut{false};
  int64_t corrupt_at = -1;
  int64_t cut_after = -1;
};

namespace {

// Linger on with a zero timeout makes close() send a reset and drop unsent data, so the peer sees
// a broken connection instead of an orderly end.
void reset_close(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

int connect_loopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send() may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one and getsockname() below reads it
  // back.
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  pipe2(stop_pipe_, O_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
  stopping_.store(true);
  (void)!write(stop_pipe_[1], "x", 1);
  // The acceptor must end first: after that no new link can appear behind cut_all().
  acceptor_.join();
  cut_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside the lock because forward() takes the same mutex to erase its link
    // before it ends.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void TcpRelay::cut_after_bytes(std::optional<uint64_t> k) { cut_after_.store(k ? static_cast<int64_t>(*k) : -1); }

void TcpRelay::cut_all() {
  std::lock_guard lock(mutex_);
  for (auto& l : links_) l->cut.store(true);
}

void TcpRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stopping_.load()) return;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Refused connections count too, as do those whose target cannot be reached.
    connections_.fetch_add(1);
    int refuse = refuse_.load();
    if (refuse > 0) {
      refuse_.store(refuse - 1);
      reset_close(c);
      continue;
    }
    int s = connect_loopback(target_port_);
    if (s < 0) {
      reset_close(c);
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client = c;
    link->server = s;
    // Taken by exchange, so one connection uses up the corruption; the cut limit below is only
    // read and stays for later connections.
    link->corrupt_at = corrupt_at_.exchange(-1);
    link->cut_after = cut_after_.load();
    // Held over both insertions, so the new thread cannot erase its link before it is listed.
    std::lock_guard lock(mutex_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { forward(link); });
  }
}

void TcpRelay::forward(std::shared_ptr<Link> link) {
  char buf[16384];
  uint64_t total = 0, down = 0;
  bool client_open = true, server_open = true;
  while ((client_open || server_open) && !link->cut.load()) {
    if (stalled_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd fds[2] = {{link->client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {link->server, static_cast<short>(server_open ? POLLIN : 0), 0}};
    // The 10 ms timeout lets an idle link notice a cut or a stall.
    if (poll(fds, 2, 10) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint64_t rate = throttle_.load();
      size_t want = sizeof buf;
      // About a hundredth of a second's worth per read: at 1,000,000 bytes/s that is 10,000 bytes,
      // then a 10 ms sleep below. The minimum of 1 keeps rates under 100 moving.
      if (rate > 0) want = std::min<size_t>(want, std::max<uint64_t>(1, rate / 100));
      if (link->cut_after >= 0) {
        // With a limit of 100 and 90 bytes passed, at most 10 more are read. The reset follows
        // when either side is next readable, so a limit of 0 cuts before anything is forwarded.
        uint64_t left = static_cast<uint64_t>(link->cut_after) > total ? link->cut_after - total : 0;
        if (left == 0) {
          link->cut.store(true);
          break;
        }
        want = std::min<size_t>(want, left);
      }
      ssize_t n = recv(fds[side].fd, buf, want, 0);
      int other = side == 0 ? link->server : link->client;
      if (n <= 0) {
        if (n < 0 && errno != ECONNRESET) continue;
        if (n < 0) {
          link->cut.store(true);
          break;
        }
        // End of stream is passed on as a half-close, so the other direction can still finish.
        shutdown(other, SHUT_WR);
        (side == 0 ? client_open : server_open) = false;
        continue;
      }
      if (side == 1 && link->corrupt_at >= 0 && static_cast<uint64_t>(link->corrupt_at) >= down &&
          static_cast<uint64_t>(link->corrupt_at) < down + static_cast<uint64_t>(n)) {
        // For offset 20000 with 16384 bytes already passed down, this is index 3616 of the buffer.
        buf[link->corrupt_at - static_cast<int64_t>(down)] ^= 0x5a;
        link->corrupt_at = -1;
      }
      if (!write_all(other, buf, static_cast<size_t>(n))) {
        link->cut.store(true);
        break;
      }
      total += static_cast<uint64_t>(n);
      if (side == 0) {
        up_.fetch_add(static_cast<uint64_t>(n));
      } else {
        down += static_cast<uint64_t>(n);
        down_.fetch_add(static_cast<uint64_t>(n));
      }
      if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 * n / rate));
    }
  }
  reset_close(link->client);
  reset_close(link->server);
  std::lock_guard lock(mutex_);
  std::erase(links_, link);
}

}  // namespace morva::test
