// labels: unit slow
// The reader against debugfs over real images of one tree in every variant of
// block size and features: every folder lists the same names, inode numbers,
// types and sizes; every file reads byte for byte as the host file; every name
// resolves to debugfs's inode. The 64 KiB variants also carry a folder block
// that holds one unused record spanning the whole block, which the disk keeps
// as the record length 65535 (debugfs's expand adds it).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/inode.hpp"
#include "ext4_reader/ext4_image.hpp"

namespace morva::test::ext4 {
namespace {

struct Variant {
  const char* name;
  std::uint32_t block_size;
  std::vector<std::string> mkfs_args;
  std::vector<std::vector<std::string>> after_mkfs;  // tool runs before the e2fsck -fyD pass
  bool huge = false;
  std::string after_index;  // a debugfs -w script run after the e2fsck -fyD pass
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

std::vector<Variant> variants() {
  std::vector<Variant> out;
  for (std::uint32_t bs : {1024u, 4096u}) {
    const std::string b = std::to_string(bs);
    out.push_back({bs == 1024 ? "k1_default" : "k4_default", bs, {}, {}, bs == 4096});
    out.push_back({bs == 1024 ? "k1_no_csum" : "k4_no_csum", bs, {"-O", "^metadata_csum"}, {}});
    out.push_back({bs == 1024 ? "k1_no_64bit" : "k4_no_64bit", bs, {"-O", "^64bit"}, {}});
    out.push_back({bs == 1024 ? "k1_csum_seed" : "k4_csum_seed", bs, {"-O", "metadata_csum_seed"},
                   {{"tune2fs", "-U", "random"}}});
  }
  out.push_back({"k4_tea", 4096, {}, {{"tune2fs", "-E", "hash_alg=tea"}}});
  out.push_back({"k1_desc128", 1024, {"-E", "desc_size=128"}, {}});
  // mkfs.ext4 asks for -F before it makes blocks larger than a page; one
  // inode per 64 KiB would be too few for the tree.
  out.push_back({"k64_default", 65536, {"-N", "16384"}, {}, false, "expand /dir\nexpand /\n"});
  out.push_back({"k64_no_csum", 65536, {"-N", "16384", "-O", "^metadata_csum"}, {}, false, "expand /dir\nexpand /\n"});
  return out;
}

class Ext4Tree : public ::testing::TestWithParam<Variant> {
 protected:
  fs::path tree() const { return dir_.path() / "tree"; }

  fs::path build(const Variant& v) {
    // The 5 GiB file is read in the one variant that carries it.
    write_tree(tree(), TreeOptions{.huge = v.huge});
    const fs::path image = dir_.path() / (std::string(v.name) + ".img");
    make_sparse_file(image, 256ull << 20);
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-b", std::to_string(v.block_size)};
    argv.insert(argv.end(), v.mkfs_args.begin(), v.mkfs_args.end());
    argv.insert(argv.end(), {"-d", tree().string(), image.string()});
    EXPECT_TRUE(tool(argv));
    for (auto run : v.after_mkfs) {
      run.push_back(image.string());
      EXPECT_TRUE(tool(run));
    }
    std::string cmds;
    for (const char* field : {"mtime", "atime", "ctime", "crtime"})
      cmds += std::string("sif /new2040 ") + field + " 20400601000000\n";
    EXPECT_TRUE(debugfs_script(image, cmds, true));
    EXPECT_TRUE(e2fsck_index(image));
    if (!v.after_index.empty()) {
      EXPECT_TRUE(debugfs_script(image, v.after_index, true));
    }
    EXPECT_TRUE(tool({"e2fsck", "-fn", image.string()}));
    return image;
  }

