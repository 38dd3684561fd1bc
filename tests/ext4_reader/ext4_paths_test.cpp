// labels: unit
// Path resolution over a real image: separators, "." and "..", symbolic links
// within their limits, the path length limits and the refusal texts.
#include <gtest/gtest.h>

#include <string>

#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/ext4_image.hpp"

namespace morva::test::ext4 {
namespace {

// Resolves paths through the reader over one real image and compares the inode numbers with those
// debugfs gives for plain paths. SetUp() builds the tree and image and loads reader_ through a
// block reader that shares the counter calls_, so a test can tell whether a lookup touched the
// image. A fatal failure there keeps gtest from running the test body, so the tests use reader_
// without checking it. Besides lookups, the tests cover path parsing, file reads and folder
// listing.
class Ext4Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tree(dir_.path() / "tree", TreeOptions{.htrees = false});
    image_ = dir_.path() / "paths.img";
    ASSERT_TRUE(make_image(image_, dir_.path() / "tree", ImageOptions{.size = 64ull << 20}));
    auto r = ext4_reader_load(file_block_reader(image_, calls_), true);
    ASSERT_TRUE(r) << r.error().message();
    reader_ = *r;
  }

  std::uint32_t number(const std::string& path) { return debugfs_inode_number(image_, path); }

  TempDir dir_;
  fs::path image_;
  std::shared_ptr<int> calls_ = std::make_shared<int>(0);
  Ext4Reader reader_;
};

TEST_F(Ext4Paths, ResolvesTheSameInodeAsDebugfs) {
  struct Case {
    const char* path;
    const char* same_as;  // the plain path debugfs is asked about
  };
  // At the root ".." stays at the root, so /../dir/f is /dir/f. A relative target starts from the
  // folder holding the link: ../b in /x/l goes from /x to / and then to /b. Targets shorter than
  // 60 bytes fit in the inode's block area, so 59 and 60 sit on either side of that limit.
  const Case cases[] = {
      {"/", "/"},
      {"/dir/sub/g", "/dir/sub/g"},
      {"/dir//sub///g", "/dir/sub/g"},
      {"/dir/sub/", "/dir/sub"},
      {"/dir/../dir/./f", "/dir/f"},
      {"/..", "/"},
      {"/../dir/f", "/dir/f"},
      {"/dir/sub/../../one", "/one"},
      {"/x/l", "/b"},           // relative target ../b from /x
      {"/abs", "/y"},           // absolute target restarts at the root
      {"/abs/in", "/y/in"},
      {"/s59", "/y/in"},        // target kept in the inode
      {"/s60", "/y/in"},        // target kept in a data block
      {"/chain/c0", "/one"},    // 40 links
      {"/chain/c39", "/one"},
  };
  for (const Case& c : cases) {
    auto inode = resolve(reader_, c.path);
    ASSERT_TRUE(inode) << c.path << ": " << inode.error().message();
    EXPECT_EQ(inode->number, number(c.same_as)) << c.path;
  }
}

TEST_F(Ext4Paths, RefusesWithTheExactTexts) {
  // 4095 slashes and "y" make 4096 bytes, the longest path accepted. Runs of slashes count as one
  // separator, so the path simply means /y and no limit but the total length comes into play.
  const std::string slashes4096 = std::string(4095, '/') + "y";
  const std::string slashes4097 = std::string(4096, '/') + "y";
  struct Case {
    std::string path;
    const char* text;
  };
  const Case cases[] = {
      {"dir/f", "path is not absolute"},
      {"", "path is not absolute"},
      {"/one/x", "path is not a directory"},
      {"/dir/nothing", "file not found"},
      {"/chain/d0", "too many levels of symbolic links"},  // 41 links
      {"/self", "too many levels of symbolic links"},
      {slashes4097, "path is too long"},
  };
  for (const Case& c : cases) {
    auto inode = resolve(reader_, c.path);
    ASSERT_FALSE(inode) << c.path;
    EXPECT_EQ(inode.error().message(), c.text) << c.path;
  }
  auto y = resolve(reader_, slashes4096);
  ASSERT_TRUE(y) << y.error().message();
  EXPECT_EQ(y->number, number("/y"));

  // The over-long path fails before anything is read.
  const int before = *calls_;
  EXPECT_FALSE(resolve(reader_, slashes4097 + "/more/and/more"));
  EXPECT_EQ(*calls_, before);
}

TEST_F(Ext4Paths, PathBytesAreChecked) {
  // The explicit length keeps the bytes after the null, which a plain C string would drop.
  EXPECT_EQ(ext4_path_from_bytes(std::string("/a\0b", 4)).error(), PathError::ContainsNull);
  EXPECT_EQ(ext4_path_from_bytes("/" + std::string(256, 'n')).error(), PathError::ComponentTooLong);
  EXPECT_TRUE(ext4_path_from_bytes("/" + std::string(255, 'n') + "/x"));
  // Parsing accepts relative paths; it is the lookup that answers "path is not absolute".
  EXPECT_TRUE(ext4_path_from_bytes("relative/is/a/path"));
}

TEST_F(Ext4Paths, FilesReadBlockByBlock) {
  // A read never crosses a block boundary; holes read as zeros.
  auto big = resolve(reader_, "/big");
  ASSERT_TRUE(big);
  auto file = ext4_reader_file_open(reader_, *big);
  ASSERT_TRUE(file);
  std::vector<std::uint8_t> buf(100000);
  auto n = ext4_reader_file_read(*file, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4096u);

  auto one = resolve(reader_, "/one");
  ASSERT_TRUE(one);
  auto f1 = ext4_reader_file_open(reader_, *one);
  ASSERT_TRUE(f1);
  // The fallback 99 keeps a failed read apart from the 0 that marks the end of the file.
  EXPECT_EQ(ext4_reader_file_read(*f1, buf).value_or(99), 1u);
  EXPECT_EQ(ext4_reader_file_read(*f1, buf).value_or(99), 0u);

  auto empty = read_path(reader_, "/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto sparse = read_path(reader_, "/sparse");
  ASSERT_TRUE(sparse) << sparse.error().message();
  EXPECT_EQ(*sparse, read_file(dir_.path() / "tree" / "sparse"));
  // 40960 bytes are ten blocks of 4096, a hole at the start of the file that must read as zeros.
  EXPECT_EQ(sparse->substr(0, 40960), std::string(40960, '\0'));
  auto extents = debugfs(image_, "ex /sparse");
  ASSERT_TRUE(extents);
  EXPECT_NE(extents->find(" 1/ 1 "), std::string::npos) << "the sparse file should need an extent index node\n"
                                                          << *extents;
}

TEST_F(Ext4Paths, IteratesDotsAndEveryNameOnce) {
  auto root = list_dir(reader_, "/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_TRUE(root->contains("."));
  EXPECT_TRUE(root->contains(".."));
  // Neither this name nor the next is valid UTF-8, so both are found only if names pass through as
  // raw bytes.
  EXPECT_TRUE(root->contains("caf\xe9"));
  EXPECT_TRUE(root->contains("\xff\xfe"));
  EXPECT_EQ(root->at("fifo").type, Ext4FileType::Fifo);
  EXPECT_EQ(root->at("self").type, Ext4FileType::Symlink);
  auto fifo = ext4_reader_inode_read(reader_, root->at("fifo").inode);
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->type, Ext4FileType::Fifo);
}

}  // namespace
}  // namespace morva::test::ext4
