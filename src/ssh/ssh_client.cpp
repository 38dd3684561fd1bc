#include "ssh/ssh_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/named_thread.hpp"
#include "core/utf8.hpp"

namespace morva::ssh {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kHostKeyOrder =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

Error timed_out() { return Error(ErrorKind::TimedOut, "SSH operation timed out"); }
Error connection_cancelled() { return Error(ErrorKind::Interrupted, "SSH connection cancelled"); }
Error operation_cancelled() { return Error(ErrorKind::Interrupted, "SSH operation cancelled"); }
Error disconnected() { return Error(ErrorKind::NotConnected, "SSH session is disconnected"); }

bool flag_set(const std::atomic<bool>* f) { return f && f->load(std::memory_order_acquire); }

// A one-shot result handed from the owner thread to a waiting caller.
template <typename T>
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  std::atomic<bool> abandoned{false};
  void set(Result<T> r) {
    std::lock_guard lock(mutex);
    if (!result) result.emplace(std::move(r));
    cv.notify_all();
  }
};

}  // namespace

Error ssh_error_to_io(std::string_view text) {
  std::string t(text);
  if (t.empty()) t = "SSH library error";
  auto has = [&](std::string_view word) { return text.find(word) != std::string_view::npos; };
  if (has("isconnect") || has("closed by") || has("Remote channel is closed") || has("Socket error") ||
      has("channel send") || has("Connection reset") || has("Broken pipe"))
    return Error(ErrorKind::ConnectionReset, t);
  if (has("imeout") || has("timed out")) return Error(ErrorKind::TimedOut, t);
  return Error(ErrorKind::Other, t);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// ---------------------------------------------------------------------------
// Channel state shared by the owner thread and the channel's user.

struct SshExecChannel::State {
  std::mutex mutex;
  std::condition_variable cv;
  ssh_channel channel = nullptr;  // owner thread only
  ssh_channel_callbacks_struct callbacks{};
  bool merge_stderr = true;
  std::string inbound;            // bytes read, not yet taken
  std::string stderr_kept;        // standard error of an unmerged channel, bounded
  std::string outbound;           // bytes to write
  bool remote_eof = false;
  bool remote_closed = false;
  bool end_write_requested = false;
  bool end_write_sent = false;
  bool close_requested = false;
  std::optional<Error> error;  // the channel or the transport failed
  std::optional<int> exit_status;
  bool woken = false;
};

// ---------------------------------------------------------------------------
// The runtime: the owner thread with its session, and the blocking worker.

class SshRuntime : public std::enable_shared_from_this<SshRuntime> {
 public:
  using Step = std::function<bool()>;  // true when the operation finished

  SshRuntime(SshClientTiming timing) : timing_(timing) {
    session_ = ssh_new();
    if (session_) ssh_set_counters(session_, &socket_counter_, nullptr);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~SshRuntime() {
    stop();
    if (session_) ssh_free(session_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Status start_owner() {
    auto self = weak_from_this();
    auto handle = spawn_named("morva-ssh-rt", [this] { loop(); });
    if (!handle) return fail(handle.error());
    owner_ = std::move(*handle);
    return {};
  }

  void stop() {
    if (!owner_) return;
    stopping_.store(true);
    wake();
    if (std::this_thread::get_id() != owner_id_.load()) (void)owner_->join();
    owner_.reset();
  }

  bool on_owner_thread() const { return std::this_thread::get_id() == owner_id_.load(); }

  void post(Step step) {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    wake();
  }

  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Runs `step` on the owner thread until it reports a result; the caller waits
  // until `deadline`, testing `cancel` every poll period.
  template <typename T>
  Result<T> call(std::function<std::optional<Result<T>>()> step, Clock::time_point deadline,
                 const std::atomic<bool>* cancel, Error on_cancel) {
    if (on_owner_thread()) return fail(ErrorKind::Other, "blocking SSH call on the connection's own thread");
    if (flag_set(cancel)) return fail(on_cancel);
    auto pending = std::make_shared<Pending<T>>();
    post([pending, step = std::move(step)]() mutable {
      if (pending->abandoned.load()) {
        // Let the step see that nobody waits any more; it finishes on its own.
        auto r = step();
        return r.has_value();
      }
      auto r = step();
      if (!r) return false;
      pending->set(std::move(*r));
      return true;
    });
    std::unique_lock lock(pending->mutex);
    for (;;) {
      if (pending->result) return std::move(*pending->result);
      if (flag_set(cancel)) {
        pending->abandoned.store(true);
        return fail(on_cancel);
      }
      if (Clock::now() >= deadline) {
        pending->abandoned.store(true);
        return fail(timed_out());
      }
      auto slice = std::min<Clock::duration>(timing_.poll_period, deadline - Clock::now());
      pending->cv.wait_for(lock, slice);
    }
  }

  std::shared_ptr<SshExecChannel::State> add_channel() {
    auto st = std::make_shared<SshExecChannel::State>();
    return st;
  }

  void attach_channel(const std::shared_ptr<SshExecChannel::State>& st) {
    std::lock_guard lock(mutex_);
    channels_.push_back(st);
  }

  ssh_session session() const { return session_; }
  const SshClientTiming& timing() const { return timing_; }
  bool closed() const { return closed_.load(); }
  void mark_closed() {
    closed_.store(true);
    wake();
  }
  void set_socket(int fd) { socket_fd_ = fd; }
  int socket_fd() const { return socket_fd_; }
  void set_connected() { connected_.store(true); }
  int keepalives_sent() const { return keepalives_sent_.load(); }
  std::mutex& worker_mutex() { return worker_mutex_; }

  HostKeyIdentity host_key;
  std::string cipher_out;

 private:
  void loop() {
    owner_id_.store(std::this_thread::get_id());
    last_keepalive_ = Clock::now();
    while (!stopping_.load()) {
      run_steps();
      if (connected_.load() && !closed_.load()) {
        pump_channels();
        keepalive_tick();
        check_transport();
      }
      wait_for_activity();
    }
    if (event_) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    // The channels end with the owner; their users see the end.
    std::lock_guard lock(mutex_);
    for (auto& st : channels_) finish_channel(*st, "SSH session is disconnected");
    channels_.clear();
  }

  void run_steps() {
    std::deque<Step> steps;
    {
      std::lock_guard lock(mutex_);
      steps.swap(steps_);
    }
    std::deque<Step> again;
    for (auto& s : steps)
      if (!s()) again.push_back(std::move(s));
    if (!again.empty()) {
      std::lock_guard lock(mutex_);
      for (auto& s : again) steps_.push_front(std::move(s));
    }
  }

  void wait_for_activity() {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {wake_fd_, POLLIN, 0};
    if (socket_fd_ >= 0 && !closed_.load()) fds[n++] = {socket_fd_, POLLIN, 0};
    bool busy;
    {
      std::lock_guard lock(mutex_);
      busy = !steps_.empty();
    }
    // Pending steps and writable channels are looked at again soon; an idle
    // connection sleeps until its socket or a caller wakes it.
    int timeout = busy || has_outbound() ? 2 : static_cast<int>(timing_.poll_period.count());
    ::poll(fds, static_cast<nfds_t>(n), timeout);
    uint64_t v;
    (void)!::read(wake_fd_, &v, sizeof v);
  }

  bool has_outbound() {
    std::lock_guard lock(mutex_);
    for (auto& st : channels_) {
      std::lock_guard l2(st->mutex);
      if (!st->outbound.empty() || (st->end_write_requested && !st->end_write_sent) || st->close_requested)
        return true;
    }
    return false;
  }

  static void finish_channel(SshExecChannel::State& st, std::string_view why) {
    std::lock_guard lock(st.mutex);
    if (!st.remote_closed && !st.error) st.error = Error(ErrorKind::NotConnected, std::string(why));
    st.remote_closed = true;
    st.remote_eof = true;
    st.cv.notify_all();
  }

  // What libssh holds of one stream of `ch`, at most `room` bytes, into
  // read_buffer_. Asking for the whole room lets libssh open the channel's
  // window that far (it grows the window to what a read asks for beyond what
  // it holds), so the server need not wait for small window adjustments while
  // a stream runs; the inbound limit still bounds what is held here.
  int channel_read_available(ssh_channel ch, size_t room, int is_stderr) {
    const int held = ssh_channel_poll(ch, is_stderr);
    if (held <= 0) return held == SSH_EOF ? 0 : held;
    room = std::min(room, read_buffer_.size());
    return ssh_channel_read_timeout(ch, read_buffer_.data(), static_cast<uint32_t>(room), is_stderr, 0);
  }

  void pump_channels() {
    std::vector<std::shared_ptr<SshExecChannel::State>> list;
    {
      std::lock_guard lock(mutex_);
      list = channels_;
    }
    char out_piece[32768];
    for (auto& st : list) {
      ssh_channel ch = st->channel;
      bool drop = false;
      {
        std::unique_lock lock(st->mutex);
        if (st->close_requested) {
          drop = true;
        } else {
          // Outbound first, as far as the window allows.
          // The piece is copied out under the lock: the user may append to
          // (and so reallocate) `outbound` while libssh writes.
          while (!st->outbound.empty()) {
            size_t n = std::min<size_t>(st->outbound.size(), sizeof out_piece);
            std::memcpy(out_piece, st->outbound.data(), n);
            lock.unlock();
            int w = ssh_channel_write(ch, out_piece, static_cast<uint32_t>(n));
            lock.lock();
            if (w == SSH_ERROR) {
              transport_end_note();
              if (!st->error) st->error = ssh_error_to_io(ssh_get_error(session_));
              break;
            }
            if (w <= 0) break;
            st->outbound.erase(0, static_cast<size_t>(w));
            st->cv.notify_all();
          }
          if (st->end_write_requested && !st->end_write_sent && st->outbound.empty()) {
            lock.unlock();
            ssh_channel_send_eof(ch);
            lock.lock();
            st->end_write_sent = true;
          }
          // Inbound while the buffer has room; a full buffer holds the sender back.
          // A read of one stream may take in the other's data with the
          // packets it processes, so both are read until neither gives more.
          for (bool progress = true; progress && st->inbound.size() < kChannelInboundLimit;) {
            progress = false;
            for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
              while (st->inbound.size() < kChannelInboundLimit) {
                const size_t room = kChannelInboundLimit - st->inbound.size();
                lock.unlock();
                int r = channel_read_available(ch, room, is_stderr);
                lock.lock();
                if (r > 0) {
                  progress = true;
                  const char* got = read_buffer_.data();
                  if (!is_stderr || st->merge_stderr)
                    st->inbound.append(got, static_cast<size_t>(r));
                  else if (st->stderr_kept.size() < kRemoteCommandOutputLimit)
                    st->stderr_kept.append(got, std::min<size_t>(static_cast<size_t>(r),
                                                                 kRemoteCommandOutputLimit - st->stderr_kept.size()));
                  st->cv.notify_all();
                  continue;
                }
                // A read after the remote side closed the channel is its end.
                if (r == SSH_ERROR && !ssh_channel_is_closed(ch) && !st->error) {
                  transport_end_note();
                  st->error = ssh_error_to_io(ssh_get_error(session_));
                }
                break;
              }
            }
          }
          // The end counts only once libssh holds no unread byte of either stream.
          // The polls may process packets and run the channel callbacks, which
          // take this state's mutex: they run unlocked.
          bool drained = st->inbound.size() < kChannelInboundLimit;
          if (drained) {
            lock.unlock();
            drained = ssh_channel_poll(ch, 0) <= 0 && ssh_channel_poll(ch, 1) <= 0;
            lock.lock();
          }
          if (drained && ssh_channel_is_eof(ch)) {
            st->remote_eof = true;
            st->cv.notify_all();
          }
          if ((drained && ssh_channel_is_closed(ch)) || st->error) {
            st->remote_closed = true;
            st->remote_eof = true;
            st->cv.notify_all();
          }
        }
      }
      if (drop) {
        // libssh keeps a freed channel until the peer's close arrives; its
        // callbacks must not reach this state any more.
        ssh_remove_channel_callbacks(ch, &st->callbacks);
        ssh_channel_close(ch);
        ssh_channel_free(ch);
        st->channel = nullptr;
        finish_channel(*st, "SSH channel was closed");
        std::lock_guard lock(mutex_);
        std::erase(channels_, st);
      }
    }
  }

  void keepalive_tick() {
    auto now = Clock::now();
    if (now - last_keepalive_ < timing_.keepalive_interval) return;
    if (keepalive_outstanding_) {
      // Not a byte read from the socket since the keep-alive went out:
      // unanswered. (The kernel's time since the last received data counts in
      // scheduler ticks, too coarse for a loopback reply that comes at once.)
      if (socket_counter_.in_bytes == in_bytes_at_keepalive_)
        ++unanswered_;
      else
        unanswered_ = 0;
    }
    if (unanswered_ >= timing_.keepalive_limit) {
      closed_.store(true);
      ::shutdown(socket_fd_, SHUT_RDWR);
      return;
    }
    if (ssh_send_keepalive(session_) == SSH_OK) keepalives_sent_.fetch_add(1);
    keepalive_outstanding_ = true;
    in_bytes_at_keepalive_ = socket_counter_.in_bytes;
    last_keepalive_ = now;
  }

  void check_transport() {
    // Inbound packets (keep-alive replies, disconnects) are taken in even
    // without channel traffic.
    ssh_set_blocking(session_, 0);
    int status = ssh_get_status(session_);
    if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(session_)) {
      // libssh met the transport's end while it took in packets (the event
      // poll below, a channel read): the channels end here too, as no later
      // pass looks at them once the transport is closed.
      closed_.store(true);
      finish_channels();
      return;
    }
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket_fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
      if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) closed_.store(true);
      if (info.tcpi_last_data_recv > static_cast<uint32_t>(timing_.inactivity_limit.count())) {
        closed_.store(true);
        ::shutdown(socket_fd_, SHUT_RDWR);
      }
    }
    // A peer that closed the TCP connection: the socket reads its end.
    char probe;
    ssize_t r = ::recv(socket_fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_.store(true);
    if (r > 0) {
      // Packets no channel read takes in (a channel at its end reads none,
      // so its exit status and close would wait): the session's event
      // processes them.
      if (!event_) {
        event_ = ssh_event_new();
        if (event_ && ssh_event_add_session(event_, session_) != SSH_OK) {
          ssh_event_free(event_);
          event_ = nullptr;
        }
      }
      if (event_) ssh_event_dopoll(event_, 0);
    }
    if (closed_.load()) finish_channels();
  }

  // A channel error that comes from the transport's end marks the transport
  // closed before the channel's user can see the error, so that whoever
  // meets the error also finds the connection closed.
  void transport_end_note() {
    if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(session_))
      closed_.store(true);
  }

  // Every channel's reader gets what it holds and then the transport's end.
  void finish_channels() {
    std::lock_guard lock(mutex_);
    for (auto& st : channels_) finish_channel(*st, "SSH session is disconnected");
  }

  SshClientTiming timing_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;  // owner thread only
  std::vector<char> read_buffer_ = std::vector<char>(kChannelInboundLimit);  // owner thread only
  int wake_fd_ = -1;
  int socket_fd_ = -1;
  std::optional<WorkerHandle<Status>> owner_;
  std::atomic<std::thread::id> owner_id_{};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<std::shared_ptr<SshExecChannel::State>> channels_;
  Clock::time_point last_keepalive_;
  bool keepalive_outstanding_ = false;
  ssh_counter_struct socket_counter_{};  // bytes libssh moved through the socket; owner thread only
  uint64_t in_bytes_at_keepalive_ = 0;
  int unanswered_ = 0;
  std::atomic<int> keepalives_sent_{0};
  std::mutex worker_mutex_;
};

