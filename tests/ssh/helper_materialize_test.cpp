// The helper cache beside the executable, its verification, and the helper
// file checks (identity and ELF architecture), on real files.
#include "ssh/helper_materialize.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/sha256.hpp"
#include "support/helper_client.hpp"
#include "support/temp_dir.hpp"
#include "transfer/helper_cache.hpp"

namespace morva::ssh {
namespace {

using transfer::helper_materialize_at;
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A view, not a copy: the string has to outlive the span. A temporary made from a literal lasts
// until the end of the full expression, which is enough for a direct call.
std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Relative paths of files and folders alike, sorted because directory iteration has no specified
// order and the result is compared as a list.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HelperMaterialize, AFreshTreeGetsTheCacheAndNoTemporary) {
  TempDir dir;
  std::string helper = test::random_bytes(300000, 5);
  auto path = helper_materialize_at(dir.path(), bytes_of(helper));
  ASSERT_TRUE(path) << path.error().message();
  std::string hex = sha256_hex_of_text(helper);
  // The folder is named after the hash of the helper's bytes, so helpers with different contents
  // get different cache paths.
  EXPECT_EQ(*path, dir / "work" / "helpers" / hex / "morva-ssh-helper");
  EXPECT_EQ(read_file(*path), helper);
  // The full listing is compared, so a leftover temporary would show up as an extra entry. The
  // call also creates work/transfers.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"work", "work/helpers", "work/helpers/" + hex,
                                                         "work/helpers/" + hex + "/morva-ssh-helper", "work/transfers"}));
  // A second call writes nothing.
  auto before = fs::last_write_time(*path);
  // Holds the permission bits, not an inode number. The repeated call is judged by its path, the
  // write time and these bits.
  auto inode = fs::status(*path).permissions();
  auto again = helper_materialize_at(dir.path(), bytes_of(helper));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(fs::last_write_time(*path), before);
  EXPECT_EQ(fs::status(*path).permissions(), inode);
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The helper cache is the running user's own: a "helpers" or version folder
// that another user made, or that group or others may write, is refused
// (naming it) and nothing is written into it; fresh folders are 0700.
TEST(HelperMaterialize, CacheFoldersMustBeTheRunningUsersOwn) {
  // Only a privileged process can give a folder to another user. Without root the whole test is
  // skipped, the check of the fresh folders at its end included.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  std::string helper = test::random_bytes(4096, 8);
  const std::string hex = sha256_hex_of_text(helper);
  const std::string not_private =
      "state folder is not owned by the running user or is writable by group or others: ";
  // Owner and mode are each enough for a refusal: the version folder of user 65534 is 0700 and
  // fails on its owner, while 0757 and 0770 belong to root and fail on the write bit for others or
  // for the group.
  struct Case {
    const char* name;
    std::string folder;  // below work/
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {"helpers of another user", "helpers", 65534, 0777},
      {"helpers writable by others", "helpers", 0, 0757},
      {"version folder of another user", "helpers/" + hex, 65534, 0700},
      {"version folder writable by the group", "helpers/" + hex, 0, 0770},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only this last folder gets the odd owner or mode. In the version folder cases "helpers"
    // above it belongs to the running user, so the error has to name the version folder.
    const fs::path planted = dir / "work" / c.folder;
    fs::create_directories(planted);
    ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
    // Set with chmod because the mode of a newly made folder is cut down by the umask, which would
    // remove the very write bits under test.
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    auto r = helper_materialize_at(dir.path(), bytes_of(helper));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().message(), not_private + planted.string());
    EXPECT_FALSE(fs::exists(dir / "work" / "helpers" / hex / "morva-ssh-helper"));
  }
  TempDir fresh;
  auto path = helper_materialize_at(fresh.path(), bytes_of(helper));
  ASSERT_TRUE(path) << path.error().message();
  for (const fs::path& folder : {fresh / "work", fresh / "work" / "helpers", fresh / "work" / "helpers" / hex})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

