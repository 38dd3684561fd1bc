// Restore-to-disk and clone speed on loop devices, pass by pass, side by side
// with what a user would otherwise run for that pass on the same bytes:
//   restore validation      `zstd -dc image | openssl dgst -sha256`
//                           (and `zstd -dc -T0 image` for the decoding alone)
//   write-pass decode alone `zstd -dc -T0 image`, for the frame decoders and
//                           for the one-thread decoder
//   stored-image hash       `openssl dgst -sha256 image`
//   restore write           `zstd -dc image | dd of=device bs=4M conv=fsync`
//   clone copy              `dd if=source of=destination bs=4M conv=fsync`
//                           and `openssl dgst -sha256 source`
//   each read-back          `openssl dgst -sha256 device`
//   whole verified job      the sum of its passes' tools
// Each pass's time comes from the job's own progress samples (from a phase's
// first sample to the next phase's). Both the overlapped passes and the
// one-thread reference are measured. With --repeat N every measurement runs N
// times, interleaved, and the table gives the median. Run as root.
//
// The loop devices are presented as SATA disks the way the tests do it: in a
// private mount namespace a tmpfs covers /sys/class/block and holds a fixture
// device tree for each loop device. Loop devices over files measure the page
// cache, not a disk; the figures compare the programs, not the hardware.
//
// With --disk realistic the source is a GPT disk with FAT32, NTFS and ext4
// partitions filled from /usr, as the capture benchmark builds (cached under
// --cache FOLDER, by default --dir); otherwise /usr files with zero runs.
//
//   restore_clone_bench [--size-mib N] [--dir FOLDER] [--repeat N] [--disk mixed|realistic] [--cache FOLDER]
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "capture_bench_disk.hpp"
#include "core/codec_zstd.hpp"
#include "disk/partition_source.hpp"
#include "disk/windows_storage.hpp"
#include "imaging/disk_clone.hpp"
#include "imaging/image_create.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "imaging/restore_to_disk.hpp"
#include "imaging/restore_to_disk_frame_decode.hpp"
#include "platform/file_input.hpp"
#include "platform/offline_store.hpp"
#include "platform/platform_roots.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace morva;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Runs argv with stdout to `out_fd` (or /dev/null) and stdin from `in_fd`.
pid_t spawn(const std::vector<std::string>& argv, int in_fd = -1, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool wait_ok(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string run_out(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = spawn(argv, -1, p[1]);
  ::close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  if (!wait_ok(pid)) return {};
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

double seconds_of(const std::function<bool()>& body) {
  const auto start = std::chrono::steady_clock::now();
  if (!body()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Files under /usr one after another, with 16 MiB of zeros after every 64 MiB.
bool make_data(const fs::path& path, std::uint64_t size) {
  return morva::bench::mixed_data_write(path, size, 64 * kMiB, 16 * kMiB, false);
}

std::string vpd80(const std::string& serial) {
  std::string page;
  page += '\0';
  page += static_cast<char>(0x80);
  page += static_cast<char>((serial.size() >> 8) & 0xFF);
  page += static_cast<char>(serial.size() & 0xFF);
  return page + serial;
}

// Inside a private mount namespace: each loop device as a SATA disk.
bool present_sata(const std::vector<std::pair<std::string, std::string>>& loops_and_serials) {
  const fs::path cls = "/sys/class/block";
  std::map<std::string, std::string> real;
  for (const auto& e : fs::directory_iterator(cls)) {
    char buf[PATH_MAX];
    if (::realpath(e.path().c_str(), buf)) real[e.path().filename()] = buf;
  }
  if (::mount("tmpfs", cls.c_str(), "tmpfs", 0, "mode=755") != 0) return false;
  for (const auto& [name, target] : real) {
    bool covered = false;
    for (const auto& [loop, serial] : loops_and_serials) covered = covered || name == loop;
    if (!covered) fs::create_symlink(target, cls / name);
  }
  const fs::path root = cls / ".morva-bench";
  const fs::path drivers = root / "drivers";
  for (const char* d : {"sd", "ahci"}) fs::create_directories(drivers / d);
  const fs::path pci = root / "devices" / "pci0000:00" / "0000:00:17.0";
  fs::create_directories(pci);
  fs::create_symlink(drivers / "ahci", pci / "driver");
  int index = 0;
  for (const auto& [loop, serial] : loops_and_serials) {
    const std::string n = std::to_string(++index);
    const fs::path dev = pci / ("ata" + n) / ("host" + n) / ("target" + n + ":0:0") / (n + ":0:0:0");
    fs::create_directories(dev);
    write_text(dev / "vpd_pg80", vpd80(serial));
    write_text(dev / "model", "Bench Loop Disk\n");
    fs::create_symlink(drivers / "sd", dev / "driver");
    const fs::path block = dev / "block" / loop;
    const fs::path real_dir = real[loop];
    fs::create_directories(block / "queue");
    for (const char* f : {"dev", "size", "diskseq", "ro", "removable"}) write_text(block / f, read_text(real_dir / f));
    write_text(block / "queue" / "logical_block_size", read_text(real_dir / "queue" / "logical_block_size"));
    fs::create_symlink(fs::relative(dev, block), block / "device");
    fs::create_symlink(block, cls / loop);
  }
  return true;
}

// The time of each pass of one job, from its progress samples: a pass runs
// from its phase's first sample to the first sample of the next phase (a flush
// belongs to the pass before it), the last one to the job's end.
struct PassClock {
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<imaging::JobPhase, Clock::time_point>> starts;
  imaging::DiskJobReport sink() {
    return [this](const imaging::JobSample& s) {
      if (s.phase == imaging::JobPhase::Flush) return;
      if (starts.empty() || starts.back().first != s.phase) starts.emplace_back(s.phase, Clock::now());
    };
  }
  double seconds(imaging::JobPhase phase, Clock::time_point end) const {
    double total = 0;
    for (std::size_t i = 0; i < starts.size(); ++i)
      if (starts[i].first == phase)
        total += std::chrono::duration<double>((i + 1 < starts.size() ? starts[i + 1].second : end) -
                                               starts[i].second).count();
    return total;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  if (std::find_if(v.begin(), v.end(), [](double x) { return x < 0; }) != v.end()) return -1;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double rate(double seconds, std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB / seconds; }

// One row: a pass beside its standard tool, with the ratio of the rates.
void print_row(const std::string& what, double seconds, const std::string& tool, double tool_seconds,
               std::uint64_t bytes) {
  if (seconds <= 0 || tool_seconds <= 0) {
    std::printf("%-48s %9s | %-52s %9s | %5s\n", what.c_str(), "failed", tool.c_str(), "", "");
    return;
  }
  std::printf("%-48s %7.0f MiB/s | %-52s %7.0f MiB/s | %5.2f\n", what.c_str(), rate(seconds, bytes), tool.c_str(),
              rate(tool_seconds, bytes), tool_seconds / seconds);
}

// Decodes the whole image and throws the bytes away: through the frame
// decoders of the restore's write pass, or through the one-thread decoder.
// True when the image's whole decoded size (as its index gives it) came out.
bool decode_alone(const fs::path& image, bool frames) {
  auto file = platform::input_file_open_regular(image);
  if (!file) return false;
  const std::uint64_t stored = fs::file_size(image);
  auto index = imaging::seek_index_load(image.string());
  if (!index) return false;
  const std::uint64_t decoded = index->original_size;
  std::unique_ptr<ByteReader> reader;
  imaging::StoredFileReader plain(file->fd());
  std::optional<ZstdStreamDecoder> one;
  if (frames) {
    if (!imaging::seek_index_tiles_image(*index, imaging::ImageFormat::Zstandard, stored)) return false;
    auto opened = imaging::FrameDecodeAhead::open(file->fd(), imaging::ImageFormat::Zstandard, *index, stored,
                                                  imaging::frame_decoders_for_machine());
    if (!opened) return false;
    reader = std::move(*opened);
  } else {
    auto d = ZstdStreamDecoder::over_reader(plain, kZstdWindowLogWholeImage);
    if (!d) return false;
    one.emplace(std::move(*d));
  }
  ByteReader& source = frames ? *reader : static_cast<ByteReader&>(*one);
  std::vector<std::uint8_t> block(4 * kMiB);
  std::uint64_t total = 0;
  for (;;) {
    auto got = source.read(block);
    if (!got) return false;
    if (*got == 0) break;
    total += *got;
  }
  return total == decoded;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 512;
  int repeat = 1;
  fs::path dir = fs::temp_directory_path();
  fs::path cache;
  bool realistic = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--disk") realistic = std::string(argv[i + 1]) == "realistic";
    else if (flag == "--cache") cache = argv[i + 1];
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "restore_clone_bench needs root (loop devices, mount namespace)\n");
    return 2;
  }
  const std::uint64_t size = size_mib * kMiB;
  const fs::path work = dir / ("morva-restore-clone-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path source_file = work / "source.img", dest_file = work / "destination.img";
  const fs::path image = work / "image.dd.zst";
  int rc = 1;
  std::string src_loop, dst_loop;
  do {
    if (realistic) {
      const fs::path built = bench_disk::disk_image(cache.empty() ? dir : cache, size_mib);
      std::error_code ec;
      if (built.empty() || !fs::copy_file(built, source_file, ec)) {
        std::fprintf(stderr, "could not build the GPT disk\n");
        break;
      }
    } else if (!make_data(source_file, size)) {
      std::fprintf(stderr, "could not build the data file\n");
      break;
    }
    {
      // Allocated up front, so no measurement pays for filling holes.
      const int fd = ::open(dest_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const bool ok = fd >= 0 && ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        std::fprintf(stderr, "could not allocate the destination file\n");
        break;
      }
    }
    {
      auto source = disk::FilePartitionSource::open(source_file);
      imaging::ImageJobContext ctx;
      if (!source || !imaging::partition_boundary_image_of_source(*source, 512, image, imaging::ImageFormat::Zstandard,
                                                                  4 * kMiB, ctx)) {
        std::fprintf(stderr, "could not capture the image\n");
        break;
      }
    }
    src_loop = run_out({"losetup", "-f", "--show", source_file.string()});
    dst_loop = run_out({"losetup", "-f", "--show", dest_file.string()});
    if (src_loop.empty() || dst_loop.empty()) {
      std::fprintf(stderr, "could not attach loop devices\n");
      break;
    }
    std::printf("%llu MiB %s; image %.1f MiB (zstd, 4 MiB frames); loop devices %s -> %s\n",
                static_cast<unsigned long long>(size_mib),
                realistic ? "GPT disk with FAT32, NTFS and ext4 partitions filled from /usr" : "of /usr files with zero runs", static_cast<double>(fs::file_size(image)) / kMiB,
                src_loop.c_str(), dst_loop.c_str());
    std::printf("Loop devices over files in the page cache: these figures measure memory, not a disk.\n\n");
    std::fflush(stdout);

    const std::string src_serial = "BENCH-SRC-" + std::to_string(::getpid());
    const std::string dst_serial = "BENCH-DST-" + std::to_string(::getpid());
    const fs::path results = work / "results.txt";
    std::map<std::string, std::vector<double>> jobs, tools;
    bool failed = false;
    long peak_kib = 0, job_peak_kib = 0;
    for (int round = 0; round < repeat && !failed; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      // What the parent left in its heap goes back, and the peak starts from here.
      ::malloc_trim(0);
      write_text("/proc/self/clear_refs", "5");
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
      auto name = [](const std::string& dev) { return dev.substr(dev.rfind('/') + 1); };
      if (!present_sata({{name(src_loop), src_serial}, {name(dst_loop), dst_serial}})) _exit(4);
      auto roots = platform::platform_roots();
      roots.state = (work / "state").string();
      platform::set_platform_roots(roots);
      if (!platform::offline_store_set(dst_serial, true)) _exit(5);
      auto disks = disk::windows_disk_inventory();
      if (!disks) _exit(6);
      std::optional<disk::LocalDisk> s, d;
      for (const auto& disk : *disks) {
        if (disk.serial == src_serial) s = disk;
        if (disk.serial == dst_serial) d = disk;
      }
      if (!s || !d) _exit(7);
      // One round of the job measurements; each line "name seconds" into the results file.
      std::FILE* out = std::fopen(results.c_str(), "a");
      if (!out) _exit(8);
      auto note = [&](const std::string& name, double seconds) { std::fprintf(out, "%s %.6f\n", name.c_str(), seconds); };
      for (bool overlap : {true, false}) {
        const std::string tag = overlap ? "" : "ref ";
        auto restore = [&](const std::string& name, imaging::HashPolicy policy, imaging::RestoreToDiskOptions options) {
          options.overlap_passes = overlap;
          PassClock clock;
          const auto start = PassClock::Clock::now();
          auto r = imaging::restore_to_disk(image, *d, 4 * kMiB, policy, options, {}, clock.sink());
          const auto end = PassClock::Clock::now();
          if (!r) {
            std::fprintf(stderr, "restore failed: %s\n", r.error().message().c_str());
            note(tag + name, -1);
            return;
          }
          note(tag + name, std::chrono::duration<double>(end - start).count());
          note(tag + name + " validation", clock.seconds(imaging::JobPhase::ImageValidation, end));
          note(tag + name + " stored hash", clock.seconds(imaging::JobPhase::HashVerify, end));
          note(tag + name + " write", clock.seconds(imaging::JobPhase::DiskWrite, end));
          note(tag + name + " read-back", clock.seconds(imaging::JobPhase::ReadBackVerify, end));
        };
        auto clone = [&](const std::string& name, bool verify) {
          PassClock clock;
          imaging::DiskCloneOptions options{false, verify};
          options.overlap_passes = overlap;
          const auto start = PassClock::Clock::now();
          auto r = imaging::disk_clone(*s, *d, 4 * kMiB, options, {}, clock.sink());
          const auto end = PassClock::Clock::now();
          if (!r) {
            std::fprintf(stderr, "clone failed: %s\n", r.error().message().c_str());
            note(tag + name, -1);
            return;
          }
          note(tag + name, std::chrono::duration<double>(end - start).count());
          note(tag + name + " write", clock.seconds(imaging::JobPhase::DiskWrite, end));
          note(tag + name + " read-back", clock.seconds(imaging::JobPhase::ReadBackVerify, end));
        };
        restore("restore skip", imaging::HashPolicy::Skip, {false, false, false});
        restore("restore verified", imaging::HashPolicy::Verify, {false, true, true});
        clone("clone", false);
        clone("clone verified", true);
      }
      {
        // The peak resident memory of this process while the jobs ran.
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
          if (line.rfind("VmHWM:", 0) == 0) std::fprintf(out, "jobs peak-kib %ld\n", std::strtol(line.c_str() + 6, nullptr, 10));
      }
      std::fclose(out);
      _exit(0);
    }
    if (!wait_ok(child)) {
      std::fprintf(stderr, "the measurements in the private namespace failed\n");
      failed = true;
      break;
    }

    auto pipe_pair = [&](std::vector<std::string> first, std::vector<std::string> second) {
      return seconds_of([&] {
        int p[2];
        if (::pipe(p) != 0) return false;
        pid_t a = spawn(first, -1, p[1]);
        ::close(p[1]);
        pid_t b = spawn(second, p[0]);
        ::close(p[0]);
        const bool first_ok = wait_ok(a);
        const bool second_ok = wait_ok(b);
        return first_ok && second_ok;
      });
    };
    auto alone = [&](std::vector<std::string> argv) { return seconds_of([&] { return wait_ok(spawn(argv)); }); };
    tools["zstd | sha"].push_back(pipe_pair({"zstd", "-dc", "-q", image.string()}, {"openssl", "dgst", "-sha256"}));
    tools["zstd -T0"].push_back(alone({"zstd", "-dc", "-q", "-T0", image.string()}));
    tools["sha image"].push_back(alone({"openssl", "dgst", "-sha256", image.string()}));
    tools["zstd | dd"].push_back(pipe_pair({"zstd", "-dc", "-q", image.string()},
                                           {"dd", "of=" + dst_loop, "bs=4M", "conv=fsync", "status=none"}));
    tools["sha dst"].push_back(alone({"openssl", "dgst", "-sha256", dst_loop}));
    tools["dd"].push_back(alone({"dd", "if=" + src_loop, "of=" + dst_loop, "bs=4M", "conv=fsync", "status=none"}));
    tools["sha src"].push_back(alone({"openssl", "dgst", "-sha256", src_loop}));
    // The decoding alone in a process of its own, so that its memory is its own.
    auto decode_child = [&](bool frames) {
      return seconds_of([&] {
        const pid_t pid = ::fork();
        if (pid == 0) _exit(decode_alone(image, frames) ? 0 : 1);
        return wait_ok(pid);
      });
    };
    jobs["frames decode"].push_back(decode_child(true));
    jobs["ref frames decode"].push_back(decode_child(false));
    }  // rounds
    if (failed) break;
    {
      std::ifstream in(results);
      std::string line;
      while (std::getline(in, line)) {
        const auto cut = line.rfind(' ');
        if (cut != std::string::npos) jobs[line.substr(0, cut)].push_back(std::strtod(line.c_str() + cut + 1, nullptr));
      }
    }
    {
      // The job processes are children of this one; the tools ran after them.
      rusage usage{};
      ::getrusage(RUSAGE_CHILDREN, &usage);
      peak_kib = std::max<long>(peak_kib, usage.ru_maxrss);

    }
    for (double kib : jobs["jobs peak-kib"]) job_peak_kib = std::max(job_peak_kib, static_cast<long>(kib));
    auto job = [&](const std::string& name) { return median(jobs[name]); };
    auto tool = [&](const std::string& name) { return median(tools[name]); };
    std::printf("median of %d interleaved rounds; rates in MiB/s of the %llu MiB disk; ratio = tool time / our time\n",
                repeat, static_cast<unsigned long long>(size_mib));
    std::printf("peak resident memory of the jobs' process: %.0f MiB; of any job, decoding or tool process: %.0f MiB\n\n",
                static_cast<double>(job_peak_kib) / 1024, static_cast<double>(peak_kib) / 1024);
    for (const std::string tag : {"", "ref "}) {
      std::printf(tag.empty() ? "overlapped passes (the product's path)\n" : "\none-thread reference passes\n");
      print_row("restore validation (zstd decode + SHA-256)", job(tag + "restore verified validation"),
                "zstd -dc image | openssl dgst -sha256", tool("zstd | sha"), size);
      print_row("restore validation, decode alone for reference", job(tag + "restore verified validation"),
                "zstd -dc -T0 image", tool("zstd -T0"), size);
      print_row(tag.empty() ? "write-pass decode alone (frame decoders)" : "write-pass decode alone (one thread)",
                job(tag + "frames decode"), "zstd -dc -T0 image", tool("zstd -T0"), size);
      print_row("restore stored-image SHA-256", job(tag + "restore verified stored hash"), "openssl dgst -sha256 image",
                tool("sha image"), size);
      print_row("restore write pass (Skip, no checks)", job(tag + "restore skip write"),
                "zstd -dc image | dd of=dev bs=4M conv=fsync", tool("zstd | dd"), size);
      print_row("restore write pass (verified job)", job(tag + "restore verified write"),
                "zstd -dc image | dd of=dev bs=4M conv=fsync", tool("zstd | dd"), size);
      print_row("restore read-back", job(tag + "restore verified read-back"), "openssl dgst -sha256 dev",
                tool("sha dst"), size);
      print_row("restore whole verified job", job(tag + "restore verified"), "sum of the four tools above",
                tool("zstd | sha") + tool("sha image") + tool("zstd | dd") + tool("sha dst"), size);
      print_row("clone copy with hash", job(tag + "clone write"), "dd if=src of=dst bs=4M conv=fsync", tool("dd"),
                size);
      print_row("clone copy with hash", job(tag + "clone write"), "openssl dgst -sha256 src", tool("sha src"), size);
      print_row("clone read-back", job(tag + "clone verified read-back"), "openssl dgst -sha256 dev", tool("sha dst"),
                size);
      print_row("clone whole verified job", job(tag + "clone verified"), "dd + openssl dgst -sha256 dev",
                tool("dd") + tool("sha dst"), size);
    }
    rc = 0;
  } while (false);
  if (!src_loop.empty()) wait_ok(spawn({"losetup", "-d", src_loop}));
  if (!dst_loop.empty()) wait_ok(spawn({"losetup", "-d", dst_loop}));
  std::error_code ec;
  fs::remove_all(work, ec);
  return rc;
}
