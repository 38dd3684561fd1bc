// Test images for the ext4 reader, made at test time by the standard tools:
// a tree of files on the host, `mkfs.ext4 -d` into a sparse image file, then
// `e2fsck -fyD` so every folder of more than one block gets a hashed index.
// Also: a block reader over an image file (optionally counting its calls),
// debugfs runs, byte patches and reading whole files through the reader.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ext4_reader/crc32c.hpp"
#include "ext4_reader/dir.hpp"
#include "ext4_reader/dx_hash.hpp"
#include "ext4_reader/ext4_load.hpp"
#include "ext4_reader/file.hpp"
#include "ext4_reader/inode.hpp"
#include "ext4_reader/path_resolve.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::test::ext4 {

namespace fs = std::filesystem;
using namespace morva::ext4_reader;

inline constexpr std::int64_t k1960 = -302486400;  // 1960-06-01 00:00:00 UTC
inline constexpr std::int64_t k2040 = 2222121600;  // 2040-06-01 00:00:00 UTC

struct TreeOptions {
  bool huge = false;        // a 5 GiB sparse file with data beyond 4 GiB
  bool htrees = true;       // folders of 1000, 1001 and 5000 entries
  bool special = true;      // a FIFO and (as root) a character device
};

inline void put(const fs::path& p, const std::string& bytes) { write_file(p, bytes); }

inline void link_to(const std::string& target, const fs::path& at) { fs::create_symlink(target, at); }

inline void set_mtime(const fs::path& p, std::int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) ADD_FAILURE() << "utimensat " << p;
}

// Writes `chunks` at `offsets` of a sparse file of `size` bytes.
inline void put_sparse(const fs::path& p, std::uint64_t size, const std::vector<std::uint64_t>& offsets,
                       const std::string& chunk) {
  make_sparse_file(p, size);
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (std::uint64_t off : offsets)
    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)), static_cast<ssize_t>(chunk.size()));
  ::close(fd);
}

inline std::string numbered(const char* prefix, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
  return buf;
}

// The tree every variant is made from.
inline void write_tree(const fs::path& root, const TreeOptions& options = {}) {
  fs::create_directories(root);
  put(root / "empty", "");
  put(root / "one", "x");
  for (int n : {1023, 1024, 1025, 4095, 4096, 4097}) put(root / ("b" + std::to_string(n)), random_bytes(n, n));
  put(root / "big", random_bytes(5 << 20, 5));
  put_sparse(root / "sparse", 3 << 20, {40960, 300000, 700000, 1200000, 1800000, 2600000}, random_bytes(5000, 9));
  if (options.huge) put_sparse(root / "huge", 5ull << 30, {(4ull << 30) + (1 << 20)}, random_bytes(70000, 11));
  fs::create_directories(root / "dir" / "sub");
  put(root / "dir" / "f", "file in dir");
  put(root / "dir" / "sub" / "g", "deeper");
  put(root / "b", "bee");
  fs::create_directories(root / "x");
  link_to("../b", root / "x" / "l");
  fs::create_directories(root / "y");
  put(root / "y" / "in", "inside y");
  link_to("/y", root / "abs");
  // 59 and 60 bytes, both naming /y/in.
  std::string dots59 = "/y/";
  for (int i = 0; i < 27; ++i) dots59 += "./";
  dots59 += "in";
  std::string dots60 = "/y//";
  for (int i = 0; i < 27; ++i) dots60 += "./";
  dots60 += "in";
  link_to(dots59, root / "s59");
  link_to(dots60, root / "s60");
  fs::create_directories(root / "chain");
  for (int i = 0; i < 40; ++i) link_to(i == 39 ? "../one" : "c" + std::to_string(i + 1), root / "chain" / ("c" + std::to_string(i)));
  for (int i = 0; i < 41; ++i) link_to(i == 40 ? "../one" : "d" + std::to_string(i + 1), root / "chain" / ("d" + std::to_string(i)));
  link_to("self", root / "self");
  if (options.special) {
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::mknod((root / "chardev").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    }
  }
  put(root / "caf\xe9", "latin-1 name");
  put(root / "\xff\xfe", "not utf-8 at all");
  if (options.htrees) {
    for (int count : {1000, 1001, 5000}) {
      const fs::path d = root / ("h" + std::to_string(count));
      fs::create_directories(d);
      for (int i = 0; i < count; ++i) put(d / numbered("entry-with-a-longer-name-", i), "");
    }
  }
  put(root / "old1960", "old");
  set_mtime(root / "old1960", k1960);
  put(root / "new2040", "new");
}