// ---------------------------------------------------------------------------
// The TCP connection of an attempt.

namespace {

Result<int> tcp_connect(const std::string& host, uint16_t port, Clock::time_point deadline,
                        const std::atomic<bool>* cancel) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0 || !list) {
    if (list) ::freeaddrinfo(list);
    if (rc == EAI_SYSTEM) return fail_errno(errno);
    return fail(ErrorKind::InvalidInput, "could not resolve to any address");
  }
  std::optional<Error> last;
  int connected = -1;
  for (addrinfo* a = list; a && connected < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = Error::from_errno(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    if (errno != EINPROGRESS) {
      last = Error::from_errno(errno);
      ::close(fd);
      continue;
    }
    for (;;) {
      if (flag_set(cancel)) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        ::freeaddrinfo(list);
        return fail(connection_cancelled());
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        ::freeaddrinfo(list);
        return fail(timed_out());
      }
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 20)));
      if (pr == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        connected = fd;
      } else {
        last = Error::from_errno(err);
        ::close(fd);
      }
      break;
    }
  }
  ::freeaddrinfo(list);
  if (connected < 0) return fail(last ? *last : Error(ErrorKind::InvalidInput, "could not resolve to any address"));
  int one = 1;
  if (::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    int e = errno;
    ::close(connected);
    return fail_errno(e);
  }
  return connected;
}

