// labels: root
// The reader against the kernel's own ext4 driver: each image is mounted
// read-only without journal replay (ro,noload) from a read-only loop device,
// and every folder the reader lists holds the same names, inode numbers, types
// and sizes as the mount shows.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "ext4_reader/ext4_image.hpp"
#include "support/loop_device.hpp"

namespace morva::test::ext4 {
namespace {

// Mounts ext4 images through the kernel and checks that the reader sees the same entries.
// KernelMount attaches the image to a loop device and holds the mount for the length of a test.
// kernel_listing() and the reader's listing are both reduced to maps from name to Seen, which
// compare_with_kernel() matches folder by folder, descending as it goes. Two further tests skip
// the walk and look up chosen names in hashed folders, comparing the inode number from lstat with
// the one the reader resolves.
struct Seen {
  std::uint64_t inode = 0;
  Ext4FileType type = Ext4FileType::Regular;
  std::uint64_t size = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "inode " << s.inode << " type " << static_cast<int>(s.type) << " size " << s.size;
}

// A read-only mount of an image that is undone when the value goes.
class KernelMount {
 public:
  KernelMount(const fs::path& image, const fs::path& at)
      : at_(at), loop_(LoopDevice::attach(image, {.read_only = true}, &why_)) {
    if (!loop_) {
      ADD_FAILURE() << why_;
      return;
    }
    fs::create_directories(at);
    mounted_ = ::mount(loop_->device().c_str(), at.c_str(), "ext4", MS_RDONLY, "noload") == 0;
    if (!mounted_) ADD_FAILURE() << "mount " << image << ": " << std::strerror(errno);
  }
  // The body runs before the members are destroyed, so the filesystem is unmounted before loop_
  // lets go of the device under it. The tests declare their TempDir before the mount for the same
  // reason: the folder must outlive it.
  ~KernelMount() {
    if (mounted_ && ::umount(at_.c_str()) != 0) ADD_FAILURE() << "umount " << at_;
  }
  bool ok() const { return mounted_; }

 private:
  fs::path at_;
  // Has to stay declared before loop_: members are built in declaration order, and the initializer
  // of loop_ passes the address of this string to attach.
  std::string why_;
  std::optional<LoopDevice> loop_;
  bool mounted_ = false;
};

std::map<std::string, Seen> kernel_listing(const fs::path& folder) {
  std::map<std::string, Seen> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << e.path();
      continue;
    }
    Seen s;
    s.inode = st.st_ino;
    s.type = type_of_mode(st.st_mode);
    // Folder sizes are set to 0 here and in compare_with_kernel(), which takes them out of the
    // comparison. lstat does not follow links, so a symbolic link is recorded with its own inode
    // and size.
    s.size = s.type == Ext4FileType::Directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    out[e.path().filename().string()] = s;
  }
  return out;
}

void compare_with_kernel(const Ext4Reader& reader, const fs::path& mount, const std::string& path, int& folders) {
  ++folders;
  auto listed = list_dir(reader, path);
  ASSERT_TRUE(listed) << path << ": " << listed.error().message();
  std::map<std::string, Seen> got;
  for (const auto& [name, e] : *listed) {
    // directory_iterator leaves out both dot entries, so they must go from the reader's side too
    // or the counts would differ.
    if (name == "." || name == "..") continue;
    auto inode = ext4_reader_inode_read(reader, e.inode);
    ASSERT_TRUE(inode) << path << "/" << name;
    got[name] = {e.inode, e.type, e.type == Ext4FileType::Directory ? 0 : inode->size};
  }
  // The leading slash is cut because joining an absolute path replaces the left side: mount /
  // "/dir" would be the host's own /dir.
  const fs::path here = path == "/" ? mount : mount / path.substr(1);
  const auto want = kernel_listing(here);
  ASSERT_EQ(got.size(), want.size()) << path;
  for (const auto& [name, s] : want) {
    ASSERT_TRUE(got.contains(name)) << path << ": " << name;
    EXPECT_EQ(got.at(name), s) << path << "/" << name;
    // Every name the kernel finds, the reader resolves to the same inode.
    if (s.type != Ext4FileType::Symlink) {
      // Links are left out because the lookup follows them and would give the target's inode, not
      // that of the link.
      auto r = resolve(reader, (path == "/" ? "/" : path + "/") + name);
      ASSERT_TRUE(r) << path << "/" << name << ": " << r.error().message();
      EXPECT_EQ(r->number, s.inode) << path << "/" << name;
    }
    if (s.type == Ext4FileType::Directory && name != "lost+found")
      compare_with_kernel(reader, mount, (path == "/" ? "/" : path + "/") + name, folders);
  }
}

