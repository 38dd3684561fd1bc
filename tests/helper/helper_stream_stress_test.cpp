// labels: unit slow
// The stream pipeline in-process over a memory disk: random block sizes,
// budgets, codecs, encoder counts and follow-on requests against a reader
// that stalls at random, under a watchdog. Every stream must end, its frames
// must be in order and decode to the disk's bytes, and the bytes read ahead
// of the reader must stay within the read-ahead budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "core/sha256.hpp"
#include "helper/helper_stream.hpp"
#include "support/helper_client.hpp"
#include "support/temp_dir.hpp"

namespace morva::helper {
namespace {

// Drives device_stream_start over pipes with three threads around it: a feeder that writes the
// follow-on requests, a client that reads and checks the output, and a task that runs the stream
// itself. The client compares what the disk has handed out with what it has received, which bounds
// the read-ahead. Fixed seeds repeat the same choices, though thread timing still varies. A second
// test checks the queue depth, block reservation and budget functions directly.
constexpr uint64_t MiB = 1 << 20;

// A block source over a string. The position is plain state for one reading thread, while
// bytes_read is atomic because the client thread looks at it during the stream.
class MemoryDisk : public BlockSource {
 public:
  explicit MemoryDisk(std::string data) : data_(std::move(data)) {}
  const std::string& identity() const override { return id_; }
  uint64_t capacity() const override { return data_.size(); }
  uint32_t logical_sector_bytes() const override { return 512; }
  Status revalidate() override { return {}; }
  Status seek(uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  Result<size_t> read(std::span<uint8_t> out) override {
    // Clips the read at the end of the data and returns 0 there. The position must not lie beyond
    // the end, as the subtraction is unsigned; the requests below stay inside the disk.
    size_t n = std::min<size_t>(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    bytes_read += n;
    return n;
  }
  std::atomic<uint64_t> bytes_read{0};

 private:
  std::string data_;
  std::string id_ = "linux:7:0:S:M";
  uint64_t pos_ = 0;
};

// A pipe may return fewer bytes than asked for, so this loops until n have arrived. End of input
// and a read error both give false.
bool read_exact(int fd, std::string& out, size_t n) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, out.data() + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

TEST(HelperStreamStress, RandomStreamsNeverDeadlockAndStayInBudget) {
  const std::string data = test::random_bytes(24 * MiB, 9) + std::string(8 * MiB, 'x');
  const std::string fp(64, 'a');
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    HandleTable table;
    auto disk = std::make_unique<MemoryDisk>(data);
    // Kept before ownership moves into the table, because the client thread needs the disk's byte
    // counter.
    MemoryDisk* mem = disk.get();
    uint32_t handle = *table.allocate();
    ASSERT_TRUE(table.insert(handle, OpenedDevice{std::move(disk), DeviceOpened{handle, "linux:7:0:S:M", data.size(), 512, fp}}));

    uint32_t mib = std::uniform_int_distribution<uint32_t>(64, 160)(rng);
    unsigned encoders = std::uniform_int_distribution<unsigned>(1, 2)(rng);
    uint8_t codec = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 3)(rng));
    // The level has to suit the codec: 0 and 3 take only level 0, while codec 2 also has negative
    // levels.
    int level = codec == 1 ? 1 : codec == 2 ? -3 : 0;
    std::vector<StreamDeviceRequest> requests;
    int count = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < count; ++i) {
      StreamDeviceRequest r;
      r.read.handle_id = handle;
      r.read.source_id = "linux:7:0:S:M";
      r.read.prefix_fingerprint = fp;
      r.read.length = 512 * std::uniform_int_distribution<uint32_t>(1, 8192)(rng);
      // Offsets stay in the first half of the 32 MiB disk, so at least 16 MiB remain and the total
      // length, a multiple of 512, always fits.
      r.read.offset = 512 * std::uniform_int_distribution<uint64_t>(0, data.size() / 1024)(rng);
      uint64_t room = data.size() - r.read.offset;
      r.total_length = 512 * std::uniform_int_distribution<uint64_t>(1, room / 512)(rng);
      r.read.codec = codec;
      r.read.level = level;
      r.read.checksum = (rng() & 1) != 0;
      r.remote_buffer_mib = mib;
      requests.push_back(r);
    }
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // Follow-on requests wait on the input; the first is handed in directly.
    std::string follow;
    for (size_t i = 1; i < requests.size(); ++i) {
      auto ack = stream_device_request_encode(requests[i]);
      follow += test::frame_bytes(9, static_cast<uint32_t>(i + 1), std::string(ack->begin(), ack->end()));
    }
    // This is not a stream request, so the pipeline cannot serve it and must hand it back through
    // pending, which is checked after the run.
    follow += test::frame_bytes(6, 99, "");
    std::thread feeder([&, fd = in[1]] {
      size_t done = 0;
      while (done < follow.size()) {
        ssize_t n = ::write(fd, follow.data() + done, follow.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    RequestReader reader(in[0]);
    FrameWriter writer(out[1]);
    std::optional<HelperFrame> pending;
    StreamContext context{writer, table, reader, pending};

    std::atomic<uint64_t> received{0};
    std::atomic<bool> over_budget{false};
    // Keeps the first problem only. The client records it and goes on reading, because a client
    // that stopped would leave the writer blocked on a full pipe. The main thread reads it after
    // the join.
    std::string failure;
    std::thread client([&, fd = out[0]] {
      // The thread has its own generator, as rng is not safe to share. About one chunk in four is
      // followed by a pause of 0 to 19 ms.
      std::mt19937 slow(round);
      std::string header, payload;
      size_t r = 0;
      uint64_t at = requests[0].read.offset;
      while (read_exact(fd, header, 12)) {
        uint32_t len = test::read_be32(header, 8);
        if (!read_exact(fd, payload, len)) break;
        uint8_t kind = static_cast<uint8_t>(header[2]);
        uint32_t id = test::read_be32(header, 4);
        // Ids count up from 1 with the requests, and r moves on at each 0x8b, so a frame sent
        // under the wrong request is noticed.
        if (id != r + 1 && failure.empty()) failure = "id " + std::to_string(id);
        if (kind == 0x8a) {
          uint64_t off = test::read_be64(payload, 0);
          std::string raw, digest, why;
          if (off != at && failure.empty()) failure = "offset " + std::to_string(off);
          if (!test::data_reply_decode(payload.substr(8), &raw, &digest, &why) ||
              raw != data.substr(off, raw.size())) {
            if (failure.empty()) failure = "bad chunk at " + std::to_string(off) + " " + why;
          }
          at = off + raw.size();
          received += raw.size();
          // Bytes read by the producer but not yet taken here: the read-ahead
          // budget, one block and what the pipe holds.
          uint64_t ahead = mem->bytes_read - received;
          // With a 64 MiB budget and 1 MiB blocks, the limit is 64 + 1 + 2 = 67 MiB.
          if (ahead > uint64_t{mib} * MiB + requests[r].read.length + 2 * MiB) over_budget = true;
          if (slow() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow() % 20));
        } else if (kind == 0x8b) {
          ++r;
          if (r < requests.size()) at = requests[r].read.offset;
        } else if (kind != 0x89) {
          if (failure.empty()) failure = "unexpected kind " + std::to_string(kind);
        }
      }
      ::close(fd);
    });
    auto run = std::async(std::launch::async, [&] {
      return device_stream_start(context, requests[0], 1, true, encoders);
    });
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "stream round " << round << " did not finish (deadlock)";
      // Leaving the test normally would hang, since the future's destructor waits for the stuck
      // task.
      std::abort();
    }
    auto result = run.get();
    ::close(out[1]);
    // The client reads until end of input, so this join returns only because the write end was
    // closed first.
    client.join();
    feeder.join();
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(failure, "") << "round " << round;
    EXPECT_FALSE(over_budget) << "round " << round;
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->id, 99u);
    uint64_t total = 0;
    for (const auto& r : requests) total += r.total_length;
    EXPECT_EQ(received, total) << "round " << round;
  }
}

TEST(HelperStreamBudget, ReservationsAndQueueDepth) {
  // These depths fit budget / block size / third argument, held between 1 and 512: 256 / 4 / 2 =
  // 32, while 512-byte blocks stop at 512 and 64 MiB blocks are raised from 0 to 1.
  EXPECT_EQ(stream_queue_depth(256 * MiB, 4 * MiB, 2), 32u);
  EXPECT_EQ(stream_queue_depth(256 * MiB, 512, 2), 512u);
  EXPECT_EQ(stream_queue_depth(128 * MiB, 8 * MiB, 2), 8u);
  EXPECT_EQ(stream_queue_depth(64 * MiB, 16 * MiB, 2), 2u);
  EXPECT_EQ(stream_queue_depth(64 * MiB, 16 * MiB * 4, 2), 1u);
  EXPECT_EQ(stream_block_reservation(4 * MiB), 33 * MiB);
  // A tiny block reserves as much as a 4 MiB one, so the reservation does not shrink in step with
  // the block.
  EXPECT_EQ(stream_block_reservation(512), 33 * MiB);
  EXPECT_GT(stream_block_reservation(8 * MiB), 64 * MiB);

  auto budget = RemoteBufferBudget::create(10);
  // More than the whole budget is refused at once, since no release could ever make room for it.
  auto over = budget->reserve(11);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "chunk exceeds remote buffer budget");
  auto a = budget->reserve(6);
  ASSERT_TRUE(a);
  EXPECT_EQ(budget->used(), 6u);
  ASSERT_TRUE(a->shrink(2));
  EXPECT_EQ(budget->used(), 2u);
  // A reservation now at 2 cannot be shrunk to 3, because that would be growth.
  EXPECT_FALSE(a->shrink(3));
  // With 2 of 10 still held, 9 does not fit. The reservation ends with the lambda, which is why
  // usage is 0 after the join.
  std::thread waiter([&] {
    auto b = budget->reserve(9);  // waits until `a` is given up
    EXPECT_TRUE(b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a->release();
  waiter.join();
  EXPECT_EQ(budget->used(), 0u);
  auto held = budget->reserve(10);
  // The budget is full, so this request can only wait; close must wake it with an error instead of
  // leaving it blocked.
  std::thread closed([&] {
    auto c = budget->reserve(1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "remote buffer closed");
    EXPECT_EQ(c.error().kind(), ErrorKind::Interrupted);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  budget->close();
  closed.join();
}

}  // namespace
}  // namespace morva::helper
