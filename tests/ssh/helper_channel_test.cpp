// labels: unit
// The descriptor backend of the helper channel over a socketpair and over two
// pipes: reads of what is there, the wait and its wake-up, the end of the
// write side as the peer sees it, and a closed channel.
#include "ssh/helper_channel.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace morva::ssh {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<FdHelperChannel> channel;
  int peer_read = -1, peer_write = -1;
  ~Pair() {
    if (peer_read >= 0) ::close(peer_read);
    if (peer_write >= 0 && peer_write != peer_read) ::close(peer_write);
  }
};

void socket_pair(Pair& p) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  p.channel = std::move(*FdHelperChannel::adopt(sv[0], sv[0]));
  p.peer_read = p.peer_write = sv[1];
}

void pipe_pair(Pair& p) {
  int to_client[2], to_peer[2];
  EXPECT_EQ(::pipe2(to_client, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(to_peer, O_CLOEXEC), 0);
  p.channel = std::move(*FdHelperChannel::adopt(to_client[0], to_peer[1]));
  p.peer_read = to_peer[0];
  p.peer_write = to_client[1];
}

TEST(FdHelperChannel, ReadsWritesWakeUpsAndTheEnd) {
  for (auto make : {socket_pair, pipe_pair}) {
    Pair p;
    make(p);
    auto& c = *p.channel;
    uint8_t buf[64];

    auto idle = c.read_some(buf, 10ms);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->bytes, 0u);
    EXPECT_FALSE(idle->end);

    ASSERT_EQ(::write(p.peer_write, "hello", 5), 5);
    auto got = c.read_some(buf, 1000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->bytes), "hello");

    auto wrote = c.write_some(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3), 1000ms);
    ASSERT_TRUE(wrote && *wrote);
    EXPECT_EQ(**wrote, 3u);
    char peer[8] = {};
    EXPECT_EQ(::read(p.peer_read, peer, sizeof peer), 3);

    // A wake-up from another thread ends a long wait at once.
    auto start = std::chrono::steady_clock::now();
    std::thread waker([&] {
      std::this_thread::sleep_for(50ms);
      c.wake();
    });
    auto woken = c.read_some(buf, 10'000ms);
    waker.join();
    ASSERT_TRUE(woken);
    EXPECT_EQ(woken->bytes, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // The peer sees the end of its input; reading goes on.
    ASSERT_TRUE(c.end_write());
    EXPECT_EQ(::read(p.peer_read, peer, sizeof peer), 0);
    ASSERT_EQ(::write(p.peer_write, "z", 1), 1);
    got = c.read_some(buf, 1000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, 1u);

    // The peer's end is the channel's end of data.
    if (p.peer_write != p.peer_read) {
      ::close(p.peer_write);
      p.peer_write = -1;
    } else {
      ::shutdown(p.peer_write, SHUT_WR);
    }
    auto end = c.read_some(buf, 1000ms);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->end);

    c.close();
    auto closed = c.read_some(buf, 10ms);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), ErrorKind::NotConnected);
    EXPECT_EQ(closed.error().message(), "SSH channel closed");
  }
}

TEST(FdHelperChannel, AFullChannelWaitsThenReportsNoRoom) {
  Pair p;
  socket_pair(p);
  std::vector<uint8_t> block(1 << 20, 7);
  size_t accepted = 0;
  for (int i = 0; i < 64; ++i) {
    auto w = p.channel->write_some(block, 10ms);
    ASSERT_TRUE(w);
    if (!*w) break;
    accepted += **w;
  }
  EXPECT_GT(accepted, 0u);
  auto full = p.channel->write_some(block, 10ms);
  ASSERT_TRUE(full);
  EXPECT_FALSE(*full);
}

}  // namespace
}  // namespace morva::ssh
