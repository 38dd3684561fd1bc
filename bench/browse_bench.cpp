// Browsing speed side by side with what a user would otherwise run, on one
// 2 GiB GPT disk made here with the stock tools: a FAT32 partition (mkfs.vfat,
// filled with mtools), an NTFS partition (mkntfs, filled through an ntfs-3g
// mount) and an ext4 partition (mkfs.ext4 -d), each holding the same
// few-thousand-file source tree under /tree and one large file /big.bin. The
// disk is stored by the program's own capture as a seek-indexed Zstandard
// image; the raw disk stays beside it.
//
// Rows (each run in a child process; medians of --repeat runs):
// - folder extraction of /tree out of the Zstandard image (the browser
//   worker's open path, image_entry_extract_to_folder) against a loop mount +
//   `cp -a` + `sync` of the raw partition (ntfs-3g for NTFS; mtools' `mcopy -s`
//   for FAT32, whose kernel driver this machine may lack);
// - listing every folder of /tree, one browser request each (open the image,
//   list one folder), through the Zstandard image against the raw disk: once
//   as a first visit (a request decodes and checks the 4 MiB frames holding
//   what no request before it read or readied; each listing readies where its
//   subfolders keep their entries), then again in the same process (the
//   pieces the first visit kept are read without decoding);
// - one large file out of the Zstandard image against `mcopy` (FAT32),
//   `ntfscat` (NTFS) and a loop mount + `cp` (ext4) on the raw partition.
// Every extracted tree and file is compared with the peer's and the source's
// by SHA-256. Destinations are on a tmpfs of the bench's own (as root), as a
// user would extract to a fast disk; the images stay in the page cache. The
// decoding runs on several threads, so a loaded machine slows this side more
// than the one-thread peers: run it a few times.
//
//   browse_bench [--dir FOLDER] [--files N] [--big-mib N] [--repeat N] [--keep]
//                [--reuse KEPT-FOLDER] [--parts 012] [--rows flb]
//   browse_bench --once KEPT-FOLDER PART PATH OUTPUT   (one extraction in this process, for a profiler)
//   browse_bench --list-once KEPT-FOLDER PART          (the first-visit listing in this process, for a profiler)
// Needs root (loop devices, mounts).
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "browse/directory_listing.hpp"
#include "browse/extraction.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/browser_worker.hpp"
#include "browse/image_reader.hpp"
#include "core/sha256.hpp"
#include "imaging/format/seek_indexed_reader.hpp"
#include "imaging/image_create.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kDiskBytes = 2048 * kMiB;

struct Options {
  fs::path dir;
  int files = 3000;
  std::uint64_t big_mib = 256;
  int repeat = 3;
  bool keep = false;
  fs::path reuse;              // a work folder kept by an earlier --keep run
  std::string parts = "012";   // which partitions: 0 FAT32, 1 NTFS, 2 ext4
  std::string rows = "flb";    // which rows: f folder, l listing, b big file
};

// ---- running tools ----

bool run(const std::vector<std::string>& argv, const fs::path& out = "/dev/null") {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool step(const std::vector<std::string>& argv, const fs::path& out = "/dev/null") {
  if (run(argv, out)) return true;
  std::string line;
  for (const auto& a : argv) line += a + " ";
  std::fprintf(stderr, "failed: %s\n", line.c_str());
  return false;
}

// The output of a tool's standard output, first line.
std::string first_line(const std::vector<std::string>& argv, const fs::path& scratch) {
  if (!run(argv, scratch)) return "";
  std::ifstream in(scratch);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Measure {
  bool ok = false;
  double seconds = 0;
};

// `body` in a child process; its wall time.
Measure in_child(const std::function<bool()>& body) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  struct rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, std::chrono::duration<double>(Clock::now() - start).count()};
}

