// ext4 browsing speed side by side with what a user would otherwise run.
//
// Extraction: a 1 GiB mixed-content file in the ext4 partition of a GPT disk,
// the disk stored by the program's own capture as a seek-indexed Zstandard
// image, extracted with image_entry_extract_to_folder over the worker's open
// path (SeekIndexedReader, CancellableImageReader, image_browser_open),
// against `zstd -dc image | dd ... skip=<first byte> count=<span>` of the same
// file's bytes (the range taken from debugfs ex), both ending in fsync.
//
// Large folders: a 100,000-entry indexed folder walked at reader level (every
// entry and its inode, then 100 random resolutions) against `ls -f` on a
// read-only loop mount (needs root), plus a 1000-entry listing through the
// browse stack and the time to refuse the 100,000-entry one.
//
// Every measurement runs in a child process (peak memory is its own); the
// table gives medians of --repeat runs (default 3) and the ratios.
//
//   ext4_browse_bench [--size-mib N] [--entries N] [--dir FOLDER] [--repeat N] [--sets x,f] [--keep]
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "browse/directory_listing.hpp"
#include "browse/extraction.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/image_reader.hpp"
#include "ext4_reader/dir.hpp"
#include "ext4_reader/ext4_load.hpp"
#include "ext4_reader/inode.hpp"
#include "ext4_reader/path_resolve.hpp"
#include "imaging/image_create.hpp"

namespace fs = std::filesystem;

