// labels: unit root
// The browser worker on the browsing fixtures (a GPT disk with FAT32 and NTFS
// stored as a seek-indexed Zstandard image, and a raw GPT disk with an ext4
// partition holding a 150 MiB sparse file): every request's one reply, the
// stop rules, the abnormal end, the opened image released before the reply,
// the disk target (a presented loop device, and fake disks of bad geometry)
// and the two disk-change seams.
#include "browse/browser_worker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "browse/browse_fixture.hpp"
#include "browse/presented_disk.hpp"
#include "core/cancellation.hpp"
#include "ext4_reader/ext4_image.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;
using Reply = BrowserReply;
using Request = BrowserRequest;
// Places in the reply's partition list, counted from 0, in the order the fixture creates the two
// partitions; requests name a partition by the same index.
constexpr std::size_t kFat = 0, kNtfs = 1;

BrowseTarget image_target(const fs::path& path) { return BrowseTarget{BrowseTarget::Image{path}}; }

// Starts a worker, waits for its one reply and joins it.
Reply serve(BrowseTarget target, Request request, BrowserWorkerServices services = {}) {
  auto worker = browser_worker_start(std::move(target), std::move(request), std::move(services));
  EXPECT_TRUE(worker) << worker.error().message();
  // Without a worker there is nothing to wait for. A made-up Failed reply lets the caller's own
  // checks fail with a readable text.
  if (!worker) return Reply{Reply::Failed{"no worker"}};
  auto reply = worker->reply.recv();
  EXPECT_TRUE(reply);
  EXPECT_TRUE(worker->join());
  // After the join the sender is gone, so an empty channel reports Closed. A second reply would
  // come out here instead, and Empty would mean that something still holds the sender.
  EXPECT_EQ(worker->reply.try_recv().error(), RecvError::Closed);  // exactly one reply
  return reply ? std::move(*reply) : Reply{Reply::Failed{"no reply"}};
}

