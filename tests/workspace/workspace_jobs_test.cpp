// labels: unit
// Reopening, discarding, rebuilding and editing a real working copy, and the
// job runner: refusal tables in which nothing changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "imaging/format/image_sidecars.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_input.hpp"
#include "workspace/ext4_edit.hpp"
#include "workspace/ext4_image_fixture.hpp"
#include "workspace/workspace_discard.hpp"
#include "workspace/workspace_raw.hpp"
#include "workspace/workspace_rebuild.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs the workspace code against a real lz4-stored ext4 disk and the raw working copy made from
// it. copy_make builds that pair in a temporary folder. The tests then spoil one thing at a time,
// such as the manifest, a file's identity, a name on disk or the original, and check the message
// or ErrorKind that comes back. Where nothing may change, hashes taken before and after are
// compared. The job runner test needs no disk: it gives throwing bodies to a worker and counts the
// replies left on the channel.
struct Copy {
  TempDir dir;
  fs::path image;
  ImageWorkspace ws;
};

// Stores a 4096-byte-block ext4 disk holding docs/a.txt as disk.dd.lz4 and prepares the working
// copy below work/. Failures are recorded with EXPECT_ because the ASSERT_ macros need a function
// that returns void.
std::unique_ptr<Copy> copy_make() {
  auto c = std::make_unique<Copy>();
  fs::create_directories(c->dir / "content/docs");
  test::write_file(c->dir / "content/docs/a.txt", "a");
  auto disk = test::ext4_disk_make(c->dir / "disk.raw", c->dir / "content", {"-b", "4096"});
  EXPECT_TRUE(disk);
  c->image = c->dir / "disk.dd.lz4";
  EXPECT_TRUE(test::store_image(disk->raw, c->image, imaging::ImageFormat::Lz4));
  fs::create_directory(c->dir / "work");
  auto ready = test::working_copy_make(c->image, c->dir / "work");
  EXPECT_TRUE(ready);
  c->ws = ready->workspace;
  return c;
}

// Dereferences the render result unchecked, so pass only a workspace that can be rendered; one
// whose source path is not valid UTF-8 cannot.
std::string manifest_text(const ImageWorkspace& ws) { return *workspace_manifest_render(ws); }

// Equal digests mean that no entry was added, removed or renamed and no regular file was
// rewritten. Times and permissions are not compared, and a symlink counts by its path alone. The
// listing is not sorted, so a comparison relies on an unchanged folder being walked in the same
// order twice.
std::string tree_digest(const fs::path& folder) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out += e.path().string() + "\n";
    // is_regular_file() follows links, so the second test is what keeps a symlink's target from
    // being hashed.
    if (e.is_regular_file() && !e.is_symlink()) out += test::sha256_of(e.path()) + "\n";
  }
  return out;
}