// `body` in a child process, which times a part of its work itself and
// hands back those seconds (a negative figure: it failed).
Measure in_child_timed(const std::function<double()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(pipefd[0]);
    const double seconds = body();
    const bool sent = ::write(pipefd[1], &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
    _exit(sent && seconds >= 0 ? 0 : 1);
  }
  ::close(pipefd[1]);
  double seconds = -1;
  const bool got = ::read(pipefd[0], &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {got && seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the source tree ----

struct Prng {
  std::uint64_t x;
  std::uint64_t next() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
};

// Text that reads like source code: lines of words from a small vocabulary.
void text_write(std::ofstream& out, std::uint64_t bytes, Prng& r) {
  static const char* words[] = {"static", "const", "struct", "return", "if", "else", "for", "int", "char", "void",
                                "size_t", "buffer", "length", "offset", "error", "value", "result", "count", "->",
                                "=", "==", "(", ")", "{", "}", ";", "0", "1", "NULL", "uint32_t", "flags", "data"};
  std::string line;
  std::uint64_t written = 0;
  while (written < bytes) {
    line.clear();
    const int indent = static_cast<int>(r.next() % 4) * 2;
    line.append(static_cast<std::size_t>(indent), ' ');
    const int n = 3 + static_cast<int>(r.next() % 9);
    for (int i = 0; i < n; ++i) {
      line += words[r.next() % (sizeof words / sizeof *words)];
      line += ' ';
    }
    if (r.next() % 5 == 0) line += std::to_string(r.next() % 100000);
    line += '\n';
    const std::uint64_t take = std::min<std::uint64_t>(line.size(), bytes - written);
    out.write(line.data(), static_cast<std::streamsize>(take));
    written += take;
  }
}

// `files` files in nested folders (up to three levels), mostly small, a few
// up to 512 KiB; names unique without regard to case (FAT holds them all).
bool tree_make(const fs::path& root, int files) {
  Prng r{0x243F6A8885A308D3ull};
  std::vector<fs::path> folders = {root};
  const int folder_count = std::max(1, files / 30);
  for (int i = 0; i < folder_count; ++i) {
    const fs::path parent = folders[r.next() % folders.size()];
    if (std::distance(root.begin(), root.end()) + 3 <= std::distance(parent.begin(), parent.end())) {
      --i;
      continue;
    }
    char name[32];
    std::snprintf(name, sizeof name, "module_%03d", i);
    folders.push_back(parent / name);
    fs::create_directories(folders.back());
  }
  static const char* exts[] = {".c", ".h", ".txt", ".md", ".py", ".json"};
  for (int i = 0; i < files; ++i) {
    const std::uint64_t kind = r.next() % 100;
    const std::uint64_t size = kind < 80   ? 200 + r.next() % 8000
                               : kind < 98 ? 8192 + r.next() % 40000
                                           : 65536 + r.next() % 458752;
    char name[48];
    std::snprintf(name, sizeof name, "source_%04d%s", i, exts[r.next() % 6]);
    std::ofstream out(folders[r.next() % folders.size()] / name, std::ios::binary);
    text_write(out, size, r);
    if (!out) return false;
  }
  return true;
}

// Half of every 64 bytes random, half text.
bool big_write(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(kMiB);
  Prng r{0x9E3779B97F4A7C15ull};
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = i % 64 < 32 ? static_cast<char>(r.next()) : static_cast<char>('a' + (i / 64 + done / kMiB) % 26);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

// relative path -> SHA-256 of each file, "/" for each folder.
std::map<std::string, std::string> tree_digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::vector<std::uint8_t> buf(kMiB);
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    morva::Sha256 h;
    std::ifstream in(root, std::ios::binary);
    while (in) {
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    out[""] = morva::sha256_digest_hex(h.finish());
    return out;
  }
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel] = "/";
      continue;
    }
    out[rel] = tree_digests(e.path())[""];
  }
  return out;
}

