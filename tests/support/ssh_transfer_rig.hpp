// The remote machine and the local disks of the SSH page's window tests.
//
// Holds: `RemoteHost`, a forked child process in a mount namespace of its own
// that presents loop devices to the helper (the helper disk fixture), runs a
// real sshd on loopback whose sessions see that fixture, and owns one test
// login whose sudo asks for its password (a `FixtureSshd` of
// support/remote_source_rig.hpp); the parent keeps the real
// namespace, so a window started there (or in a namespace of its own that
// presents local disks) never sees the remote disks. The window's process puts
// its own TCP relay between itself and the server (a forked window cannot
// steer a relay of its parent). The child removes the login, its
// sudoers drop-in and the server when the parent lets it go (also when the
// parent dies: it waits on a pipe).
// `TransferDisks`: the backing files of the disks these tests use, made once
// per test program: R (no partition table, mixed data), A (GPT with ext4 and
// FAT filesystems), C (mixed data, for a USB 2.0 stick) and B (blank local
// disk larger than A), with the partition ranges of A.
// Not here: the window (tests/support/driven_window.hpp), the presentation of the
// local disks (support/presented_disks.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {

struct RemoteHostLogin {
  int sshd_port = 0;
  std::string user;
  std::string password;
  std::string host_key_fingerprint;  // "SHA256:..." of the key the server presents
};

class RemoteHost {
 public:
  // Presents `disks` (attached loop devices that outlive this object) in the
  // child's namespace and starts its server; ok() tells whether it came up.
  explicit RemoteHost(std::vector<FixtureDisk> disks);
  ~RemoteHost();
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const RemoteHostLogin& login() const { return login_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;  // closing it lets the child clean up and end
  RemoteHostLogin login_;
  bool ok_ = false;
  std::string why_;
};

struct PartitionRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

inline constexpr uint64_t kTransferMiB = 1ull << 20;

struct TransferDisks {
  std::filesystem::path r, a, c, b;
  std::vector<PartitionRange> a_partitions;  // ext4, then FAT
  uint64_t r_bytes = 0, a_bytes = 0, c_bytes = 0, b_bytes = 0;
};

// Makes the four backing files under `dir`; empty text on success, else what failed.
std::string transfer_disks_make(const std::filesystem::path& dir, TransferDisks& out);

// True when the two files (or devices) have equal bytes over the range; the
// first differing offset in `why` otherwise (cmp's verdict).
bool ranges_equal(const std::filesystem::path& x, uint64_t x_offset, const std::filesystem::path& y, uint64_t y_offset,
                  uint64_t length, std::string* why);

// The value of `key` in an image's ".meta.ini" (empty when absent).
std::string meta_ini_value(const std::filesystem::path& meta, const std::string& key);
// Decodes a Zstandard image into `out` with `zstd -d`; empty text on success.
std::string zstd_decode(const std::filesystem::path& image, const std::filesystem::path& out);
// `sgdisk -v` of a file or device found no problem; its output in `why` otherwise.
bool sgdisk_clean(const std::filesystem::path& disk, std::string* why);
// `e2fsck -fn` of the filesystem at a byte range of a file or device (through
// a read-only offset loop) exits 0; its output in `why` otherwise.
bool e2fsck_clean(const std::filesystem::path& disk, const PartitionRange& range, std::string* why);

}  // namespace morva::test