TEST(HelperMaterialize, ADifferentCacheIsRefusedAndLeftAlone) {
  std::string helper = test::random_bytes(70000, 6);
  std::string flipped = helper;
  // One bit changes and the length stays the same, so a size check cannot notice it. Offset 65536
  // is the first byte after 64 KiB, so comparing just the first 64 KiB would miss it too.
  flipped[65536] ^= 1;
  struct Case {
    std::string name, content, message;
  } cases[] = {
      {"truncated", helper.substr(0, helper.size() - 1), "cached helper does not match this build"},
      {"extended", helper + "x", "cached helper does not match this build"},
      {"flipped", flipped, "cached helper does not match this build"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = helper_materialize_at(dir.path(), bytes_of(helper));
    ASSERT_TRUE(path);
    // The path is still the one derived from the good helper's hash; only the contents under that
    // name change.
    write_file(*path, c.content);
    auto r = helper_materialize_at(dir.path(), bytes_of(helper));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    // A refused file is neither repaired nor removed: the wrong contents are still there after the
    // call.
    EXPECT_EQ(read_file(*path), c.content) << c.name;
  }
  // A link in its place, and a folder.
  TempDir dir;
  auto path = helper_materialize_at(dir.path(), bytes_of(helper));
  ASSERT_TRUE(path);
  // The link's target holds exactly the right bytes, so following the link would find a match. The
  // refusal therefore comes from the link itself.
  write_file(dir / "other", helper);
  fs::remove(*path);
  fs::create_symlink(dir / "other", *path);
  EXPECT_EQ(helper_materialize_at(dir.path(), bytes_of(helper)).error().message(), "cached helper is a reparse point");
  fs::remove(*path);
  fs::create_directory(*path);
  EXPECT_EQ(helper_materialize_at(dir.path(), bytes_of(helper)).error().message(),
            "cached helper does not match this build");
}

TEST(HelperMaterialize, ALinkedHelpersFolderIsRefusedBeforeAnyWrite) {
  TempDir dir;
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "work" / "helpers");
  auto r = helper_materialize_at(dir.path(), bytes_of("abc"));
  ASSERT_FALSE(r);
  // Creating the version folder through the link would leave an entry here, so an empty folder
  // shows the refusal came first.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(HelperMaterialize, TwoRacingProcessesGetOnePath) {
  TempDir dir;
  // 4 << 20 is 4,194,304 bytes, which makes each write take longer and an overlap of the two
  // processes more likely.
  std::string helper = test::random_bytes(4 << 20, 7);
  int pipes[2][2];
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(pipe(pipes[k]), 0);
    kids[k] = fork();
    if (kids[k] == 0) {
      auto r = helper_materialize_at(dir.path(), bytes_of(helper));
      // The child reports through the pipe, either the path or the error text, so the parent can
      // compare the paths and print the error of a failed child.
      std::string out = r ? r->string() : "error: " + r.error().message();
      (void)!write(pipes[k][1], out.data(), out.size());
      // Leaves at once, without running the destructor of dir, which the parent and the other
      // child still use, and without going on with the test program.
      _exit(r ? 0 : 1);
    }
    // Closed before the next fork, so the second child does not inherit this write end. The
    // parent's read loop sees the end of data only when every copy is closed.
    close(pipes[k][1]);
  }
  std::string got[2];
  for (int k = 0; k < 2; ++k) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipes[k][0], buf, sizeof buf)) > 0) got[k].append(buf, static_cast<size_t>(n));
    close(pipes[k][0]);
    int st;
    waitpid(kids[k], &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << got[k];
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(read_file(got[0]), helper);
  // One entry in the version folder: whichever process came second left no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(got[0]).parent_path()), fs::directory_iterator()), 1);
}