Status configure_session(ssh_session s, const SshAttemptSettings& settings, int fd) {
  auto wire = ssh_cipher_wire_name(settings.cipher);
  if (!wire) return fail(ErrorKind::Unsupported, "no supported SSH cipher");
  std::string cipher(*wire);
  int no = 0;
  uint64_t rekey_data = kRekeyDataBytes;
  // libssh takes the time limit in seconds and keeps it in milliseconds as a
  // signed int: a millisecond count here would overflow it into a limit that
  // has always passed, and every packet would start a new key exchange.
  uint32_t rekey_time = kRekeyTimeMs / 1000;
  int port = settings.port;
  int verbosity = SSH_LOG_NOLOG;
  std::string hostkeys(kHostKeyOrder);
  struct Opt {
    ssh_options_e option;
    const void* value;
  };
  // The configuration files of libssh are never read; its known-hosts files
  // point at nothing (the host key is checked by our own store).
  const Opt opts[] = {
      {SSH_OPTIONS_PROCESS_CONFIG, &no},
      {SSH_OPTIONS_LOG_VERBOSITY, &verbosity},
      {SSH_OPTIONS_HOST, settings.host.c_str()},
      {SSH_OPTIONS_PORT, &port},
      {SSH_OPTIONS_USER, settings.username.c_str()},
      {SSH_OPTIONS_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_CIPHERS_C_S, cipher.c_str()},
      {SSH_OPTIONS_CIPHERS_S_C, cipher.c_str()},
      {SSH_OPTIONS_HOSTKEYS, hostkeys.c_str()},
      {SSH_OPTIONS_COMPRESSION, "no"},
      {SSH_OPTIONS_REKEY_DATA, &rekey_data},
      {SSH_OPTIONS_REKEY_TIME, &rekey_time},
      {SSH_OPTIONS_FD, &fd},
  };
  for (const auto& o : opts)
    if (ssh_options_set(s, o.option, o.value) != SSH_OK) return fail(ssh_error_to_io(ssh_get_error(s)));
  ssh_set_blocking(s, 0);
  return {};
}