namespace {

// One timed run of a child process. `ok` starts false, so a Measure handed back early counts as a
// failure. `peak_rss_kib` is `ru_maxrss`, which Linux gives in KiB.
struct Measure {
  double seconds = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

// Reaps `pid` with wait4 instead of waitpid because wait4 also returns that child's own resource
// usage. The usage covers descendants the child has waited for, and the peak is that of the
// largest single process among them, not their sum. `start` is taken by the caller before the
// fork, so process creation is part of the time.
Measure wait_child(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  Measure m;
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_rss_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

Measure in_child(const std::function<bool()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // `_Exit` skips destructors, atexit handlers and the flushing of stdio buffers copied from the
  // parent, which would otherwise print the parent's pending table text a second time. For the
  // same reason a body should report errors on stderr, which is unbuffered.
  if (pid == 0) std::_Exit(body() ? 0 : 1);
  return wait_child(pid, start);
}

// Spawns a command found through PATH and waits for it. `quiet` drops only its stdout; error
// messages still reach the terminal.
bool run(const std::vector<std::string>& argv, bool quiet = true) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit codes 0 and 1 both pass: e2fsck, which make_disk runs, exits with 1 after it has
  // corrected something. A caller that needs more than this checks the result itself, as the
  // pipeline row does with its output size.
  return WIFEXITED(status) && WEXITSTATUS(status) < 2;
}

// Returns what a command writes to stdout, with stderr dropped. The exit status is not looked at,
// so a command that could not start and one that printed nothing both give an empty string.
std::string output_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes only once no write end is open; that is why the parent
  // has closed its own copy first. Waiting for the child happens after the loop, since a child
  // with more output than the pipe holds would block and never exit.
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// Takes a copy because it sorts. An even count averages the two middle values: 4, 1, 3, 2 gives
// 2.5. An empty list gives 0, so callers test for 0 before dividing.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One line of the result table with the runs gathered so far. The `run` closures capture locals of
// the bench functions by reference, so rows must be measured before those functions return.
struct Row {
  std::string name;
  std::function<Measure()> run;
  std::vector<double> seconds;
  long peak_kib = 0;
  bool ok = true;
};

// Runs the rows in turn within each round (A, B, A, B rather than A, A, B, B), so a slow spell of
// the machine is spread over the rows being compared. The time is a median, but the peak is the
// highest of all runs, and one failed run marks the row FAILED for good. The time of a failed run
// still enters the median.
void measure(std::vector<Row>& rows, unsigned repeat) {
  for (unsigned r = 0; r < repeat; ++r)
    for (Row& row : rows) {
      const Measure m = row.run();
      row.ok = row.ok && m.ok;
      row.seconds.push_back(m.seconds);
      row.peak_kib = std::max(row.peak_kib, m.peak_rss_kib);
    }
  for (const Row& row : rows)
    std::printf("  %-52s %9.3f s  peak %7.1f MiB%s\n", row.name.c_str(), median(row.seconds),
                static_cast<double>(row.peak_kib) / 1024, row.ok ? "" : "  FAILED");
}

// 2048 sectors of 512 bytes put the partition at byte 1,048,576, or 1 MiB. Partitioning, copying
// and reading all derive their offsets from this value.
constexpr std::uint64_t kPartStart = 2048;  // sectors

// The same disk twice: raw in `disk` and captured in `stored`. The raw file has to stay in place,
// since open_stored takes the disk size from it and walk_raw reads it.
struct Disk {
  fs::path disk, stored;
  std::uint64_t part_bytes = 0;
};

// A GPT disk with one ext4 partition made from `tree`, stored by the program's capture.
// `fill`, when given, adds to the filesystem through a read-write loop mount
// (root only): mkfs -d inserts names one by one and takes minutes for a folder
// of 100,000 entries, the kernel's indexed folders take seconds.
bool make_disk(const fs::path& work, const fs::path& tree, std::uint64_t part_bytes, Disk& d,
               std::uint64_t inodes = 0, const std::function<bool(const fs::path&)>& fill = {}) {
  const fs::path part = work / "part.img";
  d.disk = work / "disk.img";
  d.stored = work / "disk.img.zst";
  d.part_bytes = part_bytes;
  { std::ofstream(part, std::ios::binary).seekp(static_cast<std::streamoff>(part_bytes - 1)) << '\0'; }
  // The block size is fixed because file_range turns block numbers into bytes with 4096.
  std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F", "-b", "4096"};
  if (inodes != 0) mkfs.insert(mkfs.end(), {"-N", std::to_string(inodes)});
  mkfs.insert(mkfs.end(), {"-d", tree.string(), part.string()});
  if (!run(mkfs)) return false;
  if (fill) {
    const fs::path mnt = work / "fill-mnt";
    fs::create_directories(mnt);
    if (!run({"mount", "-o", "loop", part.string(), mnt.string()})) return false;
    const bool filled = fill(mnt);
    // The umount comes first in the condition so that it runs even when `fill` failed. It must
    // also precede e2fsck, which needs the filesystem unmounted and fully written back.
    if (!run({"umount", mnt.string()}) || !filled) return false;
  }
  // `-f` forces the check on a filesystem marked clean, `-y` answers every question, and `-D`
  // optimizes the directories.
  if (!run({"e2fsck", "-fyD", part.string()})) return false;
  // 1 MiB before the partition and 1 MiB after it, the latter leaving room for the backup GPT at
  // the end of the disk. A partition of 1344 MiB gives a disk of 1346 MiB.
  const std::uint64_t disk_bytes = kPartStart * 512 + part_bytes + (1 << 20);
  { std::ofstream(d.disk, std::ios::binary).seekp(static_cast<std::streamoff>(disk_bytes - 1)) << '\0'; }
  if (!run({"sgdisk", "-n", "1:" + std::to_string(kPartStart) + ":+" + std::to_string(part_bytes / 1024) + "K", "-t",
            "1:8300", d.disk.string()}))
    return false;
  // `notrunc` keeps dd from cutting the disk file at the seek position, which would drop the
  // backup GPT just written by sgdisk. `seek_bytes` makes the seek a byte offset; without it the
  // number would count 1 MiB blocks. `sparse` seeks over zero blocks, which is enough here because
  // the target already reads as zeros there.
  if (!run({"dd", "if=" + part.string(), "of=" + d.disk.string(), "bs=1M", "seek=" + std::to_string(kPartStart * 512),
            "oflag=seek_bytes", "conv=notrunc,sparse", "status=none"}))
    return false;
  fs::remove(part);
  // Clears an image and its side files left from before; removing a file that is absent is not an
  // error.
  for (const char* suffix : {"", ".seek", ".meta.ini", ".sfdisk"}) fs::remove(d.stored.string() + suffix);
  morva::imaging::ImageJobContext ctx;
  auto r = morva::imaging::file_image_job(d.disk, d.stored, morva::imaging::ImageFormat::Zstandard, 4 << 20, ctx);
  if (!r) std::fprintf(stderr, "capture failed: %s\n", r.error().message().c_str());
  return r.has_value();
}

// Opens the stored image as a seekable reader wrapped in a cancellable one. Nothing here ever sets
// the cancel flag. A missing raw disk file makes `file_size` throw instead of returning an error.
morva::Result<morva::browse::OpenedImage> open_stored(const Disk& d) {
  auto seekable = morva::imaging::SeekIndexedReader::open(d.stored);
  if (!seekable) return std::unexpected(seekable.error());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  return morva::browse::image_browser_open(
      std::make_unique<morva::browse::CancellableImageReader>(std::move(*seekable), cancel),
      fs::file_size(d.disk), 512);
}

// The byte range of /path inside the partition, from debugfs ex (one extent run expected).
bool file_range(const fs::path& part_image_in_disk, const std::string& path, std::uint64_t& first,
                std::uint64_t& span) {
  // debugfs expects a bare filesystem, so the argument must be an image that starts at the
  // partition's first byte, not the whole disk.
  const std::string ex = output_of({"debugfs", "-R", "ex " + path, part_image_in_disk.string()});
  std::uint64_t lo = UINT64_MAX, hi = 0;
  std::istringstream lines(ex);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream w(line);
    std::vector<std::string> t;
    for (std::string s; w >> s;) t.push_back(s);
    // "0/ 0 1/ 3 0 - 32767 34816 - 67583 32768"
    if (t.size() >= 10 && t[5] == "-" && t[8] == "-") {
      // Fields 7 and 9 are the first and last physical block. The sample row gives lo = 34816 and
      // hi = 67583 + 1 = 67584, so the range starts at 34816 * 4096 = 142,606,336 and spans 32768
      // * 4096 bytes, or 128 MiB. With several extents the range runs from the lowest to the
      // highest block, including whatever lies between them.
      lo = std::min<std::uint64_t>(lo, std::stoull(t[7]));
      hi = std::max<std::uint64_t>(hi, std::stoull(t[9]) + 1);
    }
  }
  if (lo == UINT64_MAX) return false;
  first = lo * 4096;
  span = (hi - lo) * 4096;
  return true;
}

// Builds the disk, finds where the file lies in it, then times our extraction against the shell
// pipeline. A setup step that fails prints a line and ends this set without a table.
void extraction_bench(const fs::path& work, std::uint64_t size_mib, unsigned repeat) {
  const fs::path tree = work / "x-tree";
  fs::create_directories(tree);
  std::printf("\n== extraction: %llu MiB mixed-content file in an ext4 partition, seek-indexed Zstandard image\n",
              static_cast<unsigned long long>(size_mib));
  if (!morva::bench::mixed_data_write(tree / "data.bin", size_mib << 20, 128u << 20, 32u << 20, true)) {
    std::printf("  could not write the data\n");
    return;
  }
  Disk d;
  // A quarter more than the file plus 64 MiB, for the filesystem's own structures: 1024 MiB of
  // data gives a 1344 MiB partition.
  if (!make_disk(work, tree, (size_mib + size_mib / 4 + 64) << 20, d)) {
    std::printf("  could not make the disk\n");
    return;
  }
  fs::remove(tree / "data.bin");
  // debugfs reads the partition through an offset copy of the disk's first bytes.
  const fs::path part = work / "part-view.img";
  run({"dd", "if=" + d.disk.string(), "of=" + part.string(), "bs=1M", "skip=" + std::to_string(kPartStart * 512),
       "iflag=skip_bytes", "conv=sparse", "status=none"});
  std::uint64_t first = 0, span = 0;
  if (!file_range(part, "/data.bin", first, span)) {
    std::printf("  no extent range from debugfs\n");
    return;
  }
  fs::remove(part);
  // debugfs counts from the start of the partition, while the pipeline skips through the
  // decompressed disk, so the partition's offset is added.
  first += kPartStart * 512;
  const fs::path out_dir = work / "out";
  fs::create_directories(out_dir);
  std::vector<Row> rows;
  rows.push_back({"morva extract (image_entry_extract_to_folder)", [&] {
                    // Removed in the parent before in_child starts the clock, so deleting the
                    // previous output is not timed.
                    fs::remove(out_dir / "data.bin");
                    return in_child([&] {
                      // Opened inside the child, so every run pays for opening the image and
                      // starts with a fresh reader.
                      auto image = open_stored(d);
                      if (!image) return false;
                      auto r = morva::browse::image_entry_extract_to_folder(*image, 0, "/data.bin",
                                                                            out_dir / "data.bin", {}, {}, false);
                      if (!r) std::fprintf(stderr, "extract: %s\n", r.error().message().c_str());
                      return r.has_value() && fs::file_size(out_dir / "data.bin") == (size_mib << 20);
                    });
                  }});
  // zstd writes to a pipe, so dd has to read and discard everything before `skip`. `fullblock`
  // makes dd gather whole blocks from short pipe reads, and the `_bytes` flags make `skip` and
  // `count` byte values. The shell returns dd's status, not zstd's, so a decompression that stops
  // early shows up through the size check below.
  const std::string pipeline = "zstd -dc '" + d.stored.string() + "' | dd iflag=skip_bytes,count_bytes,fullblock bs=1M skip=" +
                               std::to_string(first) + " count=" + std::to_string(span) + " of='" +
                               (out_dir / "dd.bin").string() + "' conv=fsync status=none";
  rows.push_back({"zstd -dc | dd (the file's byte range)", [&] {
                    fs::remove(out_dir / "dd.bin");
                    Measure m = in_child([&] { return run({"sh", "-c", pipeline}, false); });
                    std::error_code ec;
                    // The output is compared with `span`, not the file size, because dd copies
                    // whole blocks of the range. The `error_code` form lets a missing output fail
                    // the row instead of throwing.
                    m.ok = m.ok && fs::file_size(out_dir / "dd.bin", ec) == span;
                    return m;
                  }});
  measure(rows, repeat);
  if (!rows[1].ok) std::printf("  pipeline: %s\n", pipeline.c_str());
  // Relies on the order in which the rows were pushed. The rate ratio is the inverse of the time
  // ratio: 4 s for ours and 5 s for the pipeline gives 1.25, so higher is better.
  const double ours = median(rows[0].seconds), theirs = median(rows[1].seconds);
  std::printf("  rate ratio (morva / pipeline): %.2f (target >= 0.8)\n", ours > 0 ? theirs / ours : 0);
}

// Every entry of /big with its inode, then 100 random resolutions, through `blocks`.
bool walk_folder(morva::ext4_reader::Ext4BlockReader blocks, std::size_t entries,
                 const std::vector<std::string>& names) {
  using namespace morva::ext4_reader;
  // `blocks` takes offsets relative to the partition; walk_raw and walk_stored differ only in the
  // one they pass.
  auto fs4 = ext4_reader_load(std::move(blocks), true);
  if (!fs4) return false;
  auto path = ext4_path_from_bytes("/big");
  auto dir = ext4_reader_path_resolve(*fs4, *path);
  if (!dir) return false;
  auto it = ext4_reader_dir_open(*fs4, *dir, *path);
  if (!it) return false;
  std::size_t seen = 0;
  for (;;) {
    auto e = ext4_reader_dir_next(*it);
    if (!e) return false;
    // Two levels of result: the outer one reports a read error, and an empty inner one marks the
    // end of the folder.
    if (!*e) break;
    if (!ext4_reader_inode_read(*fs4, (*e)->inode)) return false;
    ++seen;
  }
  // The fixed seed makes every run look up the same 100 names, so runs stay comparable. `names`
  // must not be empty, as its size is the divisor below.
  std::mt19937 rng(1);
  for (int i = 0; i < 100; ++i) {
    auto p2 = ext4_path_from_bytes("/big/" + names[rng() % names.size()]);
    if (!ext4_reader_path_resolve(*fs4, *p2)) return false;
  }
  // The reader also returns "." and "..", so 100,000 files give 100,002 entries.
  return seen == entries + 2;
}

// The partition of the stored image, through the browse stack's partition reader.
bool walk_stored(const morva::browse::OpenedImage& image, std::size_t entries, const std::vector<std::string>& names) {
  const auto& p = image.partitions.at(0);
  auto reader = morva::browse::partition_reader_new(image.reader, p.offset_bytes, p.length_bytes);
  if (!reader) return false;
  // The highest possible value, so that the byte budget does not end a walk of this length. It is
  // set before the reader is moved into the shared pointer.
  reader->budget_bytes = UINT64_MAX;
  // The closure shares ownership, so the reader lives as long as the filesystem object that
  // walk_folder moves the closure into.
  auto pr = std::make_shared<morva::browse::PartitionReader>(std::move(*reader));
  return walk_folder(
      [pr](std::uint64_t offset, std::span<std::uint8_t> out) {
        return morva::browse::partition_reader_read_at(*pr, offset, out);
      },
      entries, names);
}

// The partition of the raw disk file, read with pread.
bool walk_raw(const fs::path& disk, std::size_t entries, const std::vector<std::string>& names) {
  const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = walk_folder(
      [fd](std::uint64_t offset, std::span<std::uint8_t> out) -> morva::Status {
        // Shifts a partition offset to a disk offset: 1024, where the ext4 superblock lies,
        // becomes 1,049,600. The test below catches both a short read and the -1 of a failed one.
        const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset + kPartStart * 512));
        if (n != static_cast<ssize_t>(out.size())) return morva::fail(morva::ErrorKind::UnexpectedEof, "short read");
        return {};
      },
      entries, names);
  ::close(fd);
  return ok;
}