  TempDir dir_;
};

// Reads the file through the reader and the host file side by side.
void expect_same_content(const Ext4Reader& reader, const Ext4Inode& inode, const fs::path& host) {
  auto file = ext4_reader_file_open(reader, inode);
  ASSERT_TRUE(file) << file.error().message();
  std::ifstream in(host, std::ios::binary);
  std::vector<std::uint8_t> got(65536);
  std::vector<char> want(65536);
  std::uint64_t total = 0;
  for (;;) {
    auto n = ext4_reader_file_read(*file, got);
    ASSERT_TRUE(n) << host << ": " << n.error().message();
    if (*n == 0) break;
    in.read(want.data(), static_cast<std::streamsize>(*n));
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(*n)) << host;
    ASSERT_EQ(std::memcmp(got.data(), want.data(), *n), 0) << host << " differs near byte " << total;
    total += *n;
  }
  EXPECT_EQ(total, fs::file_size(host)) << host;
}

void compare_folder(const Ext4Reader& reader, const fs::path& image, const fs::path& host, const std::string& path,
                    int& folders) {
  ++folders;
  auto listed = list_dir(reader, path);
  ASSERT_TRUE(listed) << path << ": " << listed.error().message();
  const auto expected = debugfs_ls(image, path);
  std::set<std::string> got_names, want_names;
  for (const auto& [name, e] : *listed) got_names.insert(name);
  for (const auto& [name, e] : expected) want_names.insert(name);
  ASSERT_EQ(got_names, want_names) << path;
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (const auto& [name, want] : expected) {
    const Listed& got = listed->at(name);
    EXPECT_EQ(got.inode, want.inode) << prefix << name;
    EXPECT_EQ(got.type, type_of_mode(want.mode)) << prefix << name;
    auto inode = ext4_reader_inode_read(reader, got.inode);
    ASSERT_TRUE(inode) << prefix << name << ": " << inode.error().message();
    EXPECT_EQ(inode->type, got.type) << prefix << name;
    if (want.size) {
      EXPECT_EQ(inode->size, *want.size) << prefix << name;
    }
    if (name == "." || name == "..") continue;
    if (got.type != Ext4FileType::Symlink) {
      auto resolved = resolve(reader, prefix + name);
      ASSERT_TRUE(resolved) << prefix << name << ": " << resolved.error().message();
      EXPECT_EQ(resolved->number, want.inode) << prefix << name;
    }
    if (name == "lost+found") continue;
    if (got.type == Ext4FileType::Regular) expect_same_content(reader, *inode, host / name);
    if (got.type == Ext4FileType::Directory) compare_folder(reader, image, host / name, prefix + name, folders);
  }
}

TEST_P(Ext4Tree, EveryFolderFileAndNameMatchesDebugfs) {
  const Variant& v = GetParam();
  const fs::path image = build(v);
  auto reader = load(image);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->sb.block_size, v.block_size);
  int folders = 0;
  compare_folder(*reader, image, tree(), "/", folders);
  EXPECT_EQ(folders, 9);

  // The indexed folders really are indexed, so the hashed lookup was what
  // resolved their names (1000 entries fit one 64 KiB block, which needs no index).
  const std::vector<const char*> indexed =
      v.block_size == 65536 ? std::vector<const char*>{"/h5000"} : std::vector<const char*>{"/h1000", "/h1001", "/h5000"};
  for (const char* d : indexed) {
    auto inode = resolve(*reader, d);
    ASSERT_TRUE(inode);
    EXPECT_TRUE(inode->flags & kInodeFlagHashedIndex) << d;
  }

  // Times before 1970 and after 2038 read as debugfs writes them.
  auto old = resolve(*reader, "/old1960");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->mtime.seconds, k1960);
  auto late = resolve(*reader, "/new2040");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->mtime.seconds, k2040);
  EXPECT_EQ(late->atime.seconds, k2040);
  EXPECT_EQ(late->ctime.seconds, k2040);
  ASSERT_TRUE(late->crtime.has_value());
  EXPECT_EQ(late->crtime->seconds, k2040);
  auto stat = debugfs(image, "stat /new2040");
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->find("2040"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Variants, Ext4Tree, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morva::test::ext4