// The host-key check runs on a worker thread of its own so that the prompt may
// outlast the attempt: the attempt times out, the check goes on and a later
// "remember" still writes the store.
struct HostKeyVerdict {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<bool> accepted;
};

}  // namespace

Result<SshClientPtr> ssh_connect_attempt(const SshAttemptSettings& settings) {
  auto deadline = Clock::now() + settings.timing.attempt_limit;
  if (flag_set(settings.cancel)) return fail(connection_cancelled());
  int fd = MORVA_TRY(tcp_connect(settings.host, settings.port, deadline, settings.cancel));
  auto runtime = std::make_shared<SshRuntime>(settings.timing);
  if (!runtime->session()) {
    ::close(fd);
    return fail(ErrorKind::Other, "SSH library could not create a session");
  }
  if (auto c = configure_session(runtime->session(), settings, fd); !c) {
    ::close(fd);
    return fail(c.error());
  }
  // From here libssh owns the descriptor.
  runtime->set_socket(fd);
  MORVA_TRY(runtime->start_owner());

  // Identification strings and the key exchange, on the owner thread.
  ssh_session s = runtime->session();
  auto kex = runtime->call<HostKeyIdentity>(
      [s]() -> std::optional<Result<HostKeyIdentity>> {
        int rc = ssh_connect(s);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return Result<HostKeyIdentity>(std::unexpected(ssh_error_to_io(ssh_get_error(s))));
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(s, &key) != SSH_OK || !key)
          return Result<HostKeyIdentity>(std::unexpected(ssh_error_to_io(ssh_get_error(s))));
        unsigned char* hash = nullptr;
        size_t hlen = 0;
        HostKeyIdentity id;
        const char* type = ssh_key_type_to_char(ssh_key_type(key));
        id.algorithm = type ? type : "unknown";
        if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
          id.fingerprint = "SHA256:" + base64_unpadded({hash, hlen});
          ssh_clean_pubkey_hash(&hash);
        }
        ssh_key_free(key);
        return Result<HostKeyIdentity>(std::move(id));
      },
      deadline, settings.cancel, connection_cancelled());
  if (!kex) return fail(kex.error());

  // The check, on the worker, raced against the attempt's limit.
  auto verdict = std::make_shared<HostKeyVerdict>();
  auto inputs = std::make_shared<HostKeyCheckInputs>(settings.host_key);
  HostKeyIdentity offered = *kex;
  auto worker = spawn_named("morva-ssh-work", [verdict, inputs, offered] {
    bool ok = ssh_host_key_check(*inputs, offered);
    std::lock_guard lock(verdict->mutex);
    verdict->accepted = ok;
    verdict->cv.notify_all();
  });
  if (!worker) return fail(worker.error());
  {
    std::unique_lock lock(verdict->mutex);
    while (!verdict->accepted) {
      if (flag_set(settings.cancel)) return fail(connection_cancelled());
      if (Clock::now() >= deadline) return fail(timed_out());
      verdict->cv.wait_for(lock, settings.timing.poll_period);
    }
    if (!*verdict->accepted) return fail(ErrorKind::Other, std::string(kUnknownServerKeyText));
  }
  // A finished worker is joined; one still in the prompt runs on detached.
  (void)worker->join();
  runtime->host_key = offered;
  const char* out = ssh_get_cipher_out(s);
  runtime->cipher_out = out ? out : "";
  runtime->set_connected();
  return SshClientPtr(new SshClient(std::move(runtime)));
}

