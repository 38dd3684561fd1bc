// A TCP relay on loopback between a client under test and a server, for the
// network faults this machine cannot make with a firewall: refuse (reset at
// once) the next N connections, cut a connection after K bytes or at a
// moment, stall, corrupt one byte from the server, throttle. It counts
// connections and the bytes it forwarded each way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morva::test {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }

  // The next `n` connections are accepted and reset before any byte.
  void refuse_next(int n) { refuse_.store(n); }
  // Connections made from now on are reset once `k` bytes (both ways) passed.
  void cut_after_bytes(std::optional<uint64_t> k);
  // Resets every live connection now.
  void cut_all();
  // While stalled nothing is forwarded (connections stay open).
  void stall(bool on) { stalled_.store(on); }
  // Flips one byte of the server's stream at this offset of the next connection.
  void corrupt_server_byte(uint64_t offset) { corrupt_at_.store(static_cast<int64_t>(offset)); }
  // At most this many bytes per second each way (0: unlimited).
  void throttle(uint64_t bytes_per_second) { throttle_.store(bytes_per_second); }

  int connections() const { return connections_.load(); }
  uint64_t bytes_to_server() const { return up_.load(); }
  uint64_t bytes_to_client() const { return down_.load(); }

 private:
  struct Link;
  void accept_loop();
  void forward(std::shared_ptr<Link> link);

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> refuse_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<int64_t> corrupt_at_{-1};
  std::atomic<uint64_t> throttle_{0};
  std::atomic<int64_t> cut_after_{-1};
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> up_{0}, down_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace morva::test