std::vector<std::string> tree_folders(const fs::path& root) {
  std::vector<std::string> out = {"tree"};
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory()) out.push_back("tree/" + fs::relative(e.path(), root).string());
  return out;
}

// ---- the disk ----

struct Part {
  const char* name;
  std::uint64_t start_sector;
  std::uint64_t bytes;
};
// FAT32, NTFS, ext4 at 1 MiB, 681 MiB and 1361 MiB.
const Part kParts[3] = {{"FAT32", 2048, 680 * kMiB},
                        {"NTFS", 2048 + 680 * 2048, 680 * kMiB},
                        {"ext4", 2048 + 2 * 680 * 2048, 680 * kMiB}};

std::uint64_t part_offset(int i) { return kParts[i].start_sector * 512; }

bool sparse_file(const fs::path& p, std::uint64_t bytes) {
  std::error_code ec;
  fs::remove(p, ec);
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, bytes, ec);
  return !ec;
}

bool place(const fs::path& volume, const fs::path& disk, std::uint64_t offset) {
  return step({"dd", "if=" + volume.string(), "of=" + disk.string(), "bs=4M", "seek=" + std::to_string(offset),
               "oflag=seek_bytes", "conv=notrunc,sparse", "status=none"});
}

bool volumes_make(const fs::path& work, const fs::path& staging, const fs::path& disk) {
  const fs::path fat = work / "fat.img", ntfs = work / "ntfs.img", ext4 = work / "ext4.img", mnt = work / "fill";
  const std::string tree = (staging / "tree").string(), big = (staging / "big.bin").string();
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  if (!sparse_file(fat, kParts[0].bytes) || !step({"mkfs.vfat", "-F", "32", fat.string()}) ||
      !step({"mcopy", "-s", "-Q", "-i", fat.string(), tree, "::/"}) ||
      !step({"mcopy", "-Q", "-i", fat.string(), big, "::/big.bin"}))
    return false;
  fs::create_directories(mnt);
  if (!sparse_file(ntfs, kParts[1].bytes) || !step({"mkntfs", "-Q", "-F", ntfs.string()}) ||
      !step({"ntfs-3g", ntfs.string(), mnt.string()}))
    return false;
  const bool filled = step({"cp", "-r", tree, big, mnt.string()});
  if (!step({"umount", mnt.string()}) || !filled) return false;
  if (!sparse_file(ext4, kParts[2].bytes) ||
      !step({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", staging.string(), ext4.string()}))
    return false;
  if (!sparse_file(disk, kDiskBytes)) return false;
  std::vector<std::string> sgdisk = {"sgdisk"};
  const char* types[3] = {"0700", "0700", "8300"};
  for (int i = 0; i < 3; ++i) {
    sgdisk.push_back("-n");
    sgdisk.push_back(std::to_string(i + 1) + ":" + std::to_string(kParts[i].start_sector) + ":+" +
                     std::to_string(kParts[i].bytes / kMiB) + "M");
    sgdisk.push_back("-t");
    sgdisk.push_back(std::to_string(i + 1) + ":" + types[i]);
  }
  sgdisk.push_back(disk.string());
  if (!step(sgdisk)) return false;
  const fs::path volumes[3] = {fat, ntfs, ext4};
  for (int i = 0; i < 3; ++i) {
    if (!place(volumes[i], disk, part_offset(i))) return false;
    fs::remove(volumes[i]);
  }
  return true;
}

bool store(const fs::path& disk, const fs::path& image) {
  morva::imaging::ImageJobContext ctx;
  auto r = morva::imaging::file_image_job(disk, image, morva::imaging::ImageFormat::Zstandard, 4 << 20, ctx);
  if (!r) std::fprintf(stderr, "capture failed: %s\n", r.error().message().c_str());
  return r.has_value();
}

// The browser worker's open path (a listing's reader keeps what it reads).
morva::Result<morva::browse::OpenedImage> image_open(const fs::path& path, bool listing = false) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto source = morva::browse::browse_image_source_open(path, cancel, listing);
  if (!source) return std::unexpected(source.error());
  return morva::browse::image_browser_open(std::move(source->stream), source->length, source->sector_bytes);
}

bool extract(const fs::path& image, int part, const std::string& path, const fs::path& out) {
  auto opened = image_open(image);
  if (!opened) return false;
  auto done = morva::browse::image_entry_extract_to_folder(*opened, static_cast<std::size_t>(part), path, out, {}, {},
                                                          false);
  if (!done) std::fprintf(stderr, "extraction failed: %s\n", done.error().message().c_str());
  return done.has_value();
}

// One browser request per folder: open the image, list the folder.
bool list_each(const fs::path& image, int part, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    auto opened = image_open(image, true);
    if (!opened) return false;
    auto listed = morva::browse::image_browser_list_directory(*opened, static_cast<std::size_t>(part), folder, false);
    if (!listed) {
      std::fprintf(stderr, "listing %s failed: %s\n", folder.c_str(), listed.error().message().c_str());
      return false;
    }
  }
  return true;
}

// ---- the peers ----

struct Loop {
  std::string device;
  explicit Loop(const fs::path& disk, int part, const fs::path& scratch) {
    device = first_line({"losetup", "-r", "-f", "--show", "-o", std::to_string(part_offset(part)), "--sizelimit",
                         std::to_string(kParts[part].bytes), disk.string()},
                        scratch);
  }
  ~Loop() {
    if (!device.empty()) run({"losetup", "-d", device});
  }
};

bool mount_part(const fs::path& disk, int part, const fs::path& at, const fs::path& scratch, std::optional<Loop>& loop) {
  loop.emplace(disk, part, scratch);
  if (loop->device.empty()) return false;
  fs::create_directories(at);
  if (part == 1) return step({"ntfs-3g", "-o", "ro", loop->device, at.string()});
  return step({"mount", "-o", "ro", loop->device, at.string()});
}

// Loop mount + cp -a + sync (FAT32: mcopy -s from the raw disk, then sync).
bool peer_copy(const fs::path& disk, int part, const std::string& path, const fs::path& out, const fs::path& work) {
  if (part == 0) {
    const std::string image = disk.string() + "@@" + std::to_string(part_offset(0));
    return step({"mcopy", "-s", "-n", "-Q", "-i", image, "::/" + path, out.string()}) && step({"sync"});
  }
  const fs::path at = work / ("peer-mnt-" + std::to_string(part));
  std::optional<Loop> loop;
  const bool mounted = mount_part(disk, part, at, work / "losetup.out", loop);
  const bool copied = mounted && step({"cp", "-a", (at / path).string(), out.string()}) && step({"sync"});
  if (mounted) step({"umount", at.string()});
  return copied;
}

// The raw partition's one large file: mcopy, ntfscat, or a loop mount + cp.
bool peer_big(const fs::path& disk, int part, const fs::path& out, const fs::path& work) {
  if (part == 0) {
    const std::string image = disk.string() + "@@" + std::to_string(part_offset(0));
    return step({"mcopy", "-n", "-Q", "-i", image, "::/big.bin", out.string()});
  }
  if (part == 1) {
    Loop loop(disk, 1, work / "losetup.out");
    return !loop.device.empty() && step({"ntfscat", loop.device, "/big.bin"}, out);
  }
  return peer_copy(disk, part, "big.bin", out, work);
}

// The mount peers' names as rows.
const char* peer_name(int part, bool big) {
  if (big) return part == 0 ? "mcopy" : part == 1 ? "ntfscat" : "mount + cp + sync";
  return part == 0 ? "mcopy -s + sync" : part == 1 ? "ntfs-3g mount + cp -a + sync" : "mount + cp -a + sync";
}

struct Row {
  std::string what;
  double ours = 0, peer = 0;
  bool ok = false;
  bool identical = false;
  double target = 0;  // the least ratio peer/ours that meets the target
};

// One row: `ours` and `peer` measured `repeat` times (each time after
// `reset`), their outputs compared once by `same`.
Row row_measure(std::string what, double target, int repeat, const std::function<void()>& reset,
                const std::function<Measure()>& ours, const std::function<Measure()>& peer,
                const std::function<bool()>& same = {}) {
  Row row{std::move(what)};
  row.target = target;
  row.ok = row.identical = true;
  std::vector<double> a, b;
  for (int r = 0; r < repeat; ++r) {
    if (reset) reset();
    const Measure m = ours();
    const Measure p = peer();
    row.ok = row.ok && m.ok && p.ok;
    a.push_back(m.seconds);
    b.push_back(p.seconds);
    if (r == 0 && same) row.identical = same();
  }
  row.ours = median(a);
  row.peer = median(b);
  return row;
}

void print(const std::vector<Row>& rows) {
  std::printf("\n%-44s %9s %9s %8s %8s %s\n", "", "morva s", "peer s", "ratio", "target", "");
  for (const Row& r : rows) {
    const double ratio = r.ours > 0 ? r.peer / r.ours : 0;
    const char* verdict = !r.ok ? "FAILED" : !r.identical ? "DIFFERENT BYTES" : ratio >= r.target ? "met" : "MISSED";
    std::printf("%-44s %9.3f %9.3f %7.2fx %7.2fx %s\n", r.what.c_str(), r.ours, r.peer, ratio, r.target, verdict);
  }
  std::printf("ratio = peer time / morva time (1.00x: as fast as the peer; 0.50x: half its speed)\n");
}

Options options_parse(int argc, char** argv) {
  Options o;
  o.dir = fs::current_path();
  for (int i = 1; i + 1 < argc || (i < argc && std::strcmp(argv[i], "--keep") == 0); ++i) {
    const std::string a = argv[i];
    if (a == "--keep") o.keep = true;
    else if (a == "--dir") o.dir = argv[++i];
    else if (a == "--files") o.files = std::atoi(argv[++i]);
    else if (a == "--big-mib") o.big_mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--repeat") o.repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--reuse") o.reuse = argv[++i];
    else if (a == "--parts") o.parts = argv[++i];
    else if (a == "--rows") o.rows = argv[++i];
  }
  return o;
}