TEST(WorkspaceOpen, RefusalsAndTheManifestBound) {
  auto c = copy_make();
  const ImageWorkspace& ws = c->ws;
  const fs::path manifest = ws.manifest_path();
  // The rows below are derived from this text, and it is written back once they are done.
  const std::string good = test::read_file(manifest);
  ASSERT_TRUE(workspace_open(ws.directory));

  // Padding with white space inside the object keeps the text valid.
  const auto padded = [&](std::size_t size) {
    // The spaces go in right after the opening brace. A manifest of 400 bytes padded to 65,536
    // gets 65,136 of them. The size must not be below that of the manifest, since the subtraction
    // is unsigned.
    std::string text = good;
    text.insert(1, std::string(size - good.size(), ' '));
    return text;
  };
  // The extra key row cuts the final newline and brace, adds a member and closes the object again.
  // The repeated key row drops the opening brace and puts a second version in front. The version
  // and folder rows are well-formed manifests whose values do not fit the folder they lie in.
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: opens
  } rows[] = {
      {"65,536 bytes", padded(65'536), ""},
      {"65,537 bytes", padded(65'537), "Workspace manifest exceeds its limit."},
      {"extra key", good.substr(0, good.size() - 2) + ",\n  \"extra\": 1\n}", "unknown field `extra`"},
      {"repeated key", "{\n  \"version\": 1," + good.substr(1), "duplicate key"},
      {"version 2", [&] { auto w = ws; w.version = 2; return manifest_text(w); }(),
       "Workspace manifest does not identify this folder."},
      {"another folder", [&] { auto w = ws; w.directory = c->dir / "work"; return manifest_text(w); }(),
       "Workspace manifest does not identify this folder."},
      {"array form", [&] {
         // The array form has no names, so the values must be pushed in the order of the rendered
         // layout. The parsed object cannot supply that order itself, because nlohmann::json keeps
         // its keys sorted.
         const auto j = nlohmann::json::parse(good);
         nlohmann::json a = nlohmann::json::array();
         for (const char* k : {"version", "source", "directory", "decoded_bytes", "sector_bytes", "source_identity",
                               "source_sha256", "raw_identity"})
           a.push_back(j[k]);
         return a.dump();
       }(), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_file(manifest, row.text);
    auto opened = workspace_open(ws.directory);
    if (row.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(opened) << opened.error().message();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().message().find(row.error), std::string::npos) << opened.error().message();
    }
  }
  // With the valid manifest back in place, the next refusal can only come from the raw file.
  test::write_file(manifest, good);

  {
    SCOPED_TRACE("working.raw replaced by a copy of itself");
    // The copy has the same bytes and size but is a new file. After the rename only its identity
    // differs from the one in the manifest, and that alone must stop the open.
    fs::copy_file(ws.working_raw_path(), c->dir / "copy.raw");
    fs::rename(c->dir / "copy.raw", ws.working_raw_path());
    auto opened = workspace_open(ws.directory);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Working image identity or size changed.");
  }
  {
    SCOPED_TRACE("a symlink component");
    // The linked path leads to the very same folder, so the refusal rests on how the path is
    // spelled and not on what it reaches.
    fs::create_directory_symlink(c->dir / "work", c->dir / "via");
    ImageWorkspace linked = ws;
    linked.directory = c->dir / "via" / ws.directory.filename();
    auto opened = workspace_raw_open(linked, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "transfer state path contains a symlink");
  }
}

TEST(WorkspaceFileReader, BoundsAndSharing) {
  auto c = copy_make();
  const ImageWorkspace& ws = c->ws;
  auto handle = workspace_raw_open(ws, false);
  ASSERT_TRUE(handle);
  // One handle behind one lock serves several readers. Each reader keeps its own position, which
  // the two threads below depend on.
  auto file = std::make_shared<PoisonLock<platform::FileHandle>>(std::move(*handle));
  WorkspaceFileReader reader(file, ws.decoded_bytes);
  using browse::SeekFrom;
  // The end itself is a valid position, and reading there gives 0 bytes instead of an error. One
  // byte further is refused.
  EXPECT_EQ(*reader.seek(SeekFrom::End, 0), ws.decoded_bytes);
  std::uint8_t byte[16];
  EXPECT_EQ(*reader.read(byte), 0u);
  auto beyond = reader.seek(SeekFrom::End, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "Seek outside workspace.");
  // A refused seek leaves the position where it was.
  EXPECT_EQ(reader.position(), ws.decoded_bytes);
  EXPECT_FALSE(reader.seek(SeekFrom::Start, -1));
  // INT64_MIN has no positive counterpart in 64 bits, so bounds code that negates the offset would
  // overflow here.
  EXPECT_FALSE(reader.seek(SeekFrom::Current, INT64_MIN));
  // Ten bytes remain for a 16-byte buffer, so the read is short and returns 10.
  EXPECT_EQ(*reader.seek(SeekFrom::End, -10), ws.decoded_bytes - 10);
  EXPECT_EQ(*reader.read(byte), 10u);

  // Two holders on two threads each read their own place of the same file.
  const std::string expected = test::read_file(ws.working_raw_path());
  // The threads count their mismatches and the main thread judges the total after both joins.
  std::atomic<int> mismatches{0};
  auto worker = [&](std::uint64_t start) {
    WorkspaceFileReader own(file, ws.decoded_bytes);
    std::vector<std::uint8_t> buffer(4096);
    // Each thread makes 1024 reads of 4096 bytes. The ranges are 0 to 4 MiB and 8 to 12 MiB, so a
    // position shared between the readers would show up as wrong bytes. The disk has to be at
    // least 12 MiB long.
    for (std::uint64_t at = start; at < start + (4u << 20); at += 4096) {
      if (!own.seek(SeekFrom::Start, static_cast<std::int64_t>(at))) ++mismatches;
      auto n = own.read(buffer);
      if (!n || *n != 4096 || std::memcmp(buffer.data(), expected.data() + at, 4096) != 0) ++mismatches;
    }
  };
  std::thread a(worker, 0), b(worker, 8u << 20);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);

  // This comes last because the lock is shared: once it is poisoned, a read through it returns an
  // error.
  file->lock().poison();
  auto poisoned = reader.read(byte);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "Workspace file lock poisoned");
}

TEST(WorkspaceDiscard, RefusesAnythingUnexpectedAndDeletesExactlyTheCopy) {
  const std::string unrecognised = "Working folder contains unrecognized files; automatic discard refused.";
  const std::string not_distinct = "Original and workspace identities are not safely distinct.";
  {
    SCOPED_TRACE("leftover .incomplete");
    auto c = copy_make();
    // The stray file is empty and the rest of the folder is intact, so its name alone must be
    // enough to refuse.
    test::write_file(c->ws.directory / ".working.raw.1.1.incomplete", "");
    const std::string before = tree_digest(c->dir.path());
    auto r = workspace_discard(c->ws);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), unrecognised);
    EXPECT_EQ(tree_digest(c->dir.path()), before);
  }
  {
    SCOPED_TRACE("other letter case");
    auto c = copy_make();
    // Only the case of the first letter changes. The exact name is then missing, which gives
    // NotFound, and the similar file must be neither accepted nor removed.
    fs::rename(c->ws.working_raw_path(), c->ws.directory / "Working.raw");
    const std::string before = tree_digest(c->dir.path());
    auto r = workspace_discard(c->ws);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(tree_digest(c->dir.path()), before);
  }
  {
    SCOPED_TRACE("hard link to the original");
    auto c = copy_make();
    // The link makes the original and the working copy one file.
    fs::remove(c->ws.working_raw_path());
    fs::create_hard_link(c->image, c->ws.working_raw_path());
    ImageWorkspace ws = c->ws;
    // Size and identity are adjusted to fit the linked file, so that the record agrees with what
    // is on disk and the refusal has to come from comparing the copy with the original.
    ws.decoded_bytes = fs::file_size(c->image);
    ws.raw_identity = *platform::image_file_identity(*platform::input_file_open_regular(c->image));
    auto r = workspace_discard(ws);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), not_distinct);
    EXPECT_TRUE(fs::exists(c->image));
    EXPECT_TRUE(fs::exists(ws.working_raw_path()));
  }
  {
    SCOPED_TRACE("original moved");
    auto c = copy_make();
    // The recorded source path now names no file, and the copy must then survive.
    fs::rename(c->image, c->dir / "moved.dd.lz4");
    auto r = workspace_discard(c->ws);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::exists(c->ws.working_raw_path()));
  }
  {
    SCOPED_TRACE("copy held by a reader, then discarded");
    auto c = copy_make();
    {
      // The open handle alone blocks the discard. It closes at the end of this inner scope, after
      // which the same call on the same workspace succeeds.
      auto held = workspace_raw_open(c->ws, false);
      ASSERT_TRUE(held);
      auto r = workspace_discard(c->ws);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::WouldBlock);
      EXPECT_TRUE(fs::exists(c->ws.working_raw_path()));
    }
    ASSERT_TRUE(workspace_discard(c->ws));
    EXPECT_FALSE(fs::exists(c->ws.directory));
    EXPECT_TRUE(fs::exists(c->image));
    // The sidecar next to the original must outlive the copy as well.
    EXPECT_TRUE(fs::exists(c->image.string() + ".meta.ini"));
  }
}

