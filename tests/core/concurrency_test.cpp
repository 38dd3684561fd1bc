// labels: unit
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/named_thread.hpp"
#include "core/poison_lock.hpp"
#include "core/shared_progress.hpp"

namespace morva {
namespace {

using namespace std::chrono_literals;

// Exercises channels, named worker threads, poison-aware locks and shared progress counts through
// the results they return. The parts are combined on purpose: a throwing worker shows that its
// captured sender is destroyed, and another throwing worker poisons the lock inside a progress
// object. Inner braces matter throughout, because they fix the moment a sender, receiver or guard
// is destroyed, and the expectations after them depend on that moment. Values written by a worker
// are read after its join, which orders the write before the read.
TEST(Channel, ReceiverTellsEmptyFromClosedAndDrainsAfterClose) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvError::Timeout);
  // A send yields the undelivered message or nothing, so a false result means the message was
  // queued.
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  {
    // The moved-from `tx` stays in scope until the test ends, so the Closed results below also
    // show that it no longer counts as a live sender.
    Sender<int> moved = std::move(tx);
    Sender<int> copy = moved;  // two senders now
    EXPECT_FALSE(copy.send(3));
  }  // both gone: closed, but the queue is still delivered in order
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*rx.recv_timeout(1ms), 3);
  // Once drained, a closed channel reports Closed from all three receive calls; Empty and Timeout
  // are kept for channels that could still deliver.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvError::Closed);
}

TEST(Channel, SendGivesTheMessageBackWhenTheReceiverIsGone) {
  auto [tx, rx] = channel<std::string>();
  { auto gone = std::move(rx); }
  // The receiver died with the block above, and the moved-from `rx` does not keep the channel
  // connected.
  EXPECT_FALSE(tx.connected());
  auto back = tx.send("frame");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "frame");
}

TEST(Channel, ManyProducersBoundedQueueLosesNothing) {
  // Four producers push 2000 messages through two slots, so sends have to wait for the receiver
  // again and again.
  auto [tx, rx] = channel<int>(2);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([tx = tx, t]() mutable {
      // Ranges do not overlap: producer 3 ends at 3 * 500 + 499 = 1999, the last index of `seen`.
      // A lost message leaves a 0 there and a repeated one leaves a 2.
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(tx.send(t * kEach + i));
    });
  { auto drop = std::move(tx); }
  std::vector<int> seen(kThreads * kEach, 0);
  int count = 0;
  // The loop ends when the last sender is gone, which is why the test's own `tx` is dropped first.
  // Draining must also come before the joins, since producers waiting on a full queue would
  // otherwise never finish.
  while (auto v = rx.recv()) {
    ++seen[*v];
    ++count;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(count, kThreads * kEach);
  for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(Channel, BoundedSenderUnblocksWhenTheReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_FALSE(tx.send(1));
  // The first message fills the single slot, so this send waits for room and then gets its message
  // back when the receiver is destroyed.
  std::thread t([&, tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(2)); });
  // The pause lets the thread reach the waiting send. If it starts late, it finds the receiver
  // already gone and the expectation still holds.
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  t.join();
}

TEST(SpawnNamed, ResultsPassThroughAndThrowsBecomeWorkerPanicked) {
  // Two results are checked in turn: the outer one says whether the thread started, the one from
  // `join` says how its body ended.
  auto value = spawn_named("morva-value", [] { return 42; });
  ASSERT_TRUE(value);
  auto v = value->join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);

  auto status = spawn_named("morva-status", []() -> Status {
    return fail(ErrorKind::InvalidData, "bad frame");
  });
  // A failure returned by the body becomes the failure of `join` itself, with its message
  // unchanged.
  auto s = status->join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "bad frame");

  auto nothing = spawn_named("morva-void", [] {});
  EXPECT_TRUE(nothing->join());

  auto thrower = spawn_named("morva-image-job", []() -> Result<int> {
    throw std::runtime_error("boom");
  });
  auto t = thrower->join();
  ASSERT_FALSE(t);
  // The exception's own text, "boom", does not reach the caller; the message is built from the
  // thread's full name.
  EXPECT_EQ(t.error().kind(), ErrorKind::Other);
  EXPECT_EQ(t.error().message(), "morva-image-job worker panicked");

  // An int is not a std::exception, so the worker has to catch every thrown type to give this
  // result.
  auto odd = spawn_named("morva-odd", [] { throw 7; });
  EXPECT_EQ(odd->join().error().message(), "morva-odd worker panicked");
}

