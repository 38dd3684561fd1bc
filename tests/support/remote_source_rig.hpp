// Remote sources for tests, built around the real helper over loop devices
// that the helper disk fixture presents (`RigDisks`), reached in one of two
// ways:
// - `LocalRemoteSourceRig`: the helper started as a child on a socketpair (no
//   SSH connection), its capabilities, inventory and open exchanged as the
//   open exchange does them, and a channel that records every request frame
//   the source sends. A source built here has no connection to recover.
// - `SshRemoteRig`: a real SSH session to a real sshd on loopback
//   (`FixtureSshd`: its sessions see the fixture's lsblk) through the TCP
//   fault relay, as a test login without root (its helper reaches the disks
//   through the real sudo retry) or root by key for the fake helper, with a
//   FakeSshPage for the prompts and events and the disks its inventory lists.
//   Recovery pauses run on a manual clock, so reconnects after a relay cut are
//   immediate.
// Not here: the remote machine of the window tests, in a process of its own
// (support/ssh_transfer_rig.hpp, which serves with `FixtureSshd` too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper_client/remote_source.hpp"
#include "platform/clock.hpp"
#include "support/fake_ssh_page.hpp"
#include "support/helper_child_channel.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/sshd_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {

struct RecordedRequest {
  uint8_t kind = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
};

struct RequestLog {
  std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedRequest> snapshot() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

// A HelperChannel that passes everything through and parses the bytes written
// into request frames.
class RecordingChannel final : public ssh::HelperChannel {
 public:
  RecordingChannel(ssh::HelperChannelPtr inner, std::shared_ptr<RequestLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  Result<ssh::ChannelRead> read_some(std::span<uint8_t> out, std::chrono::milliseconds wait) override {
    return inner_->read_some(out, wait);
  }
  Result<std::optional<size_t>> write_some(std::span<const uint8_t> data, std::chrono::milliseconds wait) override;
  Status end_write() override { return inner_->end_write(); }
  void close() override { inner_->close(); }
  void wake() override { inner_->wake(); }

 private:
  ssh::HelperChannelPtr inner_;
  std::shared_ptr<RequestLog> log_;
  std::vector<uint8_t> pending_;
};

struct RigDisk {
  std::filesystem::path image;  // the backing file
  unsigned sector = 512;
  std::string serial = "SER-1";
};

// Loop devices over the disks' backing files, presented to the helper by the
// helper disk fixture (none presented for no disks).
class RigDisks {
 public:
  explicit RigDisks(const std::vector<RigDisk>& disks);
  RigDisks(const RigDisks&) = delete;
  RigDisks& operator=(const RigDisks&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& device(size_t i) const { return loops_.at(i).device(); }
  HelperDiskFixture& fixture() { return *fixture_; }
  // The PATH that finds the fixture's lsblk first (the process's own without disks).
  std::string path() const;

 private:
  std::vector<LoopDevice> loops_;
  std::optional<HelperDiskFixture> fixture_;
  bool ok_ = false;
  std::string why_;
};

// Lets the test logins reach the first folder of a fixture's PATH (its fake lsblk).
void fixture_path_reachable(const std::string& path);

// A real sshd on loopback whose sessions get `session_env` and find `path`,
// and, when `sudo_role` names one, a test
// login of that role whose sudo asks for its password and keeps `path` and
// `sudo_env_keep`. The login and its sudoers drop-in go before the server.
class FixtureSshd {
 public:
  FixtureSshd(const std::string& path, std::map<std::string, std::string> session_env,
              std::optional<std::string> sudo_role, std::vector<std::string> sudo_env_keep = {});
  FixtureSshd(const FixtureSshd&) = delete;
  FixtureSshd& operator=(const FixtureSshd&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  SshdServer& server() { return *sshd_; }
  const SshTestUser& user() const { return *user_; }

 private:
  std::optional<SshdServer> sshd_;
  std::optional<SshTestUsers> users_;
  std::optional<SshTestUser> user_;
  bool ok_ = false;
  std::string why_;
};

class LocalRemoteSourceRig {
 public:
  explicit LocalRemoteSourceRig(std::vector<RigDisk> disks) : disks_(disks) {}
  bool ok() const { return disks_.ok(); }
  const std::string& why() const { return disks_.why(); }
  const std::string& device(size_t i) const { return disks_.device(i); }
  HelperDiskFixture& fixture() { return disks_.fixture(); }

  // Starts a helper, opens disk `index` of the inventory (by device path) and
  // returns the source; the helper's requests go to requests().
  Result<ssh::RemoteSource> open(size_t index, const ssh::TransferOptions& options = {},
                                 const ssh::RemoteSourceTiming& timing = {});
  std::vector<RecordedRequest> requests() { return log_->snapshot(); }
  void clear_requests() {
    std::lock_guard lock(log_->mutex);
    log_->requests.clear();
  }

 private:
  RigDisks disks_;
  std::vector<std::unique_ptr<HelperChild>> children_;
  std::shared_ptr<RequestLog> log_ = std::make_shared<RequestLog>();
};

struct SshRemoteRigOptions {
  bool root_login = false;                         // root by key instead of a sudo login
  std::string helper;                              // empty: the real helper
  std::map<std::string, std::string> session_env;  // SetEnv for every session (PATH is added)
  std::vector<std::string> sudo_env_keep;          // variables sudo keeps
  bool discover = true;                            // list the disks after connecting
};

class SshRemoteRig {
 public:
  explicit SshRemoteRig(std::vector<RigDisk> disks, SshRemoteRigOptions options = {});
  ~SshRemoteRig();
  SshRemoteRig(const SshRemoteRig&) = delete;
  SshRemoteRig& operator=(const SshRemoteRig&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& device(size_t i) const { return disks_->device(i); }
  ssh::SshSession& session() { return *session_; }
  const std::vector<ssh::RemoteDisk>& disks() const { return listed_; }
  // The inventory entry of a presented device.
  const ssh::RemoteDisk* disk_of(const std::string& device) const;
  TcpRelay& relay() { return *relay_; }
  FakeSshPage& page() { return page_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Recovery with instant back-off pauses.
  ssh::RemoteSourceTiming timing() const;

 private:
  TempDir dir_;
  std::optional<RigDisks> disks_;
  std::optional<FixtureSshd> sshd_;
  std::optional<TcpRelay> relay_;
  FakeSshPage page_;
  std::optional<ssh::SshSession> session_;
  std::vector<ssh::RemoteDisk> listed_;
  platform::ManualClock clock_;
  std::unique_ptr<ssh::Sleeper> sleeper_;
  bool ok_ = false;
  std::string why_;
};

// A disk image of mixed content: random stretches, zeros and a pattern.
void mixed_image_write(const std::filesystem::path& path, uint64_t size, unsigned seed);
// `length` bytes of a file at `offset`.
std::string file_range(const std::filesystem::path& path, uint64_t offset, size_t length);
// Writes `bytes` at `offset` of a file or device and flushes them.
void file_write_at(const std::filesystem::path& path, uint64_t offset, const std::string& bytes);
// SHA-256 of a whole file or device as 64 hexadecimal digits (sha256sum).
std::string sha256sum_of(const std::string& path);

}  // namespace morva::test
