// The limits of a folder walk over a made-up volume: the depth limit (129
// levels below the top folder), the entry limit counted over the whole walk,
// the byte count that saturates in progress reports, and the cleanup of what
// the walk made, newest first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "browse/extraction.hpp"
#include "core/cancellation.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;

// Every folder holds `folders` folders named d0.. and `files` files of `size` bytes named f0..
class MadeUpVolume final : public BrowseVolume {
 public:
  MadeUpVolume(int folders, int files, std::uint64_t size)
      : BrowseVolume(PartitionReader{}), folders_(folders), files_(files), size_(size) {}
  Result<EntryReference> folder_find(std::string_view) override { return EntryReference{0}; }
  Result<FolderEntries> folder_list(EntryReference) override {
    ++listings;
    FolderEntries out;
    for (int i = 0; i < folders_; ++i)
      out.entries.push_back({{"d" + std::to_string(i), std::nullopt, EntryKind::Folder}, 1});
    for (int i = 0; i < files_; ++i) out.entries.push_back({{"f" + std::to_string(i), size_, EntryKind::File}, 2});
    return out;
  }
  Result<std::unique_ptr<BrowseFile>> file_open(EntryReference) override {
    struct Zeros final : BrowseFile {
      explicit Zeros(std::uint64_t n) : left(n) {}
      std::uint64_t left;
      Result<std::size_t> read(std::span<std::uint8_t> b) override {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, b.size()));
        std::fill_n(b.begin(), n, 0);
        left -= n;
        return n;
      }
    };
    return std::make_unique<Zeros>(size_);
  }
  int listings = 0;

 private:
  int folders_, files_;
  std::uint64_t size_;
};

struct Walk {
  morva::test::TempDir dir;
  int top = -1;
  ExtractionContext context;
  explicit Walk(BrowseVolume& volume) {
    fs::create_directories(dir / "top");
    top = ::open((dir / "top").c_str(), O_RDONLY | O_DIRECTORY);
    context.volume = &volume;
    context.partition_bytes = 1 << 20;
    context.parent_path = dir.path();
  }
  ~Walk() { ::close(top); }
  Status run() { return image_folder_extract(0, "/", top, {"top"}, 0, context); }
};

TEST(ExtractionLimits, DepthBeyond128LevelsIsRefused) {
  MadeUpVolume volume(1, 0, 0);
  Walk walk(volume);
  auto r = walk.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "extraction directory depth exceeds limit");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(walk.context.counters.folders, 129u);
  EXPECT_EQ(volume.listings, 129);  // levels 0 to 128 were listed
}

TEST(ExtractionLimits, EntriesAreCountedOverTheWholeWalk) {
  MadeUpVolume volume(0, 10, 1);
  Walk walk(volume);
  walk.context.counters.files = kExtractionEntriesMax - 10;
  EXPECT_TRUE(walk.run());
  Walk over(volume);
  over.context.counters.files = kExtractionEntriesMax - 9;
  auto r = over.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "extraction exceeds entry limit");
  EXPECT_TRUE(fs::is_empty(over.dir / "top"));
}

TEST(ExtractionLimits, ProgressSaturatesAndTheCounterOverflowFails) {
  MadeUpVolume volume(0, 1, 70000);
  Walk walk(volume);
  walk.context.counters.bytes = std::numeric_limits<std::uint64_t>::max() - 100;
  std::vector<ExtractionProgress> reports;
  walk.context.progress = [&](const ExtractionProgress& p) { reports.push_back(p); };
  auto r = walk.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "extracted byte count overflow");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().bytes_done, std::numeric_limits<std::uint64_t>::max());
  for (const auto& p : reports) {
    EXPECT_FALSE(p.total_bytes);
    EXPECT_FALSE(p.total_files);
  }
}

TEST(ExtractionLimits, ACancelIsAskedBeforeEveryEntry) {
  MadeUpVolume volume(0, 3, 1);
  Walk walk(volume);
  int asked = 0;
  // Asked for the folder and for f0, f1, f2 as they are listed; then, as the
  // batch writes them, for f0, before each of f0's two blocks (data, end),
  // then for f1.
  walk.context.cancel = [&] { return ++asked == 8; };
  auto r = walk.run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_operation_cancelled(r.error()));
  EXPECT_EQ(walk.context.counters.files, 1u);
}

}  // namespace
}  // namespace morva::browse