std::string failed_text(const Reply& reply) {
  if (const auto* f = std::get_if<Reply::Failed>(&reply.value)) return f->message;
  // The variant's index goes into the text, so a comparison that fails shows which reply came
  // instead of the expected failure.
  return "<not Failed: variant " + std::to_string(reply.value.index()) + ">";
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator holds a descriptor on the folder itself and counts it too. Every call has this
  // extra one, so two counts can be compared, but a single count is not exact.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The tree's files with their SHA-256, as sha256sum prints them.
std::string tree_digests(const fs::path& root) {
  // The root goes in as $1, so the shell does not interpret its characters. Relative paths and the
  // fixed sort order make the output of two equal trees the same text, and splitting at newlines
  // keeps names with spaces, such as "Program Files", whole.
  auto r = morva::test::run_child(
      {"sh", "-c", "cd \"$1\" && find . -type f | LC_ALL=C sort | xargs -d '\\n' sha256sum", "sh", root.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A helper stub that exits with the status in the file "code" beside it.
fs::path helper_stub(const fs::path& dir) {
  // The status is read from "code" at each run, so a test changes the helper's answer between
  // requests by rewriting that one file.
  const fs::path exe = dir / "helper-stub";
  morva::test::write_file(exe, "#!/bin/sh\nexit \"$(cat \"$(dirname \"$0\")/code\")\"\n");
  ::chmod(exe.c_str(), 0755);
  return exe;
}

bool folder_empty(const fs::path& dir) { return fs::is_empty(dir); }

// Each request is served by a new worker that opens the image again, so nothing carries over from
// one step to the next except the files written to `out`.
TEST(BrowserWorker, OpenListAndExtractTheStoredImage) {
  const auto& f = test::browse_fixture();
  ASSERT_TRUE(f.ready);
  const Reply opened = serve(image_target(f.stored), {Request::OpenTarget{}});
  const auto* parts = std::get_if<Reply::Partitions>(&opened.value);
  ASSERT_NE(parts, nullptr) << failed_text(opened);
  EXPECT_EQ(parts->table_kind, TableKind::Gpt);
  EXPECT_EQ(parts->sector_bytes, 512u);
  EXPECT_EQ(parts->image_bytes, test::kDiskBytes);
  ASSERT_EQ(parts->partitions.size(), 2u);
  EXPECT_EQ(parts->partitions[kFat].name, "fat");
  EXPECT_EQ(parts->partitions[kFat].filesystem.tag, FilesystemKind::Tag::Fat32);
  EXPECT_EQ(parts->partitions[kNtfs].filesystem.tag, FilesystemKind::Tag::Ntfs);

  // Both volumes were filled from the same source tree, so one set of expectations serves both
  // filesystems.
  for (std::size_t partition : {kFat, kNtfs}) {
    SCOPED_TRACE(partition);
    // A backslash, a missing leading slash and a trailing slash are all accepted in one path. The
    // reply must still carry the text as it was asked, not a tidied form.
    const Reply listed = serve(image_target(f.stored), {Request::ListDirectory{"tree\\a/", partition, false}});
    const auto* listing = std::get_if<Reply::Listing>(&listed.value);
    ASSERT_NE(listing, nullptr) << failed_text(listed);
    EXPECT_EQ(listing->partition, partition);
    EXPECT_EQ(listing->path, "tree\\a/");  // as requested
    const Reply root = serve(image_target(f.stored), {Request::ListDirectory{"/tree", partition, false}});
    const auto* tree = std::get_if<Reply::Listing>(&root.value);
    ASSERT_NE(tree, nullptr) << failed_text(root);
    std::vector<std::string> names;
    for (const BrowseEntry& e : tree->entries) names.push_back(e.name);
    // Folders first, then names without regard to case.
    const std::vector<std::string> expected = {"a",          "Program Files", "b65535.bin", "b65536.bin",
                                               "b65537.bin", "empty.bin",     "one.bin",    "random5m.bin",
                                               "sparse.bin", "\xC3\xA4rger", "\xC3\x84RGER.txt"};
    // The vector comparison checks order as well as content: "random5m.bin" before "sparse.bin",
    // and the lower-case umlaut name before the upper-case one.
    EXPECT_EQ(names, expected);
  }

  morva::test::TempDir out;
  const Reply file = serve(image_target(f.stored), {Request::Extract{"/tree/random5m.bin", out / "r.bin", kNtfs, false}});
  const auto* extracted = std::get_if<Reply::Extracted>(&file.value);
  ASSERT_NE(extracted, nullptr) << failed_text(file);
  // The byte total is the file's full length, 5 * 1048576 = 5242880.
  EXPECT_EQ(extracted->summary, (ExtractionSummary{1, 0, 5 * test::kFixtureMiB}));
  EXPECT_EQ(morva::test::run_child({"cmp", (f.source / "tree" / "random5m.bin").string(), (out / "r.bin").string()})
                .exit_code,
            0);
  // The single-file extraction's last report carries both totals.
  auto worker = browser_worker_start(image_target(f.stored), {Request::Extract{"/tree/b65537.bin", out / "p", kFat, false}});
  ASSERT_TRUE(worker);
  // An extraction is not marked as reading a listing, while opening a target and listing a folder
  // are, as the cancel test below checks.
  EXPECT_FALSE(worker->reads_listing);
  // Progress is read only after the reply has come, so what is found there is the last report and
  // not one from the middle of the copy.
  ASSERT_TRUE(worker->reply.recv());
  const auto last = browse_progress_read(*worker->progress);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->total_bytes, std::optional<std::uint64_t>(65537));
  EXPECT_EQ(last->bytes_done, 65537u);
  EXPECT_EQ(last->files_done, 1u);
  const Reply folder = serve(image_target(f.stored), {Request::Extract{"tree", out / "tree", kFat, false}});
  ASSERT_TRUE(std::holds_alternative<Reply::Extracted>(folder.value)) << failed_text(folder);
  // Compares relative paths and contents of both trees. Empty folders and file times do not show
  // in the digests.
  EXPECT_EQ(tree_digests(out / "tree"), tree_digests(f.source / "tree"));
  // Nothing is overwritten.
  const Reply again = serve(image_target(f.stored), {Request::Extract{"tree", out / "tree", kFat, false}});
  EXPECT_TRUE(std::holds_alternative<Reply::Failed>(again.value));
  const Reply missing = serve(image_target(f.stored), {Request::ListDirectory{"nothing", kFat, false}});
  // A folder that does not exist must give a failure, not an empty listing.
  EXPECT_TRUE(std::holds_alternative<Reply::Failed>(missing.value));
}

TEST(BrowserWorker, TheImageFileIsClosedBeforeTheReply) {
  const auto& f = test::browse_fixture();
  ASSERT_TRUE(f.ready);
  for (int round = 0; round < 3; ++round) {
    // Taken anew in each round, before the worker starts, so a descriptor left open by an earlier
    // round would not hide in a fixed starting count.
    const std::size_t before = open_descriptors();
    auto worker = browser_worker_start(image_target(f.stored), {Request::ListDirectory{"tree", kNtfs, false}});
    ASSERT_TRUE(worker);
    auto reply = worker->reply.recv();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::holds_alternative<Reply::Listing>(reply->value)) << failed_text(*reply);
    // Checked before the join on purpose: whoever receives the reply may act on the image file at
    // once, so the worker must have closed it by then and not merely when its thread ends.
    EXPECT_EQ(open_descriptors(), before);
    ASSERT_TRUE(worker->join());
  }
}

TEST(BrowserWorker, OpenCopyOutcomesFollowTheHelper) {
  const auto& f = test::browse_fixture();
  ASSERT_TRUE(f.ready);
  morva::test::TempDir dir;
  const fs::path root = dir / "temp";
  fs::create_directories(root);
  BrowserWorkerServices services;
  services.temp_place.root = root;
  // The stub and its "code" file lie beside `root`, not in it, so `root` is empty whenever no copy
  // is left.
  services.open_with.executable = helper_stub(dir.path());

  // The three statuses map to three outcomes: 0 gives the opened copy, 1 a failure with a text for
  // the user, and 2 a cancelled request.
  morva::test::write_file(dir / "code", "0");
  Reply opened = serve(image_target(f.stored), {Request::OpenCopy{"/tree/one.bin", "one.bin", kFat, false, false}},
                       services);
  auto* copy = std::get_if<Reply::Opened>(&opened.value);
  ASSERT_NE(copy, nullptr) << failed_text(opened);
  EXPECT_EQ(morva::test::read_file(copy->copy.file()), "1");
  struct stat st {};
  // lstat does not follow a link, so the mode is that of the folder itself. The mask 07777 takes
  // in the set-id and sticky bits, so those must be clear too.
  ASSERT_EQ(::lstat(copy->copy.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Taken by value because the assignment below destroys the reply that owns the copy; `copy`
  // points into that reply and must not be used afterwards.
  const fs::path kept = copy->copy.folder();
  // Putting another alternative into the variant destroys the Opened value, and with it the owner
  // of the private folder, which removes the folder.
  opened = Reply{Reply::Cancelled{}};  // the window lets the copy go
  EXPECT_FALSE(fs::exists(kept));

  morva::test::write_file(dir / "code", "1");
  const Reply failed =
      serve(image_target(f.stored), {Request::OpenCopy{"/tree/one.bin", "one.bin", kFat, true, false}}, services);
  EXPECT_EQ(failed_text(failed),
            "The system could not open this file. Try Open with, or extract it and open the saved copy.");
  // No reply carries the copy here, so the worker itself has to remove it, along with its folder.
  EXPECT_TRUE(folder_empty(root));
  morva::test::write_file(dir / "code", "2");
  const Reply closed =
      serve(image_target(f.stored), {Request::OpenCopy{"/tree/one.bin", "one.bin", kFat, true, false}}, services);
  EXPECT_TRUE(std::holds_alternative<Reply::Cancelled>(closed.value)) << failed_text(closed);
  EXPECT_TRUE(folder_empty(root));
  // A name no private copy may carry is refused before anything is made.
  const Reply refused =
      serve(image_target(f.stored), {Request::OpenCopy{"/tree/one.bin", "../x", kFat, false, false}}, services);
  EXPECT_EQ(failed_text(refused), "file name cannot be used for a temporary preview");
  // The name "../x" would lead out of the private folder. The empty root shows that no folder was
  // left behind for it.
  EXPECT_TRUE(folder_empty(root));
}

TEST(BrowserWorker, ClipboardStagingKeepsToItsBudget) {
  const auto& f = test::browse_fixture();
  ASSERT_TRUE(f.ready);
  morva::test::TempDir dir;
  BrowserWorkerServices services;
  services.temp_place.root = dir.path();
  // The budget equals the file's length, 65537 bytes, so the limit is inclusive: a copy that uses
  // it up exactly is accepted.
  Reply staged = serve(image_target(f.stored),
                       {Request::CopyToClipboard{"/tree/b65537.bin", "b65537.bin", kNtfs, 65537, false}}, services);
  auto* copy = std::get_if<Reply::ClipboardStaged>(&staged.value);
  ASSERT_NE(copy, nullptr) << failed_text(staged);
  EXPECT_EQ(copy->bytes, 65537u);
  EXPECT_EQ(morva::test::read_file(copy->copy.file()), morva::test::read_file(f.source / "tree" / "b65537.bin"));
  // Replacing the reply destroys the staged copy, whose folder must go with it.
  staged = Reply{Reply::Cancelled{}};
  EXPECT_TRUE(folder_empty(dir.path()));

  // One byte short of the file: refused, and the partial copy is gone.
  const Reply over = serve(image_target(f.stored),
                           {Request::CopyToClipboard{"/tree/b65537.bin", "b65537.bin", kNtfs, 65536, false}}, services);
  // The text names the 2 GiB total although this request allowed only 65536 bytes: the wording is
  // fixed and does not follow the budget handed in.
  EXPECT_EQ(failed_text(over), "clipboard staging limit reached (2 GiB total)");
  EXPECT_TRUE(folder_empty(dir.path()));
  // A folder counts all its files.
  const Reply folder =
      serve(image_target(f.stored), {Request::CopyToClipboard{"/tree", "tree", kFat, 1 << 20, false}}, services);
  // The budget is 1 MiB, and "random5m.bin" alone has 5 MiB.
  EXPECT_EQ(failed_text(folder), "clipboard staging limit reached (2 GiB total)");
  EXPECT_TRUE(folder_empty(dir.path()));
}

// A raw GPT disk with one ext4 partition holding a sparse file of 150 MiB.
struct BigFileDisk {
  // Owns the folder the disk image lies in. The disk is held by a static, so the files stay until
  // the test program ends.
  std::unique_ptr<morva::test::TempDir> dir;
  fs::path disk;
  bool ready = false;
};
const BigFileDisk& big_file_disk() {
  static BigFileDisk d;
  // Set before any step that can fail, so a failed build is not tried again: later callers get the
  // same disk with `ready` still false.
  static bool tried = false;
  if (tried) return d;
  tried = true;
  d.dir = std::make_unique<morva::test::TempDir>();
  const fs::path tree = d.dir->path() / "tree";
  fs::create_directories(tree);
  // The second offset lies 5 bytes before the end, the length of "edges", so data sits at both
  // ends of the file with a hole between them.
  morva::test::ext4::put_sparse(tree / "big.bin", 150ull << 20, {0, (150ull << 20) - 5}, "edges");
  const fs::path part = d.dir->path() / "part.img";
  if (!morva::test::ext4::make_image(part, tree, {.size = 192ull << 20})) return d;
  d.disk = d.dir->path() / "disk.img";
  // The disk has 195 MiB. The partition starts at 2048 * 512 bytes = 1 MiB and ends at 193 MiB,
  // which leaves 2 MiB behind it, enough for the backup GPT.
  morva::test::make_sparse_file(d.disk, (194ull << 20) + (1 << 20));
  if (!morva::test::sgdisk_run(d.disk, {"-n", "1:2048:+192M", "-t", "1:8300", "-c", "1:big"})) return d;
  // Placed after the table is made. Only the partition's own range is written, so the GPT stays
  // intact; the offset must match the start sector given to sgdisk.
  d.ready = test::place_file(part, d.disk, 2048 * 512);
  return d;
}

TEST(BrowserWorker, StagingOverTheRemainingBudgetLeavesNothing) {
  const BigFileDisk& d = big_file_disk();
  ASSERT_TRUE(d.ready);
  morva::test::TempDir temp;
  BrowserWorkerServices services;
  services.temp_place.root = temp.path();
  // The budget of 100 MiB is below the file's length of 150 MiB but far above the few bytes it
  // really stores, so this shows that holes count in full.
  const Reply over = serve(image_target(d.disk),
                           {Request::CopyToClipboard{"/big.bin", "big.bin", 0, 100ull << 20, false}}, services);
  EXPECT_EQ(failed_text(over), "clipboard staging limit reached (2 GiB total)");
  EXPECT_TRUE(folder_empty(temp.path()));
}

// An image stream that blocks until the request is cancelled, or throws.
struct ScriptedStream final : BrowseStream {
  // The worker's own flag, handed to the opener, so setting it from the test ends the wait in
  // read().
  std::shared_ptr<std::atomic<bool>> cancel;
  // Set once a read has begun, which tells the test that the worker is now blocked inside the
  // stream.
  std::shared_ptr<std::atomic<bool>> entered;
  bool throws = false;
  std::uint64_t position = 0;
  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override {
    // The end lies at 1 MiB, the same length the openers below report for this source.
    const std::int64_t base = whence == SeekFrom::Start ? 0
                              : whence == SeekFrom::End ? std::int64_t{1} << 20
                                                        : static_cast<std::int64_t>(position);
    position = static_cast<std::uint64_t>(base + offset);
    return position;
  }
  Result<std::size_t> read(std::span<std::uint8_t>) override {
    // Thrown before either shared flag is touched, so a throwing stream can be made without
    // setting them.
    if (throws) throw std::runtime_error("stream broke");
    entered->store(true);
    while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An ordinary error, not marked as a cancel. The worker has to give Cancelled because its flag
    // is set, not because of what the stream reports.
    return fail(ErrorKind::Other, "stream stopped");
  }
};

TEST(BrowserWorker, ACancelDuringAReadGivesCancelled) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  BrowserWorkerServices services;
  // The lambda refers to the local `entered`, which outlives the workers of this test. Each
  // request gets a stream of its own, all reporting through that one flag.
  services.image_open = [&](const fs::path&, const std::shared_ptr<std::atomic<bool>>& cancel) -> Result<BrowseImageSource> {
    auto stream = std::make_unique<ScriptedStream>();
    stream->cancel = cancel;
    stream->entered = entered;
    return BrowseImageSource{std::move(stream), 1 << 20, 512};
  };
  for (Request request : {Request{Request::OpenTarget{}}, Request{Request::ListDirectory{"/", 0, false}}}) {
    // The flag is shared by both rounds. Left set from the first, it would end the wait below
    // before the second worker had read anything.
    entered->store(false);
    auto worker = browser_worker_start(image_target("/scripted.img"), request, services);
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->reads_listing, true);
    EXPECT_EQ(worker->changes_disk, false);
    // Gives up after 10000 waits of at least 1 ms, ten seconds or a little more, so a worker that
    // never reads fails the test instead of hanging it.
    for (int i = 0; i < 10000 && !entered->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered->load());
    // Empty, not Closed: the worker is still there and holds its sender, but has not replied.
    EXPECT_EQ(worker->reply.try_recv().error(), RecvError::Empty);
    worker->cancel->store(true);
    auto reply = worker->reply.recv();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<Reply::Cancelled>(reply->value)) << failed_text(*reply);
  }
}

TEST(BrowserWorker, AnythingThrownBecomesPanicked) {
  BrowserWorkerServices services;
  services.image_open = [](const fs::path&, const std::shared_ptr<std::atomic<bool>>&) -> Result<BrowseImageSource> {
    throw std::runtime_error("opener broke");
  };
  // The reply carries a fixed text; the exception's own message does not reach the user.
  EXPECT_EQ(failed_text(serve(image_target("/scripted.img"), {Request::OpenTarget{}}, services)),
            "image browser worker panicked");
  // Throws another exception type from another place, a disk change's runner, to show that the
  // result depends neither on the type nor on the opener.
  services.disk_ext4_edit_run = [](const Request::DiskExt4Edit&, const std::atomic<bool>&,
                                   BrowseProgress&) -> Result<DiskExt4EditDone> { throw std::bad_alloc(); };
  EXPECT_EQ(failed_text(serve(BrowseTarget{BrowseTarget::Disk{disk::LocalDisk{}}},
                              {Request::DiskExt4Edit{disk::LocalDisk{}, 1, std::any(), "/b", {}}}, services)),
            "image browser worker panicked");
  // A stream that throws under the shared reader's lock poisons it; the
  // reader reports that as its own failure.
  services.image_open = [](const fs::path&, const std::shared_ptr<std::atomic<bool>>&) -> Result<BrowseImageSource> {
    auto stream = std::make_unique<ScriptedStream>();
    stream->throws = true;
    return BrowseImageSource{std::move(stream), 1 << 20, 512};
  };
  // The same runtime_error type as in the first case, yet another text: this one is caught on the
  // way by the reader, so the worker sees an ordinary failure.
  EXPECT_EQ(failed_text(serve(image_target("/scripted.img"), {Request::OpenTarget{}}, services)),
            "image reader lock poisoned");
  // No services are replaced here, so the normal opener meets a path that does not exist and its
  // error comes back as Failed.
  const Reply failing_open = serve(image_target("/no/such/image.img"), {Request::OpenTarget{}});
  EXPECT_TRUE(std::holds_alternative<Reply::Failed>(failing_open.value));
}

TEST(BrowserWorker, AReplyNobodyTakesDeletesItsCopy) {
  const auto& f = test::browse_fixture();
  ASSERT_TRUE(f.ready);
  morva::test::TempDir temp;
  // The receiver is moved into an inner scope and destroyed there before the worker starts, so the
  // reply has nowhere to go.
  auto [sender, receiver] = channel<BrowserReply>();
  { auto gone = std::move(receiver); }
  BrowserWorkerServices services;
  services.temp_place.root = temp.path();
  // Runs the worker's body on this thread, so when it returns the reply has been dropped and the
  // folder can be checked without a join. The budget of 10 bytes is enough for the 1-byte file, so
  // this is not the over-budget case.
  browser_worker_run(BrowserWorkerInputs{image_target(f.stored),
                                         {Request::CopyToClipboard{"/tree/one.bin", "one.bin", kFat, 10, false}},
                                         std::make_shared<std::atomic<bool>>(false), std::make_shared<BrowseProgress>(),
                                         std::move(sender), false, services});
  EXPECT_TRUE(folder_empty(temp.path()));
}

// A description only: the tests that use it replace the calls that would open or change the disk,
// so no such device has to exist.
disk::LocalDisk some_disk() {
  disk::LocalDisk disk;
  disk.path = "\\\\.\\PhysicalDrive9";
  disk.serial = "FAKE";
  disk.size_bytes = 1000;
  disk.logical_sector_bytes = 512;
  return disk;
}

TEST(BrowserWorker, BadDiskGeometryFailsEveryRequestThatOpensTheDisk) {
  struct Geometry {
    std::uint64_t capacity;
    // Each pair breaks one rule: 1000 is not a multiple of 512; a capacity of 0; 12800 is 25
    // sectors of 512 but not a multiple of 4096; 8192 is a multiple of 1024, but that sector size
    // is refused; and a sector size of 0, which must be caught before any division by it.
    std::uint32_t sector;
  } geometries[] = {{1000, 512}, {0, 512}, {3 * 4096 + 512, 4096}, {8192, 1024}, {8192, 0}};
  // One request of every kind that reads through the worker's own opening of the disk. The
  // geometry check comes first, so the paths in them need not exist.
  const std::vector<Request> opening = {
      {Request::OpenTarget{}},
      {Request::ListDirectory{"/", 0, false}},
      {Request::Extract{"/x", "/tmp/never-made", 0, false}},
      {Request::OpenCopy{"/x", "x", 0, false, false}},
      {Request::CopyToClipboard{"/x", "x", 0, 10, false}},
  };
  for (const Geometry& g : geometries) {
    int opens = 0;
    BrowserWorkerServices services;
    services.disk_open = [&](const disk::LocalDisk& disk) -> Result<disk::RawDisk> {
      ++opens;
      // Only the path and the two geometry values are filled in, because the request must fail on
      // those before anything is read from the disk.
      disk::RawDisk held;
      held.path = disk.path;
      held.capacity_bytes = g.capacity;
      held.logical_sector_bytes = g.sector;
      return held;
    };
    for (const Request& request : opening) {
      SCOPED_TRACE(std::to_string(g.capacity) + "/" + std::to_string(g.sector) + " request " +
                   std::to_string(request.value.index()));
      EXPECT_EQ(failed_text(serve(BrowseTarget{BrowseTarget::Disk{some_disk()}}, request, services)),
                "invalid disk geometry");
    }
    // Five requests, five opens: each opened the disk once and did not try again after the
    // geometry was refused.
    EXPECT_EQ(opens, static_cast<int>(opening.size()));
    // The disk changes open nothing here; their runners do.
    const Reply edit = serve(BrowseTarget{BrowseTarget::Disk{some_disk()}},
                             {Request::DiskExt4Edit{some_disk(), 1, std::any(), "/tmp", {}}}, services);
    // The services here set `disk_open` only. A disk change without its runner fails with a text
    // of its own instead of falling back to some default.
    EXPECT_EQ(failed_text(edit), "no runner was handed in for this disk change");
    const Reply del =
        serve(BrowseTarget{BrowseTarget::Disk{some_disk()}}, {Request::DeleteDiskFile{some_disk(), 1, "/f", {}}}, services);
    EXPECT_EQ(failed_text(del), "no runner was handed in for this disk change");
    // Still five, so neither disk change went through `disk_open`.
    EXPECT_EQ(opens, static_cast<int>(opening.size()));
  }
}

TEST(BrowserWorker, DiskChangesGoToTheirRunners) {
  const BrowseTarget disk{BrowseTarget::Disk{some_disk()}};
  BrowserWorkerServices services;
  // Written on the worker's thread and polled on the test's, hence atomic.
  std::atomic<bool> edit_running{false};
  services.disk_ext4_edit_run = [&](const Request::DiskExt4Edit& r, const std::atomic<bool>& cancel,
                                    BrowseProgress& progress) -> Result<DiskExt4EditDone> {
    // The pointer form of any_cast gives null when the type differs, so this checks that the
    // operation arrives with its exact type. Callers must pass a std::string: a bare literal would
    // be stored as a const char* and end in "operation lost".
    const auto* operation = std::any_cast<std::string>(&r.operation);
    if (!operation) return fail(ErrorKind::InvalidInput, "operation lost");
    if (*operation == "wait") {
      // Stored before `edit_running` is set, so once the test sees the flag, the 4096 bytes are
      // there to read.
      browse_progress_store(progress, {std::nullopt, std::nullopt, 4096, 0});
      edit_running = true;
      while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The error is marked as a cancel, yet the reply must be Failed with this text: for a change
      // to a disk the user has to learn what state it was left in, which a bare Cancelled would
      // not say.
      return fail(operation_cancelled_error(ErrorKind::Interrupted, "Operation cancelled; original image unchanged."));
    }
    return DiskExt4EditDone{"Created folder /new", r.backup_folder / "ext4-partition-1-backup.dd.lz4"};
  };
  int deletes = 0;
  std::string thread_name;
  services.disk_file_delete_run = [&](const Request::DeleteDiskFile& r) -> Result<DiskFileDeleteDone> {
    ++deletes;
    // Written on the worker's thread without a lock. The test reads it only after serve() has
    // joined that thread.
    thread_name = current_thread_name();
    return DiskFileDeleteDone{r.path, r.confirmed.disk_identity, 42};
  };

  const Reply edited = serve(disk, {Request::DiskExt4Edit{some_disk(), 1, std::string("mkdir"), "/backups", {}}}, services);
  const auto* done = std::get_if<Reply::DiskExt4Edited>(&edited.value);
  ASSERT_NE(done, nullptr) << failed_text(edited);
  EXPECT_EQ(done->summary, "Created folder /new");
  // The runner builds this path from the request's `backup_folder`, so a match shows that the
  // folder reached it unchanged.
  EXPECT_EQ(done->backup_path, fs::path("/backups/ext4-partition-1-backup.dd.lz4"));

  // A cancel while the change runs is a failure with the change's own text.
  auto worker = browser_worker_start(disk, {Request::DiskExt4Edit{some_disk(), 1, std::string("wait"), "/b", {}}},
                                     services);
  ASSERT_TRUE(worker);
  EXPECT_TRUE(worker->changes_disk);
  EXPECT_FALSE(worker->reads_listing);
  for (int i = 0; i < 10000 && !edit_running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stops here if the runner was not entered in time; otherwise the cancel below might act before
  // the change had begun and test another case.
  ASSERT_TRUE(edit_running);
  EXPECT_EQ(browse_progress_read(*worker->progress)->bytes_done, 4096u);
  worker->cancel->store(true);
  auto cancelled = worker->reply.recv();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(failed_text(*cancelled), "Operation cancelled; original image unchanged.");

  const Reply deleted =
      serve(disk, {Request::DeleteDiskFile{some_disk(), 2, "/f.txt", {"windows:disk:FAKE", 2, "/f.txt"}}}, services);
  const auto* gone = std::get_if<Reply::DiskFileDeleted>(&deleted.value);
  ASSERT_NE(gone, nullptr) << failed_text(deleted);
  EXPECT_EQ(gone->path, "/f.txt");
  // The runner takes the identity from the confirmation inside the request, so this shows that the
  // confirmed values arrive with the deletion.
  EXPECT_EQ(gone->disk_identity, "windows:disk:FAKE");
  EXPECT_EQ(gone->bytes, 42u);
  // The name has 19 characters, more than the 15 Linux keeps for a thread, so this comparison
  // needs current_thread_name() to give the whole name and not the kernel's shortened one.
  EXPECT_EQ(thread_name, "morva-image-browser");

  // A deletion whose cancel flag is already set never reaches its runner.
  auto [sender, receiver] = channel<BrowserReply>();
  // Set before the worker's body runs, so the cancel is certain to come first and no timing is
  // involved.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  browser_worker_run(BrowserWorkerInputs{disk, {Request::DeleteDiskFile{some_disk(), 2, "/f.txt", {}}}, cancel,
                                         std::make_shared<BrowseProgress>(), std::move(sender), true, services});
  // The body ran on this thread and has returned, so the reply must be waiting already and
  // try_recv is enough.
  auto reply = receiver.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<Reply::Cancelled>(reply->value));
  // Still the one deletion made above; the runner counts each call.
  EXPECT_EQ(deletes, 1);

  // The disk changes are made on disks only.
  EXPECT_EQ(failed_text(serve(image_target("/x.img"), {Request::DeleteDiskFile{some_disk(), 2, "/f", {}}}, services)),
            "image browser worker panicked");
}