// Runs a tool and fails the test unless its status is at most `max_status`.
inline std::optional<std::string> tool(const std::vector<std::string>& argv, int max_status = 0) {
  auto r = run_child(argv, {}, {{"TZ", "UTC"}});
  if (r.exit_code < 0 || r.exit_code > max_status) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << "command failed (" << r.exit_code << "): " << cmd << "\n" << r.err << r.out;
    return std::nullopt;
  }
  return r.out;
}

inline std::optional<std::string> debugfs(const fs::path& image, const std::string& command) {
  return tool({"debugfs", "-R", command, image.string()});
}
inline std::optional<std::string> debugfs_w(const fs::path& image, const std::string& command) {
  return tool({"debugfs", "-w", "-R", command, image.string()});
}
// Runs every line of `commands` in one debugfs.
inline std::optional<std::string> debugfs_script(const fs::path& image, const std::string& commands,
                                                 bool writable = false) {
  const fs::path script = image.string() + ".cmds";
  write_file(script, commands);
  std::vector<std::string> argv = {"debugfs"};
  if (writable) argv.push_back("-w");
  argv.insert(argv.end(), {"-f", script.string(), image.string()});
  return tool(argv);
}

inline bool e2fsck_index(const fs::path& image) {
  return tool({"e2fsck", "-fyD", image.string()}, 3).has_value();
}

struct ImageOptions {
  std::uint32_t block_size = 4096;
  std::vector<std::string> mkfs_args;  // extra mkfs.ext4 arguments (-O ..., -I ...)
  std::uint64_t size = 256ull << 20;
};

// mkfs.ext4 -d of the tree, the 2040 times set afterwards (mkfs drops the
// epoch bits), then e2fsck -fyD.
inline bool make_image(const fs::path& image, const fs::path& tree, const ImageOptions& o) {
  make_sparse_file(image, o.size);
  std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-b", std::to_string(o.block_size)};
  argv.insert(argv.end(), o.mkfs_args.begin(), o.mkfs_args.end());
  argv.insert(argv.end(), {"-d", tree.string(), image.string()});
  if (!tool(argv)) return false;
  if (fs::exists(tree / "new2040")) {
    std::string cmds;
    for (const char* field : {"mtime", "atime", "ctime", "crtime"})
      cmds += std::string("sif /new2040 ") + field + " 20400601000000\n";
    if (!debugfs_script(image, cmds, true)) return false;
  }
  return e2fsck_index(image);
}