// Builds a disk with /thousand, copied in by mkfs, and /big, filled through a mount, then times
// walks, listings and the refusal. The order of `rows` matters: the ratio at the end uses rows 0
// and 3.
void folder_bench(const fs::path& work, std::size_t entries, unsigned repeat) {
  std::printf("\n== large folders: %zu entries in one indexed ext4 folder\n", entries);
  const fs::path tree = work / "f-tree";
  fs::create_directories(tree / "thousand");
  if (::geteuid() != 0) {
    std::printf("  (needs root: the large folder is made through a loop mount)\n");
    return;
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < entries; ++i) names.push_back("entry-" + std::to_string(i) + "-of-the-large-folder");
  // Creates one empty file per name. `O_EXCL` turns a duplicate name into a failure, which keeps
  // the number of files equal to `entries`, as walk_folder's count check requires.
  const auto fill = [&](const fs::path& mnt) {
    fs::create_directories(mnt / "big");
    for (const auto& n : names) {
      const int fd = ::open((mnt / "big" / n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      ::close(fd);
    }
    return true;
  };
  for (int i = 0; i < 1000; ++i) std::ofstream(tree / "thousand" / std::string("f").append(std::to_string(i)));
  Disk d;
  // Each file in /big needs an inode, so the count is set explicitly: 100,000 entries ask for
  // 104,096, the extra 4096 covering /thousand and the filesystem's own inodes.
  if (!make_disk(work, tree, 512ull << 20, d, entries + 4096, fill)) {
    std::printf("  could not make the disk\n");
    return;
  }
  // Opened once in the parent, so opening is not timed. Each forked child works on its own copy of
  // the reader's memory, and nothing it caches there carries over to the next run.
  auto image = open_stored(d);
  if (!image) {
    std::printf("  open: %s\n", image.error().message().c_str());
    return;
  }
  std::vector<Row> rows;
  rows.push_back({"morva reader over the raw partition: entries, inodes, lookups",
                  [&] { return in_child([&] { return walk_raw(d.disk, entries, names); }); }});
  rows.push_back({"morva list 1000 entries (image_browser_list_directory)", [&] {
                    return in_child([&] {
                      auto r = morva::browse::image_browser_list_directory(*image, 0, "/thousand", false);
                      return r && r->size() == 1000;
                    });
                  }});
  // Here the error is the expected result, and only this exact message passes. With `--entries`
  // low enough for the listing to succeed, the row shows FAILED.
  rows.push_back({"morva refuse the large folder (entry limit)", [&] {
                    return in_child([&] {
                      auto r = morva::browse::image_browser_list_directory(*image, 0, "/big", false);
                      return !r && r.error().message() == "directory exceeds entry limit";
                    });
                  }});
  const fs::path mnt = work / "mnt";
  fs::create_directories(mnt);
  // `noload` skips the journal and `ro` forbids writes; the offset points the loop device at the
  // partition inside the raw disk file.
  const bool mounted = ::geteuid() == 0 &&
                       run({"mount", "-o", std::string("ro,noload,loop,offset=").append(std::to_string(kPartStart * 512)),
                            d.disk.string(), mnt.string()});
  if (mounted) {
    // Fills the kernel's caches so that the first measured round is not slower than the rest; the
    // raw walk below gets the same treatment.
    run({"ls", "-f", (mnt / "big").string()});  // warm
    rows.push_back({"ls -f on a read-only loop mount",
                    [&] { return in_child([&] { return run({"ls", "-f", (mnt / "big").string()}); }); }});
  } else {
    std::printf("  (no loop mount: run as root for the ls -f comparison)\n");
  }
  walk_raw(d.disk, entries, names);  // warm
  measure(rows, repeat);
  // Over the stored image each inode-table read may decode another 4 MiB frame
  // (the image reader keeps one frame): measured once.
  std::vector<Row> stored_rows;
  stored_rows.push_back({"morva reader over the stored image (one run)",
                         [&] { return in_child([&] { return walk_stored(*image, entries, names); }); }});
  measure(stored_rows, 1);
  if (mounted) {
    // Row 3 exists only when the mount succeeded. This is a time ratio, ours over theirs, so here
    // lower is better: 0.12 s against 0.08 s gives 1.50.
    const double ratio = median(rows[3].seconds) > 0 ? median(rows[0].seconds) / median(rows[3].seconds) : 0;
    std::printf("  time ratio (morva walk / ls -f): %.2f (target <= 2)\n", ratio);
    // Must come after the last `ls` run and before main deletes the work folder, which holds the
    // mount point.
    run({"umount", mnt.string()});
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  std::size_t entries = 100000;
  unsigned repeat = 3;
  fs::path dir = fs::temp_directory_path();
  bool keep = false;
  std::string sets = "x,f";  // x: extraction, f: large folders
  // `--keep` has no value, so it is looked for on its own. The loop after it steps through name
  // and value pairs from the first argument, so `--keep` belongs after the pairs, as in the usage
  // line. A value that is not a number makes the conversion throw.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--keep") keep = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::stoull(argv[i + 1]);
    else if (a == "--entries") entries = std::stoull(argv[i + 1]);
    else if (a == "--repeat") repeat = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--sets") sets = argv[i + 1];
  }
  // The process id keeps runs that share a folder apart. Each set gets its own subfolder below,
  // because make_disk uses the same file names for both.
  const fs::path work = dir / ("morva-ext4-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (sets.find('x') != std::string::npos) extraction_bench(work / "x", size_mib, repeat);
  if (sets.find('f') != std::string::npos) folder_bench(work / "f", entries, repeat);
  // Also reached when a set gave up early, since both simply return. Failures show only in the
  // printed text; the exit code stays 0.
  if (!keep) fs::remove_all(work);
  return 0;
}
