/*
 * Runs the remote machine of a transfer test in a forked child and steers it over two pipes: one
 * carries a single status line to the parent, the other carries no data and signals by being
 * closed. The constructor blocks until the status line arrives, so the login is filled in once
 * ok() is true. The remaining functions build the disk images with sgdisk, mkfs and dd, and check
 * results with command-line tools whose exit codes and output become the verdict.
 */
#include "support/ssh_transfer_rig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>

#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/remote_source_rig.hpp"

namespace morva::test {
namespace fs = std::filesystem;

namespace {

// A pipe may take fewer bytes than offered, so the rest is sent again from `done`; an interrupted
// call is retried.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads byte by byte so nothing after the newline is consumed. End of file or an error returns
// what came so far, which is empty when the writer died before reporting.
std::string read_line(int fd) {
  std::string line;
  char ch = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ch == '\n') break;
    line += ch;
  }
  return line;
}

// The child's whole life: present, serve, report, wait for the release, clean up.
int remote_host_main(std::vector<FixtureDisk> disks, int status_fd, int release_fd) {
  // Declared outside the block because the exit code is taken from it after the fixture and the
  // server are destroyed.
  std::string report;
  {
    HelperDiskFixture fixture(std::move(disks));
    std::optional<FixtureSshd> sshd;
    if (!fixture.ok()) {
      report = "fail fixture: " + fixture.why();
    } else {
      const std::string path = fixture.env().at("PATH");
      fixture_path_reachable(path);
      sshd.emplace(path, std::map<std::string, std::string>{}, "xfer");
      if (!sshd->ok())
        report = "fail " + sshd->why();
      else
        report = "ok " + std::to_string(sshd->server().port()) + " " + sshd->user().name + " " + sshd->user().password +
                 " " + sshd->server().host_key_fingerprint(0);
    }
    (void)write_all(status_fd, report + "\n");
    ::close(status_fd);
    // Nothing is ever written here: read returns 0 once the last write end is closed. A failed
    // start waits here too.
    char ch = 0;
    for (;;) {
      const ssize_t n = ::read(release_fd, &ch, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  // The caller leaves through _exit, which does not flush stdio.
  std::fflush(nullptr);
  return report.starts_with("ok ") ? 0 : 1;
}

}  // namespace

RemoteHost::RemoteHost(std::vector<FixtureDisk> disks) {
  int status[2] = {-1, -1}, release[2] = {-1, -1};
  // O_CLOEXEC keeps the ends out of executed programs; a long-lived one holding a write end would
  // hide the end of file from the reader.
  if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    why_ = "pipe failed";
    return;
  }
  // Text still buffered at the fork would be printed twice, as the child flushes its own copy at
  // its end.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    why_ = "fork failed";
    return;
  }
  // The child must drop its copy of the release write end, or its own read would never see the end
  // of file.
  if (pid_ == 0) {
    ::close(status[0]);
    ::close(release[1]);
    ::_exit(remote_host_main(std::move(disks), status[1], release[0]));
  }
  ::close(status[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  const std::string line = read_line(status[0]);
  ::close(status[0]);
  // Cuts the five characters of "fail ", so "fail fixture: x" becomes "fixture: x".
  if (!line.starts_with("ok ")) {
    why_ = line.empty() ? "the remote host ended without a word" : line.substr(5);
    return;
  }
  // The order matches the child's report, and the split at blanks needs four values without
  // spaces.
  std::istringstream in(line.substr(3));
  in >> login_.sshd_port >> login_.user >> login_.password >> login_.host_key_fingerprint;
  ok_ = true;
}

// Closing comes first: the child ends only after the release, so waiting before it would hang.
RemoteHost::~RemoteHost() {
  if (release_fd_ >= 0) ::close(release_fd_);
  if (pid_ > 0)
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
}

std::string transfer_disks_make(const fs::path& dir, TransferDisks& out) {
  out.r_bytes = 32 * kTransferMiB;
  out.a_bytes = 40 * kTransferMiB;
  out.c_bytes = 16 * kTransferMiB;
  out.b_bytes = 48 * kTransferMiB;
  out.r = dir / "r.img";
  out.a = dir / "a.img";
  out.c = dir / "c.img";
  out.b = dir / "b.img";
  mixed_image_write(out.r, out.r_bytes, 31);
  mixed_image_write(out.c, out.c_bytes, 33);
  make_sparse_file(out.b, out.b_bytes);

  // A: a GPT with an ext4 partition holding a few files and a FAT one.
  make_sparse_file(out.a, out.a_bytes);
  // Must agree with the sgdisk arguments below: sector 2048 is 1 MiB, and 16 MiB are 32768
  // sectors, so the second partition starts at sector 34816, which is 17 MiB.
  out.a_partitions = {{2048 * 512ull, 16 * kTransferMiB}, {(2048 + 32768) * 512ull, 12 * kTransferMiB}};
  if (!sgdisk_run(out.a, {"-o", "-n", "1:2048:+16M", "-t", "1:8300", "-c", "1:root", "-n", "2:34816:+12M", "-t",
                          "2:0700", "-c", "2:data"}))
    return "sgdisk could not make A's table";
  const fs::path content = dir / "a-content";
  fs::create_directories(content / "etc");
  write_file(content / "etc" / "hostname", "remote-a\n");
  write_file(content / "random.bin", random_bytes(3 * kTransferMiB, 35));
  write_file(content / "text.txt", std::string(200000, 'a'));
  const fs::path ext4 = dir / "a-p1.img", fat = dir / "a-p2.img";
  make_sparse_file(ext4, out.a_partitions[0].length);
  make_sparse_file(fat, out.a_partitions[1].length);
  // `-d` fills the filesystem from the folder without mounting it.
  if (!mkfs("ext4", ext4, {"-q", "-F", "-d", content.string(), "-L", "remote-root"})) return "mkfs.ext4 failed for A";
  if (!mkfs("vfat", fat, {"-n", "DATA"})) return "mkfs.vfat failed for A";
  for (std::size_t i = 0; i < 2; ++i) {
    const fs::path& part = i == 0 ? ext4 : fat;
    // `seek` counts 1 MiB blocks, here 1 and 17, so offsets must be whole MiB. `notrunc` keeps the
    // rest of A, including the backup table at its end.
    if (!run_ok({"dd", "if=" + part.string(), "of=" + out.a.string(), "bs=1M", "conv=notrunc,sparse",
                 "seek=" + std::to_string(out.a_partitions[i].offset / kTransferMiB), "status=none"}))
      return "dd could not place A's partition";
    fs::remove(part);
  }
  fs::remove_all(content);
  return {};
}

bool ranges_equal(const fs::path& x, uint64_t x_offset, const fs::path& y, uint64_t y_offset, uint64_t length,
                  std::string* why) {
  const auto r = run_child({"cmp", "-i", std::to_string(x_offset) + ":" + std::to_string(y_offset), "-n",
                            std::to_string(length), x.string(), y.string()});
  if (r.exit_code == 0) return true;
  if (why) *why = r.out + r.err;
  return false;
}

// The first match wins and sections are ignored. The "=" keeps a key from matching a longer one
// that begins alike.
std::string meta_ini_value(const fs::path& meta, const std::string& key) {
  std::istringstream in(read_file(meta));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return {};
}

std::string zstd_decode(const fs::path& image, const fs::path& out) {
  const auto r = run_child({"zstd", "-d", "-q", "-f", "-o", out.string(), image.string()});
  return r.exit_code == 0 ? std::string() : "zstd -d failed: " + r.err;
}

// Needs exit code 0 and sgdisk's own wording, so a changed message would count as a failure.
bool sgdisk_clean(const fs::path& disk, std::string* why) {
  const auto r = run_child({"sgdisk", "-v", disk.string()});
  if (r.exit_code == 0 && r.out.find("No problems found") != std::string::npos) return true;
  if (why) *why = r.out + r.err;
  return false;
}

bool e2fsck_clean(const fs::path& disk, const PartitionRange& range, std::string* why) {
  LoopOptions options;
  options.offset = range.offset;
  options.size_limit = range.length;
  options.read_only = true;
  std::string reason;
  auto loop = LoopDevice::attach(disk, options, &reason);
  if (!loop) {
    if (why) *why = "offset loop: " + reason;
    return false;
  }
  // `-f` checks even a filesystem marked clean, and `-n` answers no to every repair.
  const auto r = run_child({"e2fsck", "-fn", loop->device()});
  if (r.exit_code == 0) return true;
  if (why) *why = r.out + r.err;
  return false;
}

}  // namespace morva::test
