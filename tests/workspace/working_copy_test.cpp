// labels: unit
// Working copies of real ext4 disk images stored by the engine: creation, the
// manifest as written, reopening, an edit, and rebuilds in every format read
// back by the standard decoders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "imaging/format/image_metadata.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_input.hpp"
#include "workspace/ext4_edit.hpp"
#include "workspace/ext4_image_fixture.hpp"
#include "workspace/workspace_raw.hpp"
#include "workspace/workspace_rebuild.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Keeps the raw disk next to the image made from it, so a working copy can be compared with what
// was stored.
struct Stored {
  test::Ext4Disk disk;
  fs::path image;
};

// Makes an ext4 disk with a short text file and 700,000 random bytes, which hardly compress, and
// stores the whole disk as `name` in the given format.
Stored stored_disk(const TempDir& dir, imaging::ImageFormat format, const char* name) {
  fs::create_directories(dir / "content/docs");
  test::write_file(dir / "content/docs/readme.txt", "hello from the original\n");
  test::write_file(dir / "content/blob.bin", test::random_bytes(700'000, 3));
  auto disk = test::ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096"});
  EXPECT_TRUE(disk);
  const fs::path image = dir / name;
  EXPECT_TRUE(test::store_image(disk->raw, image, format));
  return Stored{*disk, image};
}

// Names without the folder, sorted because directory_iterator gives no fixed order; subfolders are
// listed but not entered.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Takes one copy through its life in order: created, reopened, edited, rebuilt in four formats,
// and the zstd rebuild used as a source again. After the edit the reference is working.raw and no
// longer the original disk, so a comparison with the original has to come before it.
TEST(WorkingCopy, RoundTripThroughAnEditAndEveryRebuildFormat) {
  TempDir dir;
  const Stored stored = stored_disk(dir, imaging::ImageFormat::Zstandard, "disk.dd.zstd");
  fs::create_directory(dir / "work");
  auto ready = test::working_copy_make(stored.image, dir / "work");
  ASSERT_TRUE(ready);
  const ImageWorkspace& ws = ready->workspace;

  // The copy is the raw disk, the manifest the expected text.
  EXPECT_TRUE(test::run_ok({"cmp", stored.disk.raw.string(), ws.working_raw_path().string()}));
  EXPECT_EQ(entries_of(ws.directory), (std::vector<fs::path>{"working.raw", "workspace.json"}));
  EXPECT_TRUE(ws.directory.filename().string().starts_with("morva-image-work-"));
  EXPECT_EQ(ws.directory.filename().string().size(), 17u + 32u);
  auto source_handle = platform::input_file_open_regular(stored.image);
  ASSERT_TRUE(source_handle);
  auto raw_handle = platform::input_file_open_regular(ws.working_raw_path());
  ASSERT_TRUE(raw_handle);
  // Compared byte for byte, so key order, the two-space indent and the absence of a final newline
  // all count. 41,943,040 is the 40 MiB disk, and the source is expected as its canonical path,
  // with symlinks resolved.
  const std::string golden =
      "{\n  \"version\": 1,\n  \"source\": \"" + fs::canonical(stored.image).string() + "\",\n  \"directory\": \"" +
      ws.directory.string() +
      "\",\n  \"decoded_bytes\": 41943040,\n  \"sector_bytes\": null,\n  \"source_identity\": \"" +
      *platform::image_file_identity(*source_handle) + "\",\n  \"source_sha256\": \"" + test::sha256_of(stored.image) +
      "\",\n  \"raw_identity\": \"" + *platform::image_file_identity(*raw_handle) + "\"\n}";
  EXPECT_EQ(test::read_file(ws.manifest_path()), golden);
  source_handle->reset();
  raw_handle->reset();
  ASSERT_EQ(ready->partitions.size(), 1u);
  EXPECT_EQ(ready->partitions[0].filesystem.tag, browse::FilesystemKind::Tag::Ext4);

  // Gets just the directory, so the equality below shows that the workspace can be restored from
  // what is stored there.
  auto reopened = workspace_open(ws.directory);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->workspace, ws);

  std::atomic<bool> cancel{false};
  SharedProgress progress;
  auto edited = workspace_ext4_edit_execute(ws, CreateDirectory{"/docs/added"}, 1, cancel, progress);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(edited->message, "Created folder /docs/added");
  test::expect_fsck_clean(ws.working_raw_path());

  struct Row {
    imaging::ImageFormat format;
    const char* name;
    std::vector<std::string> decoder;  // empty: raw
  } rows[] = {{imaging::ImageFormat::Raw, "new.dd", {}},
              {imaging::ImageFormat::Gzip, "new.dd.gz", {"gzip", "-dc"}},
              {imaging::ImageFormat::Zstandard, "new.dd.zst", {"zstd", "-dc"}},
              {imaging::ImageFormat::Lz4, "new.dd.lz4", {"lz4", "-dc"}}};
  fs::create_directory(dir / "out");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = dir / "out" / row.name;
    auto rebuilt = workspace_rebuild(ws, out, row.format, cancel, progress);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, out);
    const fs::path decoded = dir / (std::string(row.name) + ".decoded");
    if (row.decoder.empty()) {
      fs::copy_file(out, decoded);
    } else {
      auto argv = row.decoder;
      argv.push_back(out.string());
      const auto r = test::run_child(argv);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      test::write_file(decoded, r.out);
    }
    // The decoding above used the ordinary command-line tools, so a mistake shared by the engine's
    // own encoder and decoder would still show here.
    EXPECT_TRUE(test::run_ok({"cmp", ws.working_raw_path().string(), decoded.string()}));
    EXPECT_TRUE(fs::exists(out.string() + ".meta.ini"));
    // The seek sidecar comes with the compressed formats; a raw image has none, while .meta.ini is
    // expected for all four.
    EXPECT_EQ(fs::exists(out.string() + ".seek"), row.format != imaging::ImageFormat::Raw);
    fs::remove(decoded);
  }
  // Nothing but the published sets: no staging folder left.
  for (const auto& name : entries_of(dir / "out")) EXPECT_FALSE(name.string().starts_with("morva-image-work-")) << name;

  // A copy made from a new image shows the edit.
  fs::create_directory(dir / "again");
  // /docs/added was made in the first working copy, so finding it here means it survived the
  // rebuild, the compression and a new decode.
  auto second = test::working_copy_make(dir / "out/new.dd.zst", dir / "again");
  ASSERT_TRUE(second);
  EXPECT_EQ(test::debugfs_names(second->workspace.working_raw_path(), "/docs"),
            (std::vector<std::string>{"added", "readme.txt"}));
}