SshClient::~SshClient() {
  if (runtime_) runtime_->stop();
}

const SshClientTiming& SshClient::timing() const { return runtime_->timing(); }
int SshClient::keepalives_sent() const { return runtime_->keepalives_sent(); }
std::string SshClient::negotiated_cipher() const { return runtime_->cipher_out; }
HostKeyIdentity SshClient::host_key() const { return runtime_->host_key; }
bool SshClient::is_closed() const { return runtime_->closed(); }

Status SshClient::authenticate_password(const SecretBuffer& password, const std::atomic<bool>* cancel) {
  ssh_session s = runtime_->session();
  auto deadline = Clock::now() + runtime_->timing().step_deadline;
  // The step owns its copy: an abandoned wait must not leave it a dangling one.
  auto pw = std::make_shared<SecretBuffer>(password.clone());
  auto r = runtime_->call<bool>(
      [s, pw]() -> std::optional<Result<bool>> {
        int rc = ssh_userauth_password(s, nullptr, pw->c_str());
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_ERROR) return Result<bool>(std::unexpected(ssh_error_to_io(ssh_get_error(s))));
        return Result<bool>(rc == SSH_AUTH_SUCCESS);
      },
      deadline, cancel, connection_cancelled());
  if (!r) return fail(r.error());
  if (!*r) return fail(ErrorKind::PermissionDenied, "SSH password authentication failed");
  return {};
}

