// labels: unit
#include "disk/destination_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "disk/foreign_lock_holder.hpp"

namespace morva::disk {
namespace {

// Checks the lock that keeps a destination disk to one user at a time, from the key derived from a
// hardware identity to contention between threads and processes. The process id is part of each
// test identity, so runs at the same time do not compete for the same key. Acquiring yields a
// guard, releasing consumes it, and probing a key tells whether it is still held. Guards must be
// released before a test ends its checks, because the registration is shared by the whole process.
std::string unique_identity(const std::string& tag) { return "LOCK-" + tag + "-" + std::to_string(::getpid()); }

TEST(DestinationLockKey, TrimsFoldsAsciiAndBoundsTheIdentity) {
  auto a = destination_lock_key("  Serial-ABC \t");
  auto b = destination_lock_key("serial-abc");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->rfind("morva-clone.destination.v1.", 0), 0u);
  // The part after the prefix is always 64 characters, a SHA-256 digest in hex, however long the
  // identity is.
  EXPECT_EQ(a->size(), std::string("morva-clone.destination.v1.").size() + 64);
  EXPECT_NE(*destination_lock_key("\u00c9"), *destination_lock_key("\u00e9"));  // non-ASCII not folded
  // 4096 bytes is still accepted; one more is refused below, as are identities that are empty
  // after trimming.
  EXPECT_TRUE(destination_lock_key(std::string(4096, 'x')));
  for (const std::string& bad : {std::string(4097, 'x'), std::string("   "), std::string()}) {
    auto r = destination_lock_key(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "Destination has no bounded stable hardware identity");
  }
  // sha256("abc")
  EXPECT_EQ(*destination_lock_key("ABC"),
            "morva-clone.destination.v1.ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto name = destination_lock_event_name("k");
  // The terminating zero is part of the string's own length, hence the explicit extra character in
  // the expected value.
  EXPECT_EQ(name, std::u16string(u"Global\\k") + u'\0');
}

TEST(DestinationLock, ReentrantOnOneThreadBusyElsewhere) {
  std::string id = unique_identity("reentrant");
  std::string key = *destination_lock_key(id);
  auto first = destination_lock_acquire(id);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->registered());
  // The added spaces are trimmed away, so this reaches the same key and is let in on the same
  // thread. The guard is not the registered one; that role stays with the first.
  auto second = destination_lock_acquire("  " + id + " ");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->registered());

  // A different disk is refused too, even on the thread that holds the lock: the process works on
  // one destination at a time.
  auto other = destination_lock_acquire(unique_identity("other-disk"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::WouldBlock);
  EXPECT_EQ(other.error().message(), kDestinationBusyText);

  // The same identity is busy from another thread, so re-entry depends on the thread and not just
  // on the process. Joining at once keeps both guards alive during the attempt.
  std::thread([&] {
    auto t = destination_lock_acquire(id);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(t.error().message(), kDestinationBusyText);
  }).join();

  destination_lock_release(std::move(*second));
  // One guard is left, so the key still reads as held.
  EXPECT_EQ(*destination_lock_probe_key(key), true);
  destination_lock_release(std::move(*first));
  EXPECT_FALSE(destination_lock_registered());
  EXPECT_EQ(*destination_lock_probe_key(key), false);
}

TEST(DestinationLock, EventLivesWhileAnySharedGuardDoes) {
  std::string id = unique_identity("shared");
  std::string key = *destination_lock_key(id);
  auto first = destination_lock_acquire(id);
  ASSERT_TRUE(first);
  auto second = destination_lock_acquire(id);
  ASSERT_TRUE(second);
  // Releasing in the order of acquisition separates two lifetimes: the registration goes with the
  // first guard, while the key stays held until the second is released.
  destination_lock_release(std::move(*first));
  EXPECT_FALSE(destination_lock_registered());
  EXPECT_EQ(*destination_lock_probe_key(key), true);
  destination_lock_release(std::move(*second));
  EXPECT_EQ(*destination_lock_probe_key(key), false);
}

TEST(DestinationLock, AnotherProcessIsBusyUntilTheHolderEnds) {
  std::string id = unique_identity("process");
  test::ForeignLockHolder holder(id);
  ASSERT_TRUE(holder.holding());
  auto busy = destination_lock_acquire(id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), kDestinationBusyText);
  // A refused attempt must leave no registration behind, or the retry below would find the process
  // busy with itself.
  EXPECT_FALSE(destination_lock_registered());
  holder.release();
  auto free_now = destination_lock_acquire(id);
  EXPECT_TRUE(free_now);
}

}  // namespace
}  // namespace morva::disk