TEST(WorkspaceRebuild, RefusalsBeforeWritingAndACancelledVerification) {
  auto c = copy_make();
  std::atomic<bool> cancel{false};
  SharedProgress progress;
  fs::create_directory(c->dir / "out");
  // Only the .seek name is taken while the image name itself is free, so this shows that the names
  // of the sidecars are checked too.
  test::write_file(c->dir / "out/new.dd.zst.seek", "taken");
  const std::string before = tree_digest(c->dir / "out");
  auto r = workspace_rebuild(c->ws, c->dir / "out/new.dd.zst", imaging::ImageFormat::Zstandard, cancel, progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "output already exists; refusing to overwrite");
  EXPECT_EQ(tree_digest(c->dir / "out"), before);
  auto mismatch = workspace_rebuild(c->ws, c->dir / "out/new.dd.gz", imaging::ImageFormat::Zstandard, cancel, progress);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "compressed image extension does not match the selected output format");
  // Twice 2^63 is 2^64, one more than 64 bits can hold.
  EXPECT_EQ(rebuild_space_estimate(1ull << 63).error().message(), "Rebuild space estimate overflows.");
  // The estimate is twice the decoded size plus 64 MiB: for 10 bytes, 20 + 67,108,864 =
  // 67,108,884.
  EXPECT_EQ(*rebuild_space_estimate(10), 20u + 67'108'864u);

  // The decode verification of a complete staged set, cancelled: the set stays.
  auto published =
      workspace_rebuild(c->ws, c->dir / "out/whole.dd.zst", imaging::ImageFormat::Zstandard, cancel, progress);
  ASSERT_TRUE(published) << published.error().message();
  // The same set passes when nothing is cancelled, so the failure below is due to the flag alone.
  EXPECT_TRUE(rebuild_staged_decode_verify(c->dir / "out/whole.dd.zst", c->ws, cancel));
  // A separate flag is used because cancel must stay false for the later verification.
  std::atomic<bool> stop{true};
  auto cancelled = rebuild_staged_decode_verify(c->dir / "out/whole.dd.zst", c->ws, stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Operation cancelled; original image unchanged.");
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Interrupted);
  for (const char* suffix : {"", ".meta.ini", ".seek"})
    EXPECT_TRUE(fs::exists(c->dir.path().string() + "/out/whole.dd.zst" + suffix)) << suffix;
  // A workspace that claims other contents fails the decode verification.
  ImageWorkspace other = c->ws;
  // The files stay as they are; only the expected length grows by 4096 bytes.
  other.decoded_bytes += 4096;
  auto differs = rebuild_staged_decode_verify(c->dir / "out/whole.dd.zst", other, cancel);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message(), "Rebuilt image failed decoded-data verification.");
  // The stage folder was not created by this test, yet its path still appears in the text. The
  // note is appended to the message as it stands, which is why a full stop is followed by a
  // semicolon.
  const auto note = rebuild_error_retained_note(cancelled.error(), c->ws.directory, c->dir / "stage");
  EXPECT_EQ(note.message(), "Operation cancelled; original image unchanged.; working copy retained at " +
                                c->ws.directory.string() + "; any unpublished rebuild files retained at " +
                                (c->dir / "stage").string());
}