Status SshClient::authenticate_key(const std::string& key_path, const SecretBuffer* passphrase,
                                   const std::atomic<bool>* cancel) {
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_file(key_path.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                       nullptr, &key);
  if (rc != SSH_OK || !key) {
    std::string why = rc == SSH_EOF ? "SSH private key file could not be read" : "SSH private key could not be decoded";
    return fail(ErrorKind::Other, why);
  }
  ssh_session s = runtime_->session();
  auto deadline = Clock::now() + runtime_->timing().step_deadline;
  std::shared_ptr<ssh_key_struct> owned(key, ssh_key_free);
  auto r = runtime_->call<bool>(
      [s, owned]() -> std::optional<Result<bool>> {
        // libssh picks the RSA signature hash from the server's server-sig-algs.
        int rc = ssh_userauth_publickey(s, nullptr, owned.get());
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_ERROR) return Result<bool>(std::unexpected(ssh_error_to_io(ssh_get_error(s))));
        return Result<bool>(rc == SSH_AUTH_SUCCESS);
      },
      deadline, cancel, connection_cancelled());
  if (!r) return fail(r.error());
  if (!*r) return fail(ErrorKind::PermissionDenied, "SSH public-key authentication failed");
  return {};
}

namespace {
void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  auto* st = static_cast<SshExecChannel::State*>(userdata);
  std::lock_guard lock(st->mutex);
  st->exit_status = status;
  st->cv.notify_all();
}
}  // namespace

