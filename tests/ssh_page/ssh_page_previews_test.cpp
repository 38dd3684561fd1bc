// The two partition previews of the SSH page with stand-in preview workers
// held until the test releases them: a late reply for an earlier disk, a long
// failure text in the event log, a cleared slot, access denied and its retry
// offer, redacted failures, and the end of the page while a preview runs.
#include <gtest/gtest.h>

#include <set>

#include "disk_list/partition_preview_slot.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/destination.hpp"
#include "ssh_page/previews.hpp"
#include "ssh_page/ssh_page_fixture.hpp"
#include "support/wait_until.hpp"

namespace morva::ssh_page::test {
namespace {

// Preview workers that answer only once their disk's path is released.
struct HeldPreviews {
  // Guards the containers below. Tests fill answers without taking it, so the answers have to be
  // in place before the step that starts a worker.
  std::mutex mutex;
  std::condition_variable cv;
  std::set<std::string> released;
  std::map<std::string, Result<browse::PartitionPreview>> answers;  // by disk path
  std::vector<std::string> started;                                 // keys
  std::vector<browse::PreviewCancel> cancels;
  std::vector<bool> force_bulk;

  // A release is remembered in the set, so it also counts when it comes before the worker has
  // begun to wait. All waiters are woken because workers of different disks may share the
  // condition variable.
  void release(const std::string& path) {
    {
      std::lock_guard lock(mutex);
      released.insert(path);
    }
    cv.notify_all();
  }
  std::size_t started_count() {
    std::lock_guard lock(mutex);
    return started.size();
  }
  // Waits until `n` workers have started.
  bool wait_started(std::size_t n) {
    return morva::test::wait_until([&] { return started_count() >= n; });
  }
  // The returned runner never looks at its cancel flag, it only records it. A cancelled worker
  // therefore still sends its answer, and that is how the tests get a late reply.
  RemotePreviewRunner runner() {
    return [this](std::optional<ssh::SshSession>, RemoteDisk disk, bool bulk, std::string key,
                  browse::PreviewCancel cancel, Sender<browse::PreviewReply> reply) {
      std::unique_lock lock(mutex);
      // The three records are pushed under one lock, so a test that has seen wait_started(n) may
      // read entry n-1 of each of them.
      started.push_back(key);
      cancels.push_back(cancel);
      force_bulk.push_back(bulk);
      // The wait has a deadline so that a forgotten release lets the thread end and answer anyway,
      // instead of hanging the join at the end of the page.
      cv.wait_for(lock, morva::test::kConditionDeadline, [&] { return released.count(disk.path) > 0; });
      // A disk with no configured answer gets an empty preview, not a failure.
      auto it = answers.find(disk.path);
      Result<browse::PartitionPreview> result =
          it != answers.end() ? it->second : Result<browse::PartitionPreview>(browse::PartitionPreview{});
      // The lock is dropped before the send, so the channel can never hold up release() or
      // started_count().
      lock.unlock();
      (void)reply.send(browse::PreviewReply{std::move(key), std::move(result)});
    };
  }
};

// The end offset is the only thing that tells two previews apart here, for example 111 for the
// first disk and 222 for the second.
browse::PartitionPreview preview_ending_at(std::uint64_t end) {
  browse::PartitionPreview p;
  p.planned_copy_end = end;
  return p;
}

struct SshPagePreviews : ::testing::Test {
  World world;
  // Declared before the page and so destroyed after it: the runner given to the page keeps a
  // pointer to this object.
  HeldPreviews held;
  std::unique_ptr<SshPage> page;
  void SetUp() override {
    SshPageServices s = world.services();
    // The runner has to be set before the services are moved into the page.
    s.remote_preview_run = held.runner();
    page = std::make_unique<SshPage>(world.context, std::move(s));
    page->saved_transfers_loaded = true;
    fill_form(*page);
    world.connect_disks = {remote_disk("/dev/sda", true, "fa"), remote_disk("/dev/sdb", true, "fb")};
    ssh_connect_start(*page);
    drain(*page);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use the session
    // without a check.
    ASSERT_TRUE(page->session);
  }
  // Both disks are released first because the end of the page joins a running preview; a worker
  // still held would make that join last until the deadline.
  void TearDown() override {
    for (const char* p : {"/dev/sda", "/dev/sdb"}) held.release(p);
    page.reset();
  }
  // Polls until the remote slot holds no worker (at most 5 s).
  void settle() {
    for (int i = 0; i < 2500 && page->remote_preview.worker; ++i) {
      ssh_worker_events_poll(*page);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A fatal assertion here returns from this helper only; the calling test goes on with its next
    // line.
    ASSERT_FALSE(page->remote_preview.worker);
  }
  std::vector<page_parts::EventLogEntry> preview_entries(std::string_view category) {
    std::vector<page_parts::EventLogEntry> out;
    for (auto& e : entries(*page))
      if (e.category == category) out.push_back(e);
    return out;
  }
};

TEST_F(SshPagePreviews, ALateReplyForTheEarlierDiskIsDropped) {
  held.answers.emplace("/dev/sda", preview_ending_at(111));
  held.answers.emplace("/dev/sdb", preview_ending_at(222));
  page->settings.source_usb_transport = imaging::UsbTransportPreference::ForceBulk;
  page->remote_selection = 0;
  remote_preview_step(*page);
  // The key names the disk by more than its path. The third argument given to remote_disk, "fa"
  // here and "fb" for the other disk, is part of it.
  const auto key_a = remote_preview_key(*page);
  ASSERT_TRUE(key_a);
  EXPECT_TRUE(key_a->starts_with("remote|"));
  EXPECT_TRUE(key_a->ends_with("|/dev/sda|id-/dev/sda|fa|8388608|512")) << *key_a;
  ASSERT_TRUE(page->remote_preview.worker);
  ASSERT_TRUE(held.wait_started(1));
  remote_preview_step(*page);  // the same key starts nothing more
  ASSERT_EQ(held.started_count(), 1u);
  EXPECT_TRUE(held.force_bulk[0]) << "the source's USB transport choice goes to the worker";

  page->remote_selection = 1;
  remote_preview_step(*page);
  // Reading the flag of worker 0 is sound because wait_started(1) has returned above.
  EXPECT_TRUE(held.cancels[0]->load()) << "the earlier disk's worker is told to stop";
  // The slot takes the new disk's key at once, although the old worker still occupies it. That
  // mismatch is what gets the old reply dropped.
  EXPECT_EQ(page->remote_preview.key, remote_preview_key(*page));
  EXPECT_EQ(held.started_count(), 1u) << "no second worker while the first is in the slot";

  held.release("/dev/sda");
  settle();
  EXPECT_FALSE(page->remote_preview.result) << "A's reply carries A's key and is dropped";
  // Polling frees the slot but starts nothing; it takes another step to launch the worker for the
  // disk now selected.
  remote_preview_step(*page);
  ASSERT_TRUE(held.wait_started(2));
  held.release("/dev/sdb");
  settle();
  ASSERT_TRUE(page->remote_preview.result);
  EXPECT_EQ(std::get<browse::PartitionPreview>(*page->remote_preview.result).planned_copy_end, 222u);
  EXPECT_EQ(destination_copy_range(*page), 222u) << "the destination panel's range comes from the source preview";
  // Neither the dropped reply nor the successful one leaves a line in the event log.
  EXPECT_TRUE(preview_entries(kRemotePreviewCategory).empty());

  // The same key keeps the finished preview without reading again.
  remote_preview_step(*page);
  EXPECT_EQ(held.started_count(), 2u);
  // A changed cipher breaks the session match: the key and the preview go.
  page->form.cipher = ssh::SshCipherPreference::ChaCha20Poly1305;
  remote_preview_step(*page);
  // Without a key there is nothing the finished preview could belong to, so the result and the
  // copy range taken from it disappear in the same step.
  EXPECT_FALSE(page->remote_preview.key);
  EXPECT_FALSE(page->remote_preview.result);
  EXPECT_FALSE(destination_copy_range(*page));
}

TEST_F(SshPagePreviews, ALongFailureIsLoggedInPiecesAndRedacted) {
  // The log text for an empty message gives the length of the fixed wording around it, so the test
  // does not repeat that wording.
  const std::string base = page_parts::preview_failure_log_text(Error(ErrorKind::Other, ""));
  // A 500-character log text that names the password once.
  std::string message = "read failed for pw-secret ";
  // The length is counted as it will be after redaction: 26 characters, less 9 for the password,
  // plus 10 for its replacement, makes 27.
  const std::size_t redacted_len = message.size() - std::string("pw-secret").size() + std::string("[redacted]").size();
  message += std::string(500 - base.size() - redacted_len, 'e');
  held.answers.emplace("/dev/sda", fail(ErrorKind::Other, message));
  page->remote_selection = 0;
  remote_preview_step(*page);
  held.release("/dev/sda");
  settle();
  const auto logged = preview_entries(kRemotePreviewCategory);
  ASSERT_EQ(logged.size(), 3u);
  // The sizes also prove the order of the work. The raw text has 499 characters; cut first and
  // redacted afterwards, it would give 241, 240 and 19 instead of 240, 240 and 20.
  EXPECT_EQ(logged[0].message.size(), 240u);
  EXPECT_EQ(logged[1].message.size(), 240u);
  EXPECT_EQ(logged[2].message.size(), 20u);
  // The pieces are joined again so that a password split across a cut would be found too.
  std::string whole;
  for (const auto& e : logged) {
    EXPECT_EQ(e.level, page_parts::EventLevel::Error);
    whole += e.message;
  }
  EXPECT_TRUE(whole.starts_with("Partition preview failed: read failed for [redacted] "));
  EXPECT_EQ(whole.find("pw-secret"), std::string::npos);
  const auto& failure = std::get<page_parts::PreviewFailure>(*page->remote_preview.result);
  EXPECT_EQ(failure.error_class, page_parts::PreviewErrorClass::Other);
  // The failure kept for display is redacted as well, not just the log.
  EXPECT_EQ(failure.message.find("pw-secret"), std::string::npos);
}

TEST_F(SshPagePreviews, AClearedSlotShowsAndLogsNothing) {
  held.answers.emplace("/dev/sda", fail(ErrorKind::Other, "late failure"));
  page->remote_selection = 0;
  remote_preview_step(*page);
  ASSERT_TRUE(page->remote_preview.worker);
  ASSERT_TRUE(held.wait_started(1));
  page->remote_selection.reset();
  // Forgetting sets the cancel flag and drops the key, but the worker stays in the slot until its
  // reply has been polled.
  remote_preview_forget(*page);
  EXPECT_TRUE(held.cancels[0]->load());
  held.release("/dev/sda");
  settle();
  // The late failure matches no key, so it becomes neither a result nor a log line.
  EXPECT_FALSE(page->remote_preview.result);
  EXPECT_FALSE(page->remote_preview.key);
  EXPECT_TRUE(preview_entries(kRemotePreviewCategory).empty());
}

TEST_F(SshPagePreviews, PermissionDeniedIsClassTwoAndOffersTheRetryOnTheDestination) {
  held.answers.emplace("/dev/sda", fail(ErrorKind::PermissionDenied, "Permission denied"));
  page->remote_selection = 0;
  remote_preview_step(*page);
  held.release("/dev/sda");
  settle();
  EXPECT_EQ(std::get<page_parts::PreviewFailure>(*page->remote_preview.result).error_class,
            page_parts::PreviewErrorClass::AccessDenied);
  EXPECT_FALSE(destination_copy_range(*page));

  // The destination slot with a worker that answers access denied.
  page_parts::PreviewWorkerSlot& slot = page->destination_preview;
  EXPECT_FALSE(destination_preview_retry_offered(*page));
  // The slot's key must equal the key in the reply, or the answer would be dropped as one for
  // another disk.
  slot.key = "local|/dev/sdz";
  // Room for one reply lets the thread finish its send before the page polls.
  auto [tx, rx] = channel<browse::PreviewReply>(1);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto thread = page->window.services.spawn(browse::kPreviewThreadName, [tx = std::move(tx)]() mutable {
    (void)tx.send(browse::PreviewReply{"local|/dev/sdz", fail(ErrorKind::PermissionDenied, "Permission denied")});
  });
  ASSERT_TRUE(thread);
  slot.worker = page_parts::PreviewWorker{std::move(*thread), std::move(rx), "local|/dev/sdz", cancel};
  (void)morva::test::wait_until([&] {
    ssh_worker_events_poll(*page);
    return !slot.worker;
  });
  // This check also covers the wait above, whose own result is ignored.
  ASSERT_TRUE(slot.result);
  EXPECT_TRUE(destination_preview_retry_offered(*page));
  const auto logged = preview_entries(page_parts::kLocalDestinationPreviewCategory);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "Partition preview failed: Permission denied (kind PermissionDenied, OS code None)");
  // The denied result is still in the slot; the requested elevation alone takes the offer away.
  page->destination.elevation_requested = true;
  EXPECT_FALSE(destination_preview_retry_offered(*page)) << "hidden once the page handed off";
}

TEST_F(SshPagePreviews, DroppingThePageJoinsARunningPreviewAfterClosingTheSession) {
  // A worker that ends only when its session is closed.
  std::atomic<bool> saw_closed{false}, ended{false};
  SshPageServices s = world.services();
  s.remote_preview_run = [&](std::optional<ssh::SshSession> session, RemoteDisk, bool, std::string key,
                             browse::PreviewCancel, Sender<browse::PreviewReply> reply) {
    // The condition stays false when no session was passed, so saw_closed proves both that a
    // session arrived and that it was closed.
    saw_closed = morva::test::wait_until([&] { return session && !world.sessions.state(*session).connected; });
    // Some work after the close: a page that does not wait would be gone by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The worker gives up its own session before it replies, so that it cannot be what keeps the
    // shared state alive.
    session.reset();
    (void)reply.send(browse::PreviewReply{std::move(key), fail(ErrorKind::Interrupted, "cancelled")});
    // Set last, so a true value means that the worker got through all of its work.
    ended = true;
  };
  // The fixture's page already owns the held runner, so this test builds a second page with its
  // own.
  auto other = std::make_unique<SshPage>(world.context, std::move(s));
  other->saved_transfers_loaded = true;
  fill_form(*other);
  world.connect_disks = {remote_disk("/dev/sda", true)};
  ssh_connect_start(*other);
  drain(*other);
  ASSERT_TRUE(other->session);
  // A weak pointer watches the shared state without adding an owner.
  std::weak_ptr<ssh::SshSessionShared> shared = other->session->shared;
  other->remote_selection = 0;
  remote_preview_step(*other);
  ASSERT_TRUE(other->remote_preview.worker);
  // The order inside matters: joining before closing would leave the worker waiting for a close
  // that cannot come, until its deadline, with saw_closed false.
  other.reset();
  EXPECT_TRUE(ended) << "the preview thread was joined, not left running";
  EXPECT_TRUE(saw_closed) << "it was joined after the session was closed";
  // The fixture's own reference goes first, so that only one left behind by the page could keep
  // the state from expiring.
  world.last_session.reset();
  EXPECT_TRUE(shared.expired()) << "no session clone outlives the page";
}

}  // namespace
}  // namespace morva::ssh_page::test