TEST(SpawnNamed, PanickedWorkerClosesItsChannelBeforeFinishing) {
  auto [tx, rx] = channel<int>();
  auto worker = spawn_named("morva-disk-inventory", [tx = std::move(tx)]() -> Status {
    throw std::logic_error("inventory bug");
  });
  ASSERT_TRUE(worker);
  // The sole sender lives in the worker's closure. This receive has no timeout and runs before the
  // join, so it would hang if the closure were kept until then.
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  auto r = worker->join();
  EXPECT_TRUE(worker->is_finished());
  EXPECT_EQ(r.error().message(), "morva-disk-inventory worker panicked");
}

TEST(SpawnNamed, KernelNameIsCutAndTheFullNameIsKept) {
  // Linux allows 15 bytes plus a terminator for a thread name. The last row has 6 + 5 * 2 = 16
  // bytes, and a cut at 15 would split the fifth two-byte character, so four of them stay and the
  // name has 14 bytes.
  struct Row {
    std::string full, kernel;
  } rows[] = {
      {"morva-image-job", "morva-image-job"},
      {"morva-local-disk-inventory", "morva-local-dis"},
      {"morva-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "morva-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kernel_thread_name(row.full), row.kernel);
    auto w = spawn_named(row.full, [] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      // Both names are read on the worker itself, because each call reports on the calling thread.
      return std::pair<std::string, std::string>(buf, current_thread_name());
    });
    auto names = w->join();
    ASSERT_TRUE(names);
    EXPECT_EQ(names->first, row.kernel);
    EXPECT_EQ(names->second, row.full);
  }
  // The test's own thread was not started under a name, and naming the workers left it that way.
  EXPECT_EQ(current_thread_name(), "");
}

TEST(NamedThreadStart, TheOwnersThreadIsNamedAndSurvivesAThrowingBody) {
  std::string kernel, full;
  auto t = named_thread_start("morva-preview-worker", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
    full = current_thread_name();
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(kernel, "morva-preview-w");
  EXPECT_EQ(full, "morva-preview-worker");
  // A throwing body ends its thread, not the process; the registration goes.
  std::thread::id id;
  auto thrower = named_thread_start("morva-thrower", [&] {
    id = std::this_thread::get_id();
    throw std::runtime_error("body failed");
  });
  ASSERT_TRUE(thrower);
  thrower->join();
  // The id was copied out before the throw, so the lookup can show that the name entry is removed
  // even when the body fails.
  EXPECT_FALSE(thread_full_name(id).has_value());
}

TEST(PoisonLock, ThrowOrExplicitFailurePoisons) {
  PoisonLock<int> lock(1);
  {
    auto g = lock.lock();
    *g = 2;
  }
  EXPECT_FALSE(lock.is_poisoned());
  try {
    // The guard is destroyed while the exception unwinds this block, and that is what poisons the
    // lock.
    auto g = lock.lock();
    *g = 3;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.lock_unpoisoned());
  {
    // A plain `lock` still grants access after poisoning and only flags it; the 3 written before
    // the throw is still there.
    auto g = lock.lock();
    EXPECT_TRUE(g.was_poisoned());
    EXPECT_EQ(*g, 3);
  }
  // Without this the next `lock_unpoisoned` would be refused, as it was above.
  lock.clear_poison();
  {
    auto g = lock.lock_unpoisoned();
    ASSERT_TRUE(g);
    // Poisons without an exception, for a holder that finds the data inconsistent but returns
    // normally.
    g->poison();
  }
  EXPECT_TRUE(lock.is_poisoned());

  // A guard taken while another exception is already in flight poisons only
  // when its own scope is left by a new one.
  PoisonLock<int> other(0);
  try {
    throw 1;
  } catch (int) {
    auto g = other.lock();
  }
  EXPECT_FALSE(other.is_poisoned());
}

TEST(SharedProgress, SetStoresBothCountsAndPoisonSkipsUpdates) {
  SharedProgress progress;
  // Before the first set there are no counts at all, which differs from counts of zero.
  EXPECT_FALSE(shared_progress_get(progress));
  shared_progress_set(progress, 10, 100);
  EXPECT_EQ(shared_progress_get(progress), (ProgressCounts{10, 100}));

  auto writer = spawn_named("morva-writer", [&] {
    auto g = progress.counts.lock();
    **g = ProgressCounts{50, 100};
    throw std::runtime_error("writer died holding the lock");
  });
  EXPECT_FALSE(writer->join());
  EXPECT_TRUE(progress.counts.is_poisoned());
  shared_progress_set(progress, 99, 100);  // silently skipped
  // Reading through the helper also yields nothing once the lock is poisoned.
  EXPECT_FALSE(shared_progress_get(progress));
  // Going to the lock directly shows the dying writer's 50 of 100, so the 99 was not stored.
  EXPECT_EQ(**progress.counts.lock(), (ProgressCounts{50, 100}));
}

}  // namespace
}  // namespace morva
