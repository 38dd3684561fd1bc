// Stream throughput of the real helper over a pipe: a whole loop device
// presented as a SATA disk (private mount namespace, sysfs fixture, fake
// lsblk), streamed raw and as zstd level 3 with per-chunk SHA-256, side by
// side with what a user would otherwise run on the same device:
//   dd if=disk bs=4M            and       dd if=disk bs=4M | zstd -3
// Every pair runs N times, interleaved, and a closing table gives each
// stream's median beside its tool's with the ratio of the rates.
// Needs root. Usage: helper_stream_bench [helper-binary] [size-MiB] [rounds]
// With BENCH_DATA=mixed the device holds the mixed content the capture and
// remote source benchmarks stream (files of /usr with runs of zeros) instead
// of half random and half text-like blocks.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_data.hpp"

// Times the helper against plain tools reading the same loop device. main writes an image file,
// attaches it with losetup, builds a small sysfs tree and an lsblk script that describe it, then
// bind-mounts that tree over /sys. The mounts and the PATH change must come before the first
// helper is spawned, because children inherit both. Each stream call starts a fresh helper and
// talks to it in framed requests and replies, while dd drains a tool's output. Both add their
// elapsed seconds to one map, keyed by route, program and format, which the closing table reads
// back.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a program found through PATH and returns its pid, or -1 when it cannot start. A negative
// in or out leaves that stream as inherited. dup2 clears close-on-exec on the copies at 0 and 1,
// so the child keeps those while pipe ends opened with O_CLOEXEC vanish at exec.
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  if (in >= 0) posix_spawn_file_actions_adddup2(&a, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&a, out, 1);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &a, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&a);
  return pid;
}