Result<std::unique_ptr<SshExecChannel>> SshClient::exec(const std::string& command, const std::atomic<bool>* cancel,
                                                        bool merge_stderr, std::optional<milliseconds> limit) {
  // Without a limit of its own, only each step's deadline applies.
  const Clock::time_point overall = limit ? Clock::now() + *limit : Clock::time_point::max();
  auto step_deadline = [&] { return std::min(Clock::now() + runtime_->timing().step_deadline, overall); };
  if (runtime_->closed()) return fail(disconnected());
  ssh_session s = runtime_->session();
  auto st = runtime_->add_channel();
  st->merge_stderr = merge_stderr;
  // Opening the channel, then the exec request: each under its own deadline.
  auto opened = runtime_->call<bool>(
      [s, st]() -> std::optional<Result<bool>> {
        if (!st->channel) {
          st->channel = ssh_channel_new(s);
          if (!st->channel) return Result<bool>(std::unexpected(ssh_error_to_io(ssh_get_error(s))));
          st->callbacks.userdata = st.get();
          st->callbacks.channel_exit_status_function = on_exit_status;
          ssh_callbacks_init(&st->callbacks);
          ssh_set_channel_callbacks(st->channel, &st->callbacks);
        }
        int rc = ssh_channel_open_session(st->channel);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return Result<bool>(std::unexpected(ssh_error_to_io(ssh_get_error(s))));
        return Result<bool>(true);
      },
      step_deadline(), cancel, operation_cancelled());
  auto release = [&] {
    auto rt = runtime_;
    rt->post([st] {
      if (st->channel) {
        ssh_remove_channel_callbacks(st->channel, &st->callbacks);
        ssh_channel_close(st->channel);
        ssh_channel_free(st->channel);
        st->channel = nullptr;
      }
      return true;
    });
  };
  if (!opened) {
    release();
    return fail(opened.error());
  }
  std::string cmd = command;
  bool is_subsystem = command.starts_with("\x01subsystem:");
  auto requested = runtime_->call<bool>(
      [s, st, cmd, is_subsystem]() -> std::optional<Result<bool>> {
        int rc = is_subsystem ? ssh_channel_request_subsystem(st->channel, cmd.substr(11).c_str())
                              : ssh_channel_request_exec(st->channel, cmd.c_str());
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return Result<bool>(std::unexpected(ssh_error_to_io(ssh_get_error(s))));
        return Result<bool>(true);
      },
      step_deadline(), cancel, operation_cancelled());
  if (!requested) {
    release();
    return fail(requested.error());
  }
  runtime_->attach_channel(st);
  runtime_->wake();
  return std::make_unique<SshExecChannel>(runtime_, st);
}

Status SshClient::disconnect(std::string_view description, milliseconds limit) {
  if (runtime_->closed()) return {};
  ssh_session s = runtime_->session();
  std::string text(description);
  SshRuntime* rt = runtime_.get();
  auto r = runtime_->call<bool>(
      [s, text, rt]() -> std::optional<Result<bool>> {
        // Reason 11, disconnected by application; libssh sends its own
        // description text.
        rt->mark_closed();
        ssh_disconnect(s);
        return Result<bool>(true);
      },
      Clock::now() + limit, nullptr, operation_cancelled());
  runtime_->mark_closed();
  if (!r) return fail(r.error());
  return {};
}

// ---------------------------------------------------------------------------

SshExecChannel::~SshExecChannel() { close(); }

Result<ChannelRead> SshExecChannel::read_some(std::span<uint8_t> out, milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  auto until = Clock::now() + wait;
  for (;;) {
    if (!state_->inbound.empty()) {
      size_t n = std::min(out.size(), state_->inbound.size());
      std::memcpy(out.data(), state_->inbound.data(), n);
      bool was_full = state_->inbound.size() >= kChannelInboundLimit;
      state_->inbound.erase(0, n);
      lock.unlock();
      if (was_full) runtime_->wake();
      return ChannelRead{n, false};
    }
    if (state_->error) return fail(*state_->error);
    if (state_->remote_eof || state_->remote_closed) return ChannelRead{0, true};
    if (state_->woken) {
      state_->woken = false;
      return ChannelRead{};
    }
    if (Clock::now() >= until) return ChannelRead{};
    state_->cv.wait_until(lock, std::min(until, Clock::now() + milliseconds(20)));
  }
}

