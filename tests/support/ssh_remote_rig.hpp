// Remote disks over a real SSH session for the tests of the remote source and
// the jobs above it: loop devices presented by the helper disk fixture, a real
// sshd on loopback whose sessions see the fixture's lsblk, a test login without
// root (its helper reaches the disks through the real sudo retry) or root by key
// for the fake helper, the TCP fault relay between the client and the server,
// a FakeSshPage for the prompts and events, the connected session and the disks
// its inventory lists. Recovery pauses run on a manual clock, so reconnects
// after a relay cut are immediate.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper_client/remote_source.hpp"
#include "platform/clock.hpp"
#include "support/fake_ssh_page.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/remote_source_rig.hpp"
#include "support/sshd_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {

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
  const std::string& device(size_t i) const { return loops_.at(i).device(); }
  ssh::SshSession& session() { return *session_; }
  const std::vector<ssh::RemoteDisk>& disks() const { return disks_; }
  // The inventory entry of a presented device.
  const ssh::RemoteDisk* disk_of(const std::string& device) const;
  TcpRelay& relay() { return *relay_; }
  FakeSshPage& page() { return page_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Recovery with instant back-off pauses.
  ssh::RemoteSourceTiming timing() const;

 private:
  TempDir dir_;
  std::vector<LoopDevice> loops_;
  std::optional<HelperDiskFixture> fixture_;
  std::optional<SshdServer> sshd_;
  std::optional<SshTestUsers> users_;
  std::optional<TcpRelay> relay_;
  FakeSshPage page_;
  std::optional<ssh::SshSession> session_;
  std::vector<ssh::RemoteDisk> disks_;
  platform::ManualClock clock_;
  std::unique_ptr<ssh::Sleeper> sleeper_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace morva::test