// A block reader over an image file; `calls` (when given) counts its reads.
inline Ext4BlockReader file_block_reader(const fs::path& image, std::shared_ptr<int> calls = nullptr) {
  const int raw = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(raw, 0) << image;
  auto fd = std::shared_ptr<int>(new int(raw), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  return [fd, calls](std::uint64_t offset, std::span<std::uint8_t> out) -> Status {
    if (calls) ++*calls;
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(*fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) return fail_errno(errno, "read image");
      if (n == 0) return fail(ErrorKind::UnexpectedEof, "seek outside partition bounds");
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
}

inline Result<Ext4Reader> load(const fs::path& image, bool replay = true) {
  return ext4_reader_load(file_block_reader(image), replay);
}

inline Path path_of(const std::string& text) {
  auto p = ext4_path_from_bytes(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(Path());
}

inline Result<Ext4Inode> resolve(const Ext4Reader& reader, const std::string& path) {
  return ext4_reader_path_resolve(reader, path_of(path));
}

// The whole content of a file read through the reader, in calls of `chunk` bytes.
inline Result<std::string> read_whole(const Ext4Reader& reader, const Ext4Inode& inode, std::size_t chunk = 65536) {
  Ext4File file = MORVA_TRY(ext4_reader_file_open(reader, inode));
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    const std::size_t n = MORVA_TRY(ext4_reader_file_read(file, buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

inline Result<std::string> read_path(const Ext4Reader& reader, const std::string& path) {
  const Ext4Inode inode = MORVA_TRY(resolve(reader, path));
  return read_whole(reader, inode);
}

struct Listed {
  std::uint32_t inode = 0;
  Ext4FileType type = Ext4FileType::Regular;
};

inline Result<std::map<std::string, Listed>> list_dir(const Ext4Reader& reader, const std::string& path) {
  const Ext4Inode dir = MORVA_TRY(resolve(reader, path));
  Ext4ReadDir it = MORVA_TRY(ext4_reader_dir_open(reader, dir, path_of(path)));
  std::map<std::string, Listed> out;
  for (;;) {
    auto e = MORVA_TRY(ext4_reader_dir_next(it));
    if (!e) return out;
    if (!out.emplace(e->name, Listed{e->inode, e->type}).second) ADD_FAILURE() << "name listed twice: " << e->name;
  }
}

// One line of `debugfs ls -p`: /inode/mode/uid/gid/name/size/.
struct DebugfsEntry {
  std::uint32_t inode = 0;
  std::uint32_t mode = 0;
  std::optional<std::uint64_t> size;
};

inline std::map<std::string, DebugfsEntry> debugfs_ls(const fs::path& image, const std::string& path) {
  std::map<std::string, DebugfsEntry> out;
  auto text = debugfs(image, "ls -p \"" + path + "\"");
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    if (line.size() < 2 || line[0] != '/') continue;
    std::vector<std::string> f;
    std::size_t p = 1;
    for (int i = 0; i < 4; ++i) {
      const std::size_t q = line.find('/', p);
      f.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    // The name may hold any byte but '/', and the line ends with "/{size}/".
    const std::size_t last = line.rfind('/', line.size() - 2);
    const std::string name = line.substr(p, last - p);
    const std::string size = line.substr(last + 1, line.size() - last - 2);
    DebugfsEntry e;
    e.inode = static_cast<std::uint32_t>(std::stoul(f[0]));
    e.mode = static_cast<std::uint32_t>(std::stoul(f[1], nullptr, 8));
    if (!size.empty()) e.size = std::stoull(size);
    if (e.inode == 0) continue;  // debugfs shows unused records (index blocks) too
    out[name] = e;
  }
  return out;
}

inline Ext4FileType type_of_mode(std::uint32_t mode) {
  switch (mode & 0170000) {
    case 0040000: return Ext4FileType::Directory;
    case 0120000: return Ext4FileType::Symlink;
    case 0010000: return Ext4FileType::Fifo;
    case 0020000: return Ext4FileType::CharacterDevice;
    case 0060000: return Ext4FileType::BlockDevice;
    case 0140000: return Ext4FileType::Socket;
    default: return Ext4FileType::Regular;
  }
}

// Byte access to an image for patches.
inline std::vector<std::uint8_t> read_at(const fs::path& image, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  EXPECT_TRUE(in.good()) << image;
  return out;
}
inline void write_at(const fs::path& image, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(io.good()) << image;
}
inline std::uint32_t get_le(const fs::path& image, std::uint64_t offset, int width) {
  auto b = read_at(image, offset, static_cast<std::size_t>(width));
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b[static_cast<std::size_t>(i)];
  return v;
}
inline void put_le(const fs::path& image, std::uint64_t offset, std::uint32_t value, int width) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  write_at(image, offset, b);
}

// Re-seals the superblock checksum after a patch (metadata_csum images).
inline void reseal_superblock(const fs::path& image) {
  auto sb = read_at(image, 1024, 1024);
  put_le(image, 1024 + 1020, crc32c(0xFFFFFFFF, std::span(sb).first(1020)), 4);
}

// The first physical block of logical block 0 of `path`, from debugfs bmap.
inline std::uint64_t debugfs_bmap(const fs::path& image, const std::string& path, std::uint64_t logical = 0) {
  auto out = debugfs(image, "bmap " + path + " " + std::to_string(logical));
  return out ? std::stoull(*out) : 0;
}

inline std::uint32_t debugfs_inode_number(const fs::path& image, const std::string& path) {
  auto out = debugfs(image, "stat " + path);
  if (!out) return 0;
  const std::size_t at = out->find("Inode: ");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(out->substr(at + 7)));
}

// The names of one leaf block, parsed from the image.
inline std::vector<std::string> leaf_names(const fs::path& image, std::uint64_t block) {
  const auto b = read_at(image, block * 4096, 4096);
  std::vector<std::string> names;
  for (std::size_t at = 0; at + 8 <= b.size();) {
    const std::uint32_t inode = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
    const std::uint16_t length = static_cast<std::uint16_t>(b[at + 4] | b[at + 5] << 8);
    if (length < 8) break;
    if (inode != 0) names.emplace_back(reinterpret_cast<const char*>(b.data() + at + 8), b[at + 6]);
    at += length;
  }
  return names;
}

// An indexed folder /c (no metadata checksums) whose second index entry is
// patched so that the lowest-hash name of its leaf is reachable only by going
// on from the leaf before: the entry's hash becomes that name's hash with the
// continuation bit set.
struct ContinuedRun {
  fs::path image;
  std::string name;              // empty when the image could not be made
  std::uint64_t index_entry = 0;  // byte offset of the patched hash
  std::uint32_t hash = 0;         // the name's hash
};

inline ContinuedRun continued_run_image(const fs::path& dir) {
  ContinuedRun run;
  const fs::path tree = dir / "continued-tree";
  fs::create_directories(tree / "c");
  for (int i = 0; i < 1000; ++i) put(tree / "c" / numbered("continued-", i), "");
  run.image = dir / "continue.img";
  if (!make_image(run.image, tree, {.mkfs_args = {"-O", "^metadata_csum"}, .size = 64ull << 20})) return run;
  auto pristine = load(run.image);
  if (!pristine) return run;
  const auto hash_of = [&](const std::string& n) {
    return ext4_dx_hash(Ext4HashAlgorithm::HalfMd4, (*pristine)->sb.unsigned_hash(), (*pristine)->sb.hash_seed,
                        std::span(reinterpret_cast<const std::uint8_t*>(n.data()), n.size()));
  };
  const std::uint64_t root = debugfs_bmap(run.image, "/c", 0);
  EXPECT_EQ(get_le(run.image, root * 4096 + 30, 1), 0u) << "one index level expected";
  EXPECT_GE(get_le(run.image, root * 4096 + 34, 2), 3u);
  const std::uint32_t second_logical = get_le(run.image, root * 4096 + 44, 4);
  const auto names = leaf_names(run.image, debugfs_bmap(run.image, "/c", second_logical));
  if (names.empty()) return run;
  std::string first = names.front();
  for (const auto& n : names)
    if (hash_of(n) < hash_of(first)) first = n;
  run.index_entry = root * 4096 + 40;
  run.hash = hash_of(first);
  put_le(run.image, run.index_entry, run.hash | 1, 4);
  run.name = first;
  return run;
}

}  // namespace morva::test::ext4
