// Restore-to-disk and clone speed on loop devices, side by side with what a
// user would otherwise run: `zstd -dc image | dd of=device bs=4M conv=fsync`
// and `dd if=source of=destination bs=4M conv=fsync`. Run as root.
//
// The loop devices are presented as SATA disks the way the tests do it: in a
// private mount namespace a tmpfs covers /sys/class/block and holds a fixture
// device tree for each loop device. Loop devices over files measure the page
// cache, not a disk; the figures compare the programs, not the hardware.
//
//   restore_clone_bench [--size-mib N] [--dir FOLDER]
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "disk/partition_source.hpp"
#include "disk/windows_storage.hpp"
#include "imaging/disk_clone.hpp"
#include "imaging/image_create.hpp"
#include "imaging/restore_to_disk.hpp"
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

void print_rate(const char* what, double seconds, std::uint64_t bytes) {
  if (seconds < 0)
    std::printf("%-58s failed\n", what);
  else
    std::printf("%-58s %8.2f s %9.1f MiB/s\n", what, seconds, static_cast<double>(bytes) / kMiB / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 512;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--dir") dir = argv[i + 1];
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
    if (!make_data(source_file, size)) {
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
      ImageJobContext ctx;
      if (!source || !partition_boundary_image_of_source(*source, 512, image, ImageFormat::Zstandard, 4 * kMiB, ctx)) {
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
    std::printf("%llu MiB of /usr files with zero runs; image %.1f MiB (zstd, 4 MiB frames); loop devices %s -> %s\n",
                static_cast<unsigned long long>(size_mib), static_cast<double>(fs::file_size(image)) / kMiB,
                src_loop.c_str(), dst_loop.c_str());
    std::printf("Loop devices over files in the page cache: these figures measure memory, not a disk.\n\n");
    std::fflush(stdout);

    const std::string src_serial = "BENCH-SRC-" + std::to_string(::getpid());
    const std::string dst_serial = "BENCH-DST-" + std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
      auto name = [](const std::string& dev) { return dev.substr(dev.rfind('/') + 1); };
      if (!present_sata({{name(src_loop), src_serial}, {name(dst_loop), dst_serial}})) _exit(4);
      auto roots = platform::platform_roots();
      roots.state = (work / "state").string();
      platform::set_platform_roots(roots);
      if (!platform::offline_store_set(dst_serial, true)) _exit(5);
      auto disks = windows_disk_inventory();
      if (!disks) _exit(6);
      std::optional<LocalDisk> s, d;
      for (const auto& disk : *disks) {
        if (disk.serial == src_serial) s = disk;
        if (disk.serial == dst_serial) d = disk;
      }
      if (!s || !d) _exit(7);
      auto restore = [&](HashPolicy policy, RestoreToDiskOptions options) {
        return seconds_of([&] {
          auto r = restore_to_disk(image, *d, 4 * kMiB, policy, options, {}, {});
          if (!r) std::fprintf(stderr, "restore failed: %s\n", r.error().message().c_str());
          return r.has_value();
        });
      };
      auto clone = [&](bool verify) {
        return seconds_of([&] {
          auto r = disk_clone(*s, *d, 4 * kMiB, {false, verify}, {}, {});
          if (!r) std::fprintf(stderr, "clone failed: %s\n", r.error().message().c_str());
          return r.has_value();
        });
      };
      print_rate("restore: write pass only (Skip, no validation, no read-back)",
                 restore(HashPolicy::Skip, {false, false, false}), size);
      print_rate("restore: validation + stored hash + write + read-back", restore(HashPolicy::Verify, {false, true, true}),
                 size);
      print_rate("clone: copy with hash", clone(false), size);
      print_rate("clone: copy with hash + read-back", clone(true), size);
      std::fflush(stdout);
      _exit(0);
    }
    if (!wait_ok(child)) {
      std::fprintf(stderr, "the measurements in the private namespace failed\n");
      break;
    }
    const double zstd_dd = seconds_of([&] {
      int p[2];
      if (::pipe(p) != 0) return false;
      pid_t z = spawn({"zstd", "-dc", "-q", image.string()}, -1, p[1]);
      ::close(p[1]);
      pid_t w = spawn({"dd", "of=" + dst_loop, "bs=4M", "conv=fsync", "status=none"}, p[0]);
      ::close(p[0]);
      const bool decoded = wait_ok(z);
      const bool written = wait_ok(w);
      return decoded && written;
    });
    print_rate("zstd -dc image | dd of=device bs=4M conv=fsync", zstd_dd, size);
    print_rate("dd if=source of=destination bs=4M conv=fsync", seconds_of([&] {
                 return wait_ok(spawn({"dd", "if=" + src_loop, "of=" + dst_loop, "bs=4M", "conv=fsync", "status=none"}));
               }),
               size);
    rc = 0;
  } while (false);
  if (!src_loop.empty()) wait_ok(spawn({"losetup", "-d", src_loop}));
  if (!dst_loop.empty()) wait_ok(spawn({"losetup", "-d", dst_loop}));
  std::error_code ec;
  fs::remove_all(work, ec);
  return rc;
}