Result<std::optional<size_t>> SshExecChannel::write_some(std::span<const uint8_t> data, milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  auto until = Clock::now() + wait;
  for (;;) {
    if (state_->error) return fail(*state_->error);
    if (state_->remote_closed) return fail(ErrorKind::BrokenPipe, "SSH channel was closed");
    if (state_->close_requested || state_->end_write_requested) return fail(ErrorKind::NotConnected, "SSH channel was closed");
    size_t room = kChannelOutboundLimit > state_->outbound.size() ? kChannelOutboundLimit - state_->outbound.size() : 0;
    if (room > 0) {
      size_t n = std::min(room, data.size());
      state_->outbound.append(reinterpret_cast<const char*>(data.data()), n);
      lock.unlock();
      runtime_->wake();
      return std::optional<size_t>(n);
    }
    if (Clock::now() >= until) return std::optional<size_t>();
    state_->cv.wait_until(lock, std::min(until, Clock::now() + milliseconds(20)));
  }
}

Status SshExecChannel::end_write() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->close_requested) return fail(ErrorKind::NotConnected, "SSH channel was closed");
    state_->end_write_requested = true;
  }
  runtime_->wake();
  return {};
}

void SshExecChannel::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->close_requested) return;
    state_->close_requested = true;
    state_->cv.notify_all();
  }
  runtime_->wake();
}

void SshExecChannel::wake() {
  std::lock_guard lock(state_->mutex);
  state_->woken = true;
  state_->cv.notify_all();
}

std::string SshExecChannel::take_stderr() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->stderr_kept, std::string());
}

std::optional<int> SshExecChannel::exit_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_status;
}

bool SshExecChannel::wait_closed(milliseconds wait, const std::atomic<bool>* cancel) const {
  std::unique_lock lock(state_->mutex);
  auto until = Clock::now() + wait;
  while (!state_->remote_closed) {
    if (flag_set(cancel) || Clock::now() >= until) return false;
    state_->cv.wait_until(lock, std::min(until, Clock::now() + milliseconds(20)));
  }
  return true;
}

namespace {
Status command_run(SshClient& client, const std::string& command, const std::atomic<bool>* cancel,
                   std::optional<milliseconds> limit) {
  auto start = Clock::now();
  auto channel = MORVA_TRY(client.exec(command, cancel, true, limit));
  auto deadline = limit ? start + *limit : Clock::now() + client.timing().step_deadline;
  std::string output;
  uint8_t buf[8192];
  for (;;) {
    if (flag_set(cancel)) return fail(operation_cancelled());
    if (Clock::now() >= deadline) return fail(timed_out());
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto r = channel->read_some(buf, std::min(left, milliseconds(20)));
    if (!r) return fail(r.error());
    if (r->bytes > 0) {
      size_t fit = kRemoteCommandOutputLimit > output.size() ? kRemoteCommandOutputLimit - output.size() : 0;
      output.append(reinterpret_cast<const char*>(buf), std::min(fit, r->bytes));
      continue;
    }
    if (r->end) break;
  }
  // The exit status arrives before or with the channel's close.
  if (!channel->wait_closed(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), cancel)) {
    if (flag_set(cancel)) return fail(operation_cancelled());
    if (!channel->exit_status()) return fail(timed_out());
  }
  auto status = channel->exit_status();
  if (status && *status == 0) return {};
  std::string shown = status ? "Some(" + std::to_string(*status) + ")" : "None";
  return fail(ErrorKind::Other, "remote command failed (status " + shown + "); diagnostics: " + utf8_lossy(output));
}
}  // namespace

Status remote_command_run(SshClient& client, const std::string& command, const std::atomic<bool>* cancel) {
  return command_run(client, command, cancel, std::nullopt);
}

Status remote_command_run_within(SshClient& client, const std::string& command, milliseconds limit,
                                 const std::atomic<bool>* cancel) {
  return command_run(client, command, cancel, limit);
}

}  // namespace morva::ssh