TEST(Ext4KernelMount, FoldersMatchTheKernelMount) {
  MORVA_REQUIRE_ROOT();
  TempDir dir;
  write_tree(dir.path() / "tree");
  struct Variant {
    const char* name;
    ImageOptions options;
  };
  const Variant variants[] = {
      {"k4", {.block_size = 4096}},
      {"k1", {.block_size = 1024}},
      {"k1_no_csum_no_64bit", {.block_size = 1024, .mkfs_args = {"-O", "^metadata_csum,^64bit"}}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const fs::path image = dir.path() / (std::string(v.name) + ".img");
    ASSERT_TRUE(make_image(image, dir.path() / "tree", v.options));
    auto reader = load(image);
    ASSERT_TRUE(reader) << reader.error().message();
    KernelMount mount(image, dir.path() / (std::string(v.name) + ".mnt"));
    ASSERT_TRUE(mount.ok());
    int folders = 0;
    compare_with_kernel(*reader, dir.path() / (std::string(v.name) + ".mnt"), "/", folders);
    // Counts the root but not lost+found, which is compared as an entry and never entered. A walk
    // that missed a subfolder would fall short.
    EXPECT_EQ(folders, 9);
  }
}

TEST(Ext4KernelMount, UnsignedHashNamesResolveAsTheKernelFindsThem) {
  MORVA_REQUIRE_ROOT();
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "u");
  for (int i = 0; i < 2000; ++i) put(tree / "u" / (numbered("\xc3\xa9t\xc3\xa9-", i) + "\xe2\x82\xac"), "");
  const fs::path image = dir.path() / "unsigned.img";
  make_sparse_file(image, 64ull << 20);
  ASSERT_TRUE(tool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", tree.string(), image.string()}));
  // Sets the superblock flag for hashing names as unsigned chars. Signed and unsigned hashes
  // differ only for bytes from 0x80 up, which is why the names hold UTF-8 letters. The index has
  // to be rebuilt after this step so that its stored hashes follow the flag.
  ASSERT_TRUE(debugfs_w(image, "ssv flags 2"));
  ASSERT_TRUE(e2fsck_index(image));
  auto reader = load(image);
  ASSERT_TRUE(reader);
  KernelMount mount(image, dir.path() / "mnt");
  ASSERT_TRUE(mount.ok());
  int found = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = numbered("\xc3\xa9t\xc3\xa9-", i) + "\xe2\x82\xac";
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() / "mnt" / "u" / name).c_str(), &st), 0) << name;
    auto r = resolve(*reader, "/u/" + name);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r->number, st.st_ino) << name;
    ++found;
  }
  EXPECT_EQ(found, 2000);
}

TEST(Ext4KernelMount, ContinuedHashRunIsFoundAsTheKernelFindsIt) {
  MORVA_REQUIRE_ROOT();
  TempDir dir;
  const ContinuedRun run = continued_run_image(dir.path());
  // With an empty name both lookups below would land on the folder /c itself and agree without
  // testing anything.
  ASSERT_FALSE(run.name.empty());
  KernelMount mount(run.image, dir.path() / "mnt");
  ASSERT_TRUE(mount.ok());
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "mnt" / "c" / run.name).c_str(), &st), 0) << run.name;
  auto reader = load(run.image);
  ASSERT_TRUE(reader);
  auto r = resolve(*reader, "/c/" + run.name);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->number, st.st_ino);
}

}  // namespace
}  // namespace morva::test::ext4