// Collects a command's stdout up to end of file and strips trailing newlines and spaces, so
// "/dev/loop7\n" comes back as "/dev/loop7". The exit status is not passed on; callers can judge
// only by the text.
std::string run(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC)) return {};
  pid_t pid = spawn(argv, -1, p[1]);
  // With the parent's write end open, the read loop below would never see end of file.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st;
  waitpid(pid, &st, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A pipe may hand over fewer bytes than asked for, so this loops until n are in. End of file or an
// error gives false, possibly with buf partly filled; n of 0 succeeds without reading, which lets
// empty payloads through.
bool read_exact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Most significant byte first: 300 becomes the bytes 00 00 01 2C.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// One helper process and the parent's ends of its two pipes. There is no destructor, so whoever
// fills it in must close both descriptors and reap the pid.
struct Helper {
  pid_t pid = -1;
  int in = -1, out = -1;
  void send(uint8_t kind, uint32_t id, const std::string& payload) {
    // The header is 12 bytes: 00 01, the kind, a zero, then id and payload length in big-endian.
    // The explicit length 2 is needed because the literal starts with a NUL, which would otherwise
    // give an empty string.
    std::string f = std::string("\x00\x01", 2) + char(kind) + '\0' + be32(id) +
                    be32(static_cast<uint32_t>(payload.size())) + payload;
    (void)!write(in, f.data(), f.size());
  }
  // Reads one header and its payload. If the header cannot be read, kind keeps its earlier value,
  // which the stream loop relies on to tell a finished stream from a pipe that closed early.
  bool frame(uint8_t& kind, std::string& payload) {
    unsigned char h[12];
    if (!read_exact(out, h, 12)) return false;
    kind = h[2];
    uint32_t len = (uint32_t(h[8]) << 24) | (uint32_t(h[9]) << 16) | (uint32_t(h[10]) << 8) | h[11];
    payload.resize(len);
    return read_exact(out, payload.data(), len);
  }
};

// Bytes per second of everything a command prints.
double drain(int fd, uint64_t& bytes) {
  // The value returned is elapsed seconds; the byte total is added to bytes, and the caller works
  // out the rate.
  std::vector<char> buf(1 << 20);
  auto start = Clock::now();
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<uint64_t>(n);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "helper_stream_bench needs root (loop devices and mounts)\n");
    return 2;
  }
  // Made absolute because the ssh route runs the helper from another working directory, where a
  // relative path would not resolve.
  std::string helper = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "morva-ssh-helper").string();
  uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  // At least one round runs: "0" and text that is not a number both give 1.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::map<std::string, std::vector<double>> seconds;
  // Writing to a helper that has already exited then returns an error instead of killing the
  // benchmark, and the failure shows up at the next frame read.
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/morva-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path image = root / "disk.img";
  const char* data = std::getenv("BENCH_DATA");
  if (data && std::string(data) == "mixed") {
    if (!morva::bench::mixed_data_write(image, mib << 20, 1 << 20, 256 << 10, true)) {
      std::fprintf(stderr, "could not write the mixed data\n");
      return 1;
    }
  } else {
    // Half incompressible, half text-like: a disk is rarely either.
    std::ofstream f(image, std::ios::binary);
    // The fixed seed gives the same data on every run.
    std::mt19937_64 rng(7);
    // 131072 words of 8 bytes make exactly the 1 MiB written per pass.
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t i = 0; i < mib; ++i) {
      if (i % 2 == 0) {
        for (auto& w : block) w = rng();
      } else {
        // Adding at most 96 to the low byte 0x6f reaches 0xcf, so no carry touches the other
        // bytes. The pattern repeats every 97 words, or 776 bytes.
        for (size_t k = 0; k < block.size(); ++k) block[k] = 0x2020202065726f6dULL + (k % 97);
      }
      f.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  // The image stream has been closed by now, so the loop device gets the full size. losetup prints
  // the device it picked, and empty output is taken as failure.
  std::string dev = run({"losetup", "-f", "--show", image.string()});
  if (dev.empty()) {
    std::fprintf(stderr, "losetup failed\n");
    return 1;
  }
  std::string name = dev.substr(dev.rfind('/') + 1);
  struct stat st {};
  stat(dev.c_str(), &st);
  // Sysfs names its dev/block entries by major:minor, so the fixture's link must carry the numbers
  // of the real loop device.
  std::string majmin = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));

  fs::path sys = root / "sys";
  fs::path block = sys / "devices/bench/block" / name;
  fs::create_directories(block / "device");
  fs::create_directories(block / "holders");
  std::ofstream(block / "dev") << majmin << "\n";
  std::ofstream(block / "serial") << "BENCH-1\n";
  std::ofstream(block / "device/model") << "Bench Disk\n";
  fs::create_directories(sys / "dev/block");
  fs::create_directories(sys / "class/block");
  fs::create_directory_symlink(block, sys / "dev/block" / majmin);
  fs::create_directory_symlink(block, sys / "class/block" / name);
  fs::create_directories(root / "bin");
  // The size must equal the image's byte count, and the serial and model repeat what the sysfs
  // files above say. A mountpoints list holding one null is how lsblk shows an unmounted disk.
  nlohmann::json lsblk = {{"blockdevices",
                           {{{"name", dev}, {"type", "disk"}, {"size", mib << 20}, {"model", "Bench Disk"},
                             {"serial", "BENCH-1"}, {"tran", "sata"}, {"log-sec", 512},
                             {"mountpoints", {nullptr}}}}}};
  std::ofstream(root / "lsblk.json") << lsblk.dump();
  std::ofstream(root / "bin/lsblk") << "#!/bin/sh\nexec cat '" << (root / "lsblk.json").string() << "'\n";
  fs::permissions(root / "bin/lsblk", fs::perms::owner_all);
  // The order matters: a new mount namespace first, then private propagation for the whole tree,
  // and only then the bind mounts, which would otherwise spread to the host's /sys.
  if (unshare(CLONE_NEWNS) || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      mount((sys / "dev/block").c_str(), "/sys/dev/block", nullptr, MS_BIND, nullptr) ||
      mount((sys / "class/block").c_str(), "/sys/class/block", nullptr, MS_BIND, nullptr)) {
    std::perror("mount namespace");
    return 1;
  }
  setenv("PATH", ((root / "bin").string() + ":" + getenv("PATH")).c_str(), 1);

  // Lists the disks, opens one and times a stream of all of it. Returns the seconds, or 0 on
  // failure, and only a completed stream is added to the medians.
  auto stream = [&](const std::vector<std::string>& command, const char* via, int codec, int level) -> double {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) || pipe2(from, O_CLOEXEC)) return 0;
    Helper h;
    h.pid = spawn(command, to[0], from[1]);
    // The helper has its own copies. Keeping from[1] open here would hide the end of file when the
    // helper exits.
    close(to[0]);
    close(from[1]);
    h.in = to[1];
    h.out = from[0];
    uint8_t kind;
    std::string payload;
    h.send(3, 1, "");
    if (!h.frame(kind, payload) || kind != 0x83) return 0;
    auto disk = nlohmann::json::parse(payload).at(0);
    h.send(4, 2, nlohmann::json{{"disk", disk}}.dump());
    if (!h.frame(kind, payload) || kind != 0x84) return 0;
    uint32_t handle = nlohmann::json::parse(payload)["handle_id"];
    // ordered_json keeps the keys in the order written here, where plain json would sort them.
    nlohmann::ordered_json read = {{"handle_id", handle}, {"source_id", disk["source_id"]},
                                   {"prefix_fingerprint", disk["prefix_fingerprint"]}, {"offset", 0},
                                   {"length", 4 << 20}, {"codec", codec}, {"level", level}, {"checksum", true}};
    nlohmann::ordered_json req = {{"read", read}, {"total_length", mib << 20}};
    // Process start, listing and opening are already done, so they stay out of the figure.
    auto start = Clock::now();
    h.send(9, 3, req.dump());
    uint64_t wire = 0;
    while (h.frame(kind, payload)) {
      // Headers count as wire traffic too: a 100-byte payload adds 112.
      wire += payload.size() + 12;
      if (kind == 0x8b || kind == 0xff) break;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    close(h.in);
    close(h.out);
    int s;
    waitpid(h.pid, &s, 0);
    // Covers both an 0xff frame and a pipe that ended before 0x8b arrived, since kind holds the
    // last header read.
    if (kind != 0x8b) {
      std::fprintf(stderr, "stream failed: %s\n", payload.c_str());
      return 0;
    }
    std::printf("  %-5s helper stream %-8s      %8.1f MB/s of disk  (%6.1f MB on the wire)\n", via,
                codec == 0 ? "raw" : "zstd -3", double(mib << 20) / secs / 1e6, double(wire) / 1e6);
    seconds[std::string(via) + " helper " + (codec == 0 ? "raw" : "zstd")].push_back(secs);
    return secs;
  };
  // Runs dd, alone or into zstd, and times its output. With ssh set, the whole pipeline is one
  // remote command string and ddp is the local ssh client.
  auto dd = [&](bool zstd, const std::vector<std::string>* ssh) {
    int p[2];
    if (pipe2(p, O_CLOEXEC)) return;
    pid_t ddp, zp = -1;
    int last;
    if (ssh) {
      std::vector<std::string> cmd = *ssh;
      cmd.push_back(zstd ? "dd if=" + dev + " bs=4M status=none | zstd -3 -c -q" : "dd if=" + dev + " bs=4M status=none");
      ddp = spawn(cmd, -1, p[1]);
      close(p[1]);
      last = p[0];
    } else if (!zstd) {
      ddp = spawn({"dd", "if=" + dev, "bs=4M", "status=none"}, -1, p[1]);
      close(p[1]);
      last = p[0];
    } else {
      int q[2];
      if (pipe2(q, O_CLOEXEC)) return;
      ddp = spawn({"dd", "if=" + dev, "bs=4M", "status=none"}, -1, p[1]);
      // zstd sees the end of its input only once every write end is closed, including this one.
      close(p[1]);
      zp = spawn({"zstd", "-3", "-c", "-q"}, p[0], q[1]);
      close(p[0]);
      close(q[1]);
      last = q[0];
    }
    uint64_t bytes = 0;
    // Draining comes before waitpid; a child blocked on a full pipe would never exit.
    double secs = drain(last, bytes);
    close(last);
    int s;
    waitpid(ddp, &s, 0);
    if (zp > 0) waitpid(zp, &s, 0);
    std::printf("  %-5s %-26s %8.1f MB/s of disk  (%6.1f MB out)\n", ssh ? "ssh" : "pipe",
                zstd ? "dd bs=4M | zstd -3" : "dd bs=4M", double(mib << 20) / secs / 1e6, double(bytes) / 1e6);
    seconds[std::string(ssh ? "ssh" : "pipe") + " tool " + (zstd ? "zstd" : "raw")].push_back(secs);
  };

  // An OpenSSH server on loopback with keys of its own, when installed.
  pid_t sshd = -1;
  std::vector<std::string> ssh;
  if (fs::exists("/usr/sbin/sshd")) {
    fs::create_directories("/run/sshd");
    fs::path k = root / "ssh";
    fs::create_directories(k);
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (k / "host").string()});
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (k / "client").string()});
    fs::copy_file(k / "client.pub", k / "authorized_keys");
    // Gives a port from 20000 to 39999; pid 45123 yields 25123.
    int port = 20000 + static_cast<int>(getpid() % 20000);
    std::ofstream(k / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (k / "host").string()
                                     << "\nAuthorizedKeysFile " << (k / "authorized_keys").string()
                                     << "\nPermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
                                        "PasswordAuthentication no\nLogLevel QUIET\nPidFile " << (k / "pid").string() << "\n";
    // -D keeps the server in the foreground, so this pid is the one to stop at the end. Started
    // after the mounts, it passes the same namespace on to its sessions.
    sshd = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (k / "sshd_config").string()}, -1, -1);
    usleep(500000);
    // The host key is new on each run, hence no known-hosts record. BatchMode turns any prompt
    // into a failure instead of a hang.
    ssh = {"ssh", "-i", (k / "client").string(), "-p", std::to_string(port), "-o", "StrictHostKeyChecking=no",
           "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "root@127.0.0.1"};
  }
  std::printf("helper stream, %llu MiB loop device of %s, 4 MiB blocks, checksums on (%s)\n",
              static_cast<unsigned long long>(mib), data && std::string(data) == "mixed" ? "mixed data" : "half random",
              ssh.empty() ? "no sshd" : "pipe and ssh to loopback");
  auto remote = ssh;
  // A remote session does not get this process's PATH, so the folder with the lsblk script is put
  // in front again. exec lets the helper replace the shell on the connection.
  remote.push_back("PATH=" + (root / "bin").string() + ":$PATH exec " + helper);
  for (int round = 0; round < rounds; ++round) {
    stream({helper}, "pipe", 0, 0);
    dd(false, nullptr);
    stream({helper}, "pipe", 2, 3);
    dd(true, nullptr);
    if (!ssh.empty()) {
      stream(remote, "ssh", 0, 0);
      dd(false, &ssh);
      stream(remote, "ssh", 2, 3);
      dd(true, &ssh);
    }
  }
  // Sorts a copy. Times of 2.0, 2.4 and 2.1 give 2.1, and 2.0 with 2.4 gives 2.2; a key without
  // timings gives -1, which drops its row from the table.
  auto median = [&](const std::string& key) {
    auto v = seconds[key];
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("\nmedian of %d interleaved rounds; ratio = tool time / helper time\n", rounds);
  for (const char* via : {"pipe", "ssh"}) {
    for (const char* what : {"raw", "zstd"}) {
      const double ours = median(std::string(via) + " helper " + what);
      const double tool = median(std::string(via) + " tool " + what);
      if (ours <= 0 || tool <= 0) continue;
      // A ratio above 1 means the helper was faster: 3 s for the tool and 2 s for the helper print
      // 1.50.
      std::printf("  %-5s helper %-5s %8.1f MB/s | %-20s %8.1f MB/s | %5.2f\n", via, what,
                  double(mib << 20) / ours / 1e6, std::string(what) == "raw" ? "dd bs=4M" : "dd bs=4M | zstd -3",
                  double(mib << 20) / tool / 1e6, tool / ours);
    }
  }
  if (sshd > 0) {
    kill(sshd, SIGTERM);
    int s;
    waitpid(sshd, &s, 0);
  }
  // The bind mounts go first because their sources lie under root, then the loop device, and last
  // the folder holding its backing file.
  umount2("/sys/dev/block", MNT_DETACH);
  umount2("/sys/class/block", MNT_DETACH);
  run({"losetup", "-d", dev});
  fs::remove_all(root);
  return 0;
}