void clean(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "browse_bench needs root (loop devices and mounts)\n");
    return 1;
  }
  // --once PART PATH OUT: one extraction out of a kept image, in this process (for profilers).
  if (argc == 6 && std::strcmp(argv[1], "--once") == 0)
    return extract(fs::path(argv[2]) / "disk.img.zst", std::atoi(argv[3]), argv[4], argv[5]) ? 0 : 1;
  if (argc == 4 && std::strcmp(argv[1], "--list-once") == 0) {
    const fs::path kept = argv[2];
    const auto start = Clock::now();
    const bool listed = list_each(kept / "disk.img.zst", std::atoi(argv[3]), tree_folders(kept / "staging" / "tree"));
    std::printf("%.3f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    return listed ? 0 : 1;
  }
  const Options o = options_parse(argc, argv);
  std::string templ = (o.dir / "morva-browse-bench-XXXXXX").string();
  if (o.reuse.empty() && !::mkdtemp(templ.data())) return 1;
  const fs::path work = o.reuse.empty() ? fs::path(templ) : o.reuse;
  const fs::path staging = work / "staging", disk = work / "disk.img", image = work / "disk.img.zst", out = work / "out";
  bool ready = !o.reuse.empty() && fs::exists(image);
  if (o.reuse.empty()) {
    std::printf("making the source tree (%d files), a %llu MiB file, and a 2 GiB GPT disk with FAT32, NTFS, ext4...\n",
                o.files, static_cast<unsigned long long>(o.big_mib));
    fs::create_directories(staging / "tree");
    ready = tree_make(staging / "tree", o.files) && big_write(staging / "big.bin", o.big_mib * kMiB) &&
            volumes_make(work, staging, disk) && store(disk, image);
  }
  fs::create_directories(out);
  // Destinations on a tmpfs of our own, bounded.
  const bool tmpfs = ready && ::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=1536m") == 0;
  if (ready && !tmpfs) std::printf("(no tmpfs: destinations are on the work folder's disk)\n");
  const std::vector<std::string> folders = tree_folders(staging / "tree");
  std::uintmax_t tree_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(staging / "tree"))
    if (e.is_regular_file()) tree_bytes += e.file_size();
  if (ready)
    std::printf("tree: %d files in %zu folders, %.1f MB; image %.1f MiB stored of %.0f MiB\n", o.files, folders.size(),
                static_cast<double>(tree_bytes) / 1e6, static_cast<double>(fs::file_size(image)) / kMiB,
                static_cast<double>(kDiskBytes) / kMiB);

  std::vector<Row> rows;
  for (int part = 0; ready && part < 3; ++part) {
    if (o.parts.find(static_cast<char>('0' + part)) == std::string::npos) continue;
    const auto wanted = [&](char row) { return o.rows.find(row) != std::string::npos; };
    const auto clean_outputs = [&] {
      for (const char* name : {"ours", "peer", "ours.bin", "peer.bin"}) clean(out / name);
    };
    const auto same_as = [&](const fs::path& ours, const fs::path& peer, const fs::path& source) {
      return [=] {
        const auto digests = tree_digests(ours);
        return digests == tree_digests(peer) && digests == tree_digests(source);
      };
    };
    if (wanted('f'))
      rows.push_back(row_measure(
          std::string(kParts[part].name) + ": extract /tree vs " + peer_name(part, false), 0.5, o.repeat,
          clean_outputs, [&] { return in_child([&] { return extract(image, part, "tree", out / "ours"); }); },
          [&] { return in_child([&] { return peer_copy(disk, part, "tree", out / "peer", work); }); },
          same_as(out / "ours", out / "peer", staging / "tree")));
    if (wanted('l')) {
      // Every folder, one request each: a first visit, then again in the same process.
      const auto second_pass = [&](const fs::path& target) {
        return [&, target]() -> double {
          if (!list_each(target, part, folders)) return -1;
          const auto start = Clock::now();
          if (!list_each(target, part, folders)) return -1;
          return std::chrono::duration<double>(Clock::now() - start).count();
        };
      };
      rows.push_back(row_measure(
          std::string(kParts[part].name) + ": list " + std::to_string(folders.size()) + " folders, .zst vs raw image",
          0.5, o.repeat, {}, [&] { return in_child([&] { return list_each(image, part, folders); }); },
          [&] { return in_child([&] { return list_each(disk, part, folders); }); }));
      rows.push_back(row_measure(std::string(kParts[part].name) + ": list them again, .zst vs raw image", 0.5,
                                 o.repeat, {}, [&] { return in_child_timed(second_pass(image)); },
                                 [&] { return in_child_timed(second_pass(disk)); }));
    }
    if (wanted('b'))
      rows.push_back(row_measure(
          std::string(kParts[part].name) + ": extract /big.bin vs " + peer_name(part, true), 0.9, o.repeat,
          clean_outputs, [&] { return in_child([&] { return extract(image, part, "big.bin", out / "ours.bin"); }); },
          [&] { return in_child([&] { return peer_big(disk, part, out / "peer.bin", work); }); },
          same_as(out / "ours.bin", out / "peer.bin", staging / "big.bin")));
    clean_outputs();
  }
  if (tmpfs) ::umount(out.c_str());
  if (!ready) std::fprintf(stderr, "fixture failed\n");
  else print(rows);
  if (!o.keep && o.reuse.empty()) clean(work);
  else std::printf("kept %s\n", work.c_str());
  return ready ? 0 : 1;
}