TEST(WorkspaceEdit, OriginalAndPartitionRefusals) {
  auto c = copy_make();
  std::atomic<bool> cancel{false};
  SharedProgress progress;
  const std::string note = "; original archive unchanged; working copy retained and may need journal recovery";
  // Compared again after the last case: none of the refusals may have written to the working copy.
  // The cases share one copy, so their order matters.
  const std::string copy_before = test::sha256_of(c->ws.working_raw_path());
  {
    SCOPED_TRACE("preset cancel carries the note");
    std::atomic<bool> preset{true};
    auto r = workspace_ext4_edit_execute(c->ws, CreateDirectory{"/x"}, 1, preset, progress);
    ASSERT_FALSE(r);
    // Both messages are accepted because the cancel may be noticed while a hash is being checked,
    // which gives no note, or at a later point, which does.
    EXPECT_TRUE(r.error().message() == "SHA-256 verification cancelled" ||
                r.error().message() == "Operation cancelled; original image unchanged." + note)
        << r.error().message();
  }
  {
    SCOPED_TRACE("partition number missing");
    auto r = workspace_ext4_edit_execute(c->ws, CreateDirectory{"/x"}, 7, cancel, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Partition number is missing or ambiguous.");
  }
  {
    SCOPED_TRACE("raw identity equal to the source's");
    ImageWorkspace ws = c->ws;
    // The record now claims that copy and original are one file, although on disk they are still
    // two.
    ws.raw_identity = ws.source_identity;
    auto r = workspace_ext4_edit_execute(ws, CreateDirectory{"/x"}, 1, cancel, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Working copy and original must be different files.");
  }
  {
    SCOPED_TRACE("a path error carries the note");
    // The double slash leaves an empty component between a and b. This refusal carries the note,
    // unlike the partition and identity refusals above.
    auto r = workspace_ext4_edit_execute(c->ws, CreateDirectory{"/a//b"}, 1, cancel, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "file path contains an empty, dot, or oversized component" + note);
  }
  {
    SCOPED_TRACE("original flipped");
    const std::string original = test::read_file(c->image);
    std::string flipped = original;
    // Flipping one bit of the middle byte keeps the size the same.
    flipped[flipped.size() / 2] ^= 1;
    {
      // Opening for both reading and writing changes the byte in place, without truncating or
      // replacing the file, so its identity holds and only the hash can differ. The inner scope
      // closes the stream, which flushes the byte before the edit reads the image.
      std::fstream f(c->image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(flipped.size() / 2));
      f.put(flipped[flipped.size() / 2]);
    }
    auto r = workspace_ext4_edit_execute(c->ws, CreateDirectory{"/x"}, 1, cancel, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SHA-256 metadata does not match the stored image");
    // Puts the old byte back, since the next case needs an original that matches its stored hash
    // again.
    std::fstream f(c->image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(original.size() / 2));
    f.put(original[original.size() / 2]);
  }
  {
    SCOPED_TRACE("original swapped for an equal copy");
    // The bytes still match the hash but the file is a new one, so the identity must decide. This
    // case is last because the recorded identity is not restored afterwards.
    fs::copy_file(c->image, c->dir / "swap.tmp");
    fs::rename(c->dir / "swap.tmp", c->image);
    auto r = workspace_ext4_edit_execute(c->ws, CreateDirectory{"/x"}, 1, cancel, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Original backup image identity or SHA-256 changed; editing is refused.");
  }
  EXPECT_EQ(test::sha256_of(c->ws.working_raw_path()), copy_before);
}

TEST(WorkspaceEdit, ThePartitionIsChosenByNumber) {
  // The partition is chosen by its number among those the browser lists;
  // one that is not ext4 is refused before anything is written.
  TempDir dir;
  fs::create_directories(dir / "content");
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"}, 80, 30);
  ASSERT_TRUE(disk);
  // Adds an 8 MiB partition with the Linux type code but no file system in it, so the type in the
  // table cannot stand in for a look at the contents.
  ASSERT_TRUE(test::run_ok({"sgdisk", "-n", "2:0:+8M", "-t", "2:8300", disk->raw.string()}));
  ASSERT_TRUE(test::store_image(disk->raw, dir / "two.dd", imaging::ImageFormat::Raw));
  fs::create_directory(dir / "work");
  auto ready = test::working_copy_make(dir / "two.dd", dir / "work");
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->partitions.size(), 2u);
  std::atomic<bool> cancel{false};
  SharedProgress progress;
  auto not_ext4 = workspace_ext4_edit_execute(ready->workspace, CreateDirectory{"/x"}, 2, cancel, progress);
  ASSERT_FALSE(not_ext4);
  EXPECT_EQ(not_ext4.error().message(), "Selected partition is not ext4.");
  // The refusal on partition 2 must not get in the way of an edit on partition 1 of the same copy.
  auto ok = workspace_ext4_edit_execute(ready->workspace, CreateDirectory{"/x"}, 1, cancel, progress);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST(WorkspaceJobRunner, AnAbnormalEndIsOneReply) {
  // Runs body on a worker thread and returns whatever it sent. The lambda is mutable because the
  // sender is moved out of its capture into workspace_job_run.
  const auto run = [](std::function<WorkspaceReply()> body) {
    auto [tx, rx] = channel<WorkspaceReply>();
    auto handle = workspace_job_spawn([tx = std::move(tx), body = std::move(body)]() mutable {
      workspace_job_run(std::move(tx), body);
    });
    EXPECT_TRUE(handle);
    // Joining first means that every reply is already queued, so the loop that drains without
    // waiting cannot stop too early.
    handle->join();
    std::vector<WorkspaceReply> replies;
    while (auto got = rx.try_recv()) replies.push_back(std::move(*got));
    return replies;
  };
  // The second body throws an int, which a handler for std::exception would not catch. Both must
  // end in the same single reply, and the text "boom" does not reach it.
  for (auto body : std::vector<std::function<WorkspaceReply()>>{
           [] () -> WorkspaceReply { throw std::runtime_error("boom"); },
           [] () -> WorkspaceReply { throw 7; }}) {
    auto replies = run(body);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_FALSE(replies[0]);
    EXPECT_EQ(replies[0].error().message(),
              "Workspace operation panicked; original archive unchanged; working files retained.");
    EXPECT_EQ(replies[0].error().kind(), ErrorKind::Other);
  }
  auto fine = run([]() -> WorkspaceReply { return WorkspaceReplyValue(Discarded{}); });
  ASSERT_EQ(fine.size(), 1u);
  EXPECT_TRUE(fine[0]);
  // A page that has gone: the reply is dropped without harm.
  auto [tx, rx] = channel<WorkspaceReply>();
  { auto gone = std::move(rx); }
  // Called on the test's own thread, so an exception from sending to the closed channel would fail
  // the test.
  workspace_job_run(std::move(tx), [] () -> WorkspaceReply { return WorkspaceReplyValue(Discarded{}); });
}

}  // namespace
}  // namespace morva::workspace