// Writes a .meta.ini beside `image` from `text`, replacing the engine's.
void replace_metadata(const fs::path& image, const std::string& from, const std::string& to) {
  const fs::path meta = image.string() + ".meta.ini";
  std::string text = test::read_file(meta);
  // Only the first match is replaced. When `from` is missing the assertion fails, so a changed
  // metadata format cannot quietly turn a case into one that alters nothing.
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  test::write_file(meta, text);
}

// The cases share `stored`, so their order matters: the swap gives the image a new identity, which
// is why later cases plan again, and the last case rewrites its metadata and has to stay last. The
// integrity and corruption cases work on copies in a folder of their own.
TEST(WorkingCopy, SpacePlanAndCreationRefusals) {
  TempDir dir;
  const Stored stored = stored_disk(dir, imaging::ImageFormat::Zstandard, "disk.dd.zstd");
  fs::create_directory(dir / "work");
  std::atomic<bool> cancel{false};
  SharedProgress progress;

  {
    SCOPED_TRACE("only a SHA-256 manifest");
    fs::copy_file(stored.disk.raw, dir / "plain.dd");
    test::write_file(dir / "plain.dd.sha256", test::sha256_of(dir / "plain.dd") + "\n");
    auto plan = workspace_space_plan(dir / "plain.dd", dir / "work");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(),
              "A space-planned working copy requires image size and SHA-256 metadata (.meta.ini).");
  }
  {
    SCOPED_TRACE("integrity none");
    TempDir other;
    fs::copy_file(stored.image, other / "x.dd.zstd");
    fs::copy_file(stored.image.string() + ".seek", other / "x.dd.zstd.seek");
    fs::copy_file(stored.image.string() + ".meta.ini", other / "x.dd.zstd.meta.ini");
    auto meta = imaging::image_metadata_parse(test::read_file(other / "x.dd.zstd.meta.ini"));
    ASSERT_TRUE(meta);
    meta->version = 2;
    // Such metadata carries no digests, so both are cleared as well. The size is still there, but
    // without a SHA-256 the plan is refused.
    meta->integrity_none = true;
    meta->original_sha256.clear();
    meta->stored_sha256.clear();
    const std::string rewritten = imaging::image_metadata_to_text(*meta);
    test::write_file(other / "x.dd.zstd.meta.ini", rewritten);
    auto plan = workspace_space_plan(other / "x.dd.zstd", dir / "work");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "Image size or SHA-256 metadata is unavailable or inconsistent.");
  }
  {
    SCOPED_TRACE("image swapped by cp and mv after planning");
    auto plan = workspace_space_plan(stored.image, dir / "work");
    ASSERT_TRUE(plan) << plan.error().message();
    // The same bytes end up at the same path but in another file, so the refusal rests on file
    // identity and not on contents. The rename is what brings in the new inode; writing over the
    // image in place would keep the old one.
    fs::copy_file(stored.image, dir / "swap.tmp");
    fs::rename(dir / "swap.tmp", stored.image);
    auto created = workspace_create(*plan, cancel, progress);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Source image identity changed; check the space plan again.");
    EXPECT_TRUE(fs::is_empty(dir / "work"));
  }
  {
    SCOPED_TRACE("free space boundaries");
    auto plan = workspace_space_plan(stored.image, dir / "work");
    ASSERT_TRUE(plan);
    // 64 MiB of headroom on top of the decoded disk: 41,943,040 + 67,108,864 = 109,051,904.
    EXPECT_EQ(plan->required_bytes, plan->decoded_bytes + 67'108'864);
    // With 0 the free space equals the requirement and creation succeeds; with 1 it is 109,051,903
    // bytes and creation is refused, so equality is enough.
    for (const std::uint64_t delta : {0, 1}) {
      WorkspaceServices services;
      services.free_bytes = [&](const fs::path&) -> Result<std::uint64_t> { return plan->required_bytes - delta; };
      TempDir target;
      // Planning succeeds in both rounds, even one byte short: the lack of space is reported by
      // workspace_create. The replaced free_bytes is handed to both calls.
      auto plan_here = workspace_space_plan(stored.image, target.path(), services);
      ASSERT_TRUE(plan_here);
      auto created = workspace_create(*plan_here, cancel, progress, services);
      if (delta == 0) {
        EXPECT_TRUE(created) << created.error().message();
      } else {
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message(), "Not enough space in " + target.path().string() + ": " +
                                                 std::to_string(plan->required_bytes) + " bytes required, " +
                                                 std::to_string(plan->required_bytes - 1) + " available.");
        EXPECT_TRUE(fs::is_empty(target.path()));
      }
    }
  }
  {
    SCOPED_TRACE("a corrupted frame");
    TempDir other;
    for (const char* suffix : {"", ".seek", ".meta.ini"})
      fs::copy_file(stored.image.string() + suffix, (other / "c.dd.zstd").string() + suffix);
    auto plan = workspace_space_plan(other / "c.dd.zstd", other.path());
    ASSERT_TRUE(plan);
    // Flip a byte in the middle of the stored stream and record the new digest,
    // so only the decode can notice.
    {
      std::fstream f(other / "c.dd.zstd", std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(plan->stored_bytes / 2));
      char c = 0;
      f.read(&c, 1);
      c = static_cast<char>(c ^ 0x5A);
      // Reading moved the position on by one, so it is set back to the same byte; a file stream
      // also needs a seek between a read and a write.
      f.seekp(static_cast<std::streamoff>(plan->stored_bytes / 2));
      f.write(&c, 1);
    }
    replace_metadata(other / "c.dd.zstd", "stored_sha256=" + plan->source_sha256,
                     "stored_sha256=" + test::sha256_of(other / "c.dd.zstd"));
    // The first plan was made for the undamaged file, so the damaged one needs a plan of its own.
    // It succeeds because the file and its recorded digest agree again.
    auto fresh = workspace_space_plan(other / "c.dd.zstd", other.path());
    ASSERT_TRUE(fresh);
    auto created = workspace_create(*fresh, cancel, progress);
    ASSERT_FALSE(created);
    const std::string& text = created.error().message();
    const auto note = text.find("; incomplete workspace retained at ");
    ASSERT_NE(note, std::string::npos) << text;
    // Everything after the note is taken as the path, so the message has to end with it.
    const fs::path kept = text.substr(note + std::string("; incomplete workspace retained at ").size());
    EXPECT_TRUE(fs::is_directory(kept));
    // The folder is kept for inspection, but without a file under the name of a finished copy.
    EXPECT_FALSE(fs::exists(kept / "working.raw"));
  }
  {
    SCOPED_TRACE("overflowing size");
    // This is 2^64 minus the 64 MiB headroom, so the sum is exactly 2^64, one more than fits. One
    // byte less, as below, gives 2^64 - 1 and the plan succeeds although the image holds 40 MiB:
    // planning goes by the size in the metadata.
    replace_metadata(stored.image, "original_size=41943040", "original_size=18446744073642442752");
    auto plan = workspace_space_plan(stored.image, dir / "work");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "Workspace size overflows.");
    replace_metadata(stored.image, "original_size=18446744073642442752", "original_size=18446744073642442751");
    EXPECT_TRUE(workspace_space_plan(stored.image, dir / "work"));
  }
}

// Repeats the space check on a real file system, with no services replaced. The 48 MiB are
// 50,331,648 bytes: enough for the 41,943,040 decoded bytes but below the 109,051,904 required, so
// it is the headroom that decides.
TEST(WorkingCopy, SpaceCheckOnASmallTmpfs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount tmpfs";
  TempDir dir;
  const Stored stored = stored_disk(dir, imaging::ImageFormat::Zstandard, "disk.dd.zstd");
  fs::create_directory(dir / "small");
  ASSERT_TRUE(test::run_ok({"mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", (dir / "small").string()}));
  auto plan = workspace_space_plan(stored.image, dir / "small");
  std::atomic<bool> cancel{false};
  SharedProgress progress;
  ASSERT_TRUE(plan) << plan.error().message();
  // The plan shows the shortage in its numbers and still succeeds; the refusal comes from
  // workspace_create.
  EXPECT_LT(plan->available_bytes, plan->required_bytes);
  auto created = workspace_create(*plan, cancel, progress);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message().starts_with("Not enough space in ")) << created.error().message();
  EXPECT_TRUE(fs::is_empty(dir / "small"));
  test::run_ok({"umount", (dir / "small").string()});
}

}  // namespace
}  // namespace morva::workspace