TEST(HelperMaterialize, IdentityBounds) {
  TempDir dir;
  // The accepted sizes run from 1 to kHelperFileMaxBytes, both included; the cases take each bound
  // and the size just outside it.
  struct Case {
    uint64_t size;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {kHelperFileMaxBytes, true}, {kHelperFileMaxBytes + 1, false}};
  for (const auto& c : cases) {
    fs::path p = dir / ("f" + std::to_string(c.size));
    test::make_sparse_file(p, c.size);
    auto id = helper_binary_identity(p);
    EXPECT_EQ(id.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(id.error().message(), "helper identity file is outside limits");
      EXPECT_EQ(id.error().kind(), ErrorKind::InvalidInput);
    } else {
      // A SHA-256 is 32 bytes, written as two hex digits each.
      EXPECT_EQ(id->size(), 64u);
    }
  }
  write_file(dir / "x", "hello");
  EXPECT_EQ(*helper_binary_identity(dir / "x"), sha256_hex_of_text("hello"));
  EXPECT_FALSE(helper_binary_identity(dir.path()));
  EXPECT_EQ(helper_binary_identity(dir / "missing").error().kind(), ErrorKind::NotFound);
}

// A 64-byte header with just the fields that matter: the magic, the class at byte 4 (1 is 32-bit,
// 2 is 64-bit), the byte order at byte 5 (1 is little-endian, 2 is big-endian) and the machine at
// bytes 18 and 19, low byte first. Machine 183 is 0x00b7, so byte 18 is 0xb7 and byte 19 is 0.
std::string elf_header(uint8_t cls, uint8_t data, uint16_t machine) {
  std::string h(64, '\0');
  h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[4] = static_cast<char>(cls);
  h[5] = static_cast<char>(data);
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}

TEST(HelperMaterialize, ElfArchitectureTable) {
  TempDir dir;
  // The class has to fit the machine: 62 is accepted as 64-bit but not as 32-bit, and 40 the other
  // way round. An empty word means the call must fail with the message.
  struct Case {
    std::string bytes;
    std::optional<std::string> word;
    std::string message;
  } cases[] = {
      {elf_header(2, 1, 62), "x86_64", ""},
      {elf_header(2, 1, 183), "aarch64", ""},
      {elf_header(1, 1, 40), "armv7l", ""},
      {elf_header(1, 1, 62), std::nullopt, "helper ELF architecture is unsupported"},
      {elf_header(2, 1, 40), std::nullopt, "helper ELF architecture is unsupported"},
      {elf_header(2, 1, 243), std::nullopt, "helper ELF architecture is unsupported"},  // RISC-V
      {elf_header(2, 2, 62), std::nullopt, "helper must be a little-endian Linux ELF executable"},
      {"#!/bin/sh\necho not an elf\n", std::nullopt, "helper must be a little-endian Linux ELF executable"},
  };
  for (const auto& c : cases) {
    write_file(dir / "h", c.bytes);
    auto r = helper_elf_architecture(dir / "h");
    if (c.word) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.word);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // 19 bytes end after the low byte of the machine field, so its high byte at offset 19 is missing
  // and the read runs into the end of the file.
  write_file(dir / "h", elf_header(2, 1, 62).substr(0, 19));
  EXPECT_EQ(helper_elf_architecture(dir / "h").error().kind(), ErrorKind::UnexpectedEof);
  // The expected word is fixed, so this check and the next hold only where the system and the
  // built helper are x86-64.
  EXPECT_EQ(*helper_elf_architecture("/bin/true"), "x86_64");
  EXPECT_EQ(*helper_elf_architecture(test::helper_binary_path()), "x86_64");
}

TEST(HelperMaterialize, TheEmbeddedHelperIsTheBuiltOne) {
  auto embedded = embedded_helper_bytes();
  std::string built = read_file(test::helper_binary_path());
  ASSERT_EQ(embedded.size(), built.size());
  // std::equal takes its length from the first range, so the sizes are asserted first; a shorter
  // built file would otherwise be read past its end.
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), reinterpret_cast<const uint8_t*>(built.data())));
  TempDir dir;
  auto path = helper_materialize_at(dir.path(), embedded);
  ASSERT_TRUE(path);
  EXPECT_EQ(*helper_binary_identity(*path), *helper_binary_identity(test::helper_binary_path()));
}

}  // namespace
}  // namespace morva::ssh