TEST(BrowserWorker, APresentedLoopDiskIsATarget) {
  MORVA_REQUIRE_ROOT();
  const auto& f = test::browse_fixture();
  ASSERT_TRUE(f.ready);
  std::string why;
  // Attached read-only, so nothing done through the loop device can alter the disk image the other
  // tests share.
  auto loop = morva::test::LoopDevice::attach(f.disk, {.read_only = true}, &why);
  ASSERT_TRUE(loop) << why;
  // The process id keeps serials apart when several test programs present disks at the same time.
  const std::string serial = "BROWSEWORKER-" + std::to_string(::getpid());
  // A failed ASSERT inside returns from the lambda only, not from the test, so the status is
  // checked again after the call.
  const int status = morva::test::run_in_private_mounts([&] {
    disk::LocalDisk disk;
    // A fatal failure inside the helper would return here with `disk` not filled in. This stops
    // before such a disk is used as a target.
    ASSERT_NO_FATAL_FAILURE(test::present_sata_disk(loop->name(), serial, "Worker", disk));
    const BrowseTarget target{BrowseTarget::Disk{disk}};
    const Reply opened = serve(target, {Request::OpenTarget{}});
    const auto* parts = std::get_if<Reply::Partitions>(&opened.value);
    ASSERT_NE(parts, nullptr) << failed_text(opened);
    EXPECT_EQ(parts->partitions.size(), 2u);
    EXPECT_EQ(parts->image_bytes, test::kDiskBytes);
    const Reply listed = serve(target, {Request::ListDirectory{"/tree/a", kNtfs, false}});
    const auto* listing = std::get_if<Reply::Listing>(&listed.value);
    ASSERT_NE(listing, nullptr) << failed_text(listed);
    // "a" holds the folder "b" and nothing else, so a count of one also shows that the NTFS
    // listing gives no "." or ".." entries.
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries[0].name, "b");
    morva::test::TempDir out;
    // Reads from the FAT32 partition where the listing above used NTFS, so both volumes are
    // reached through the disk target.
    const Reply file = serve(target, {Request::Extract{"/tree/b65537.bin", out / "f", kFat, false}});
    ASSERT_TRUE(std::holds_alternative<Reply::Extracted>(file.value)) << failed_text(file);
    EXPECT_EQ(morva::test::read_file(out / "f"), morva::test::read_file(f.source / "tree" / "b65537.bin"));
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::browse
