// The ext4 reader over mutated small images: a 1 KiB-block image with an
// indexed folder, extents, symbolic links and one journal transaction is made
// once by the standard tools, and each input is a list of patches applied to
// it. Every image is loaded with replay on and off, two levels are listed,
// every name is resolved and every file read: no crash, and every walk ends
// within its bounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ext4_reader/dir.hpp"
#include "ext4_reader/ext4_load.hpp"
#include "ext4_reader/file.hpp"
#include "ext4_reader/inode.hpp"
#include "ext4_reader/path_resolve.hpp"

extern char** environ;

namespace {

using namespace morva::ext4_reader;

// The smallest image mkfs.ext4 gives a journal of its own.
constexpr std::size_t kImageSize = 2 * 1024 * 1024;
constexpr std::uint64_t kReadBudget = 16ull << 20;  // bytes one input may read through the reader
constexpr std::size_t kFileCap = 256 * 1024;        // bytes read of one file

std::vector<std::uint8_t> g_base;

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) < 4;
}

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The base image: the same bytes on every run (fixed UUID, hash seed and time).
std::vector<std::uint8_t> make_base() {
  char dir_template[] = "/tmp/morva-ext4-fuzz-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return {};
  const std::string d = dir, tree = d + "/tree", image = d + "/base.img", data = d + "/block";
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/h").c_str(), 0755);
  for (int i = 0; i < 60; ++i) write(tree + "/h/entry-number-" + std::to_string(i), "");
  write(tree + "/file", std::string(5000, 'f'));
  symlink("file", (tree + "/short").c_str());
  symlink(("/h/../h/./" + std::string(60, '/') + "entry-number-7").c_str(), (tree + "/long").c_str());
  write(data, std::string(1024, 'j'));
  { std::ofstream(image, std::ios::binary).seekp(kImageSize - 1) << '\0'; }
  setenv("E2FSPROGS_FAKE_TIME", "1700000000", 1);
  const bool made =
      run({"mkfs.ext4", "-q", "-F", "-b", "1024", "-N", "160", "-U",
           "0b7e0f2c-7a39-4c1e-9b0e-8d5f1c2a3b4c", "-E", "hash_seed=5b1f7c2e-0d3a-4e8f-9a6b-1c2d3e4f5a6b", "-d",
           tree, image}) &&
      run({"e2fsck", "-fyD", image}) &&
      run({"sh", "-c", "printf 'jo -c\\njw -b 300 " + data + "\\njc\\n' | debugfs -w -f - " + image});
  std::vector<std::uint8_t> bytes;
  if (!made) std::fprintf(stderr, "ext4_reader_fuzz: the base image could not be made; fuzzing zeros\n");
  if (made) {
    std::ifstream in(image, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  run({"rm", "-rf", d});
  bytes.resize(kImageSize);
  return bytes;
}

struct Budget {
  std::uint64_t left = kReadBudget;
};

Ext4BlockReader reader_over(const std::vector<std::uint8_t>& image, Budget& budget) {
  return [&image, &budget](std::uint64_t offset, std::span<std::uint8_t> out) -> morva::Status {
    if (out.size() > budget.left) return morva::fail(morva::ErrorKind::Other, "budget");
    budget.left -= out.size();
    if (offset > image.size() || out.size() > image.size() - offset)
      return morva::fail(morva::ErrorKind::UnexpectedEof, "seek outside partition bounds");
    std::memcpy(out.data(), image.data() + offset, out.size());
    return {};
  };
}

void read_file(const Ext4Reader& reader, const Ext4Inode& inode) {
  auto file = ext4_reader_file_open(reader, inode);
  if (!file) return;
  static std::vector<std::uint8_t> buf(65536);  // cleared once, not per file
  std::size_t total = 0;
  while (total < kFileCap) {
    auto n = ext4_reader_file_read(*file, buf);
    if (!n || *n == 0) return;
    if (*n > reader->sb.block_size) __builtin_trap();  // never more than one block
    total += *n;
  }
}

void walk(const Ext4Reader& reader, const std::string& path, int depth) {
  auto p = ext4_path_from_bytes(path);
  if (!p) return;
  auto dir = ext4_reader_path_resolve(reader, *p);
  if (!dir || dir->type != Ext4FileType::Directory) return;
  auto it = ext4_reader_dir_open(reader, *dir, *p);
  if (!it) return;
  for (int entries = 0; entries < 400; ++entries) {
    auto e = ext4_reader_dir_next(*it);
    if (!e || !*e) return;
    if ((*e)->name.empty() || (*e)->name.size() > 255) __builtin_trap();
    if ((*e)->name == "." || (*e)->name == "..") continue;
    const std::string child = (path == "/" ? "/" : path + "/") + (*e)->name;
    (void)ext4_reader_inode_read(reader, (*e)->inode);
    auto cp = ext4_path_from_bytes(child);
    if (!cp) continue;
    auto resolved = ext4_reader_path_resolve(reader, *cp);
    if (!resolved) continue;
    if (resolved->type == Ext4FileType::Regular || resolved->type == Ext4FileType::Symlink) read_file(reader, *resolved);
    if (resolved->type == Ext4FileType::Directory && depth < 1) walk(reader, child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_base = make_base();
  return 0;
}

// Input: patches of [offset u24 little-endian][length u8][bytes] over the base image,
// the offset taken modulo the image size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One buffer for every input: a fresh 2 MiB allocation per input would cost
  // more than the walk (the allocator maps and clears it each time).
  static std::vector<std::uint8_t> image;
  image.assign(g_base.begin(), g_base.end());
  for (std::size_t at = 0; at + 4 <= size;) {
    const std::size_t offset = (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % kImageSize;
    const std::size_t length = std::min<std::size_t>(data[at + 3], size - at - 4);
    for (std::size_t i = 0; i < length && offset + i < image.size(); ++i) image[offset + i] = data[at + 4 + i];
    at += 4 + length;
  }
  for (bool replay : {true, false}) {
    Budget budget;
    auto reader = ext4_reader_load(reader_over(image, budget), replay);
    if (!reader) continue;
    walk(*reader, "/", 0);
  }
  return 0;
}
