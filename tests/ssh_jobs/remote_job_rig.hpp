// The SSH jobs' end-to-end rig: a remote disk behind the real helper, a real
// sshd with a sudo login and the TCP fault relay (SshRemoteRig), a job
// harness bound to its session, GPT disks made by sgdisk, a local destination
// presented under a sysfs root of its own.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ssh_jobs/job_harness.hpp"
#include "ssh_jobs/remote_job_source.hpp"
#include "support/loop_device.hpp"
#include "support/presented_destination.hpp"
#include "support/remote_source_rig.hpp"

namespace morva::ssh_jobs::test {

using morva::test::RigDisk;
using morva::test::SshRemoteRig;

// A remote disk over the rig and a job harness bound to its session.
struct Remote {
  morva::test::TempDir images;
  fs::path disk = images / "remote.raw";
  std::optional<SshRemoteRig> rig;
  JobHarness h;

  Remote(const std::vector<std::uint8_t>& bytes, unsigned sector) {
    morva::test::write_file(disk, std::string(bytes.begin(), bytes.end()));
    rig.emplace(std::vector<RigDisk>{RigDisk{disk, sector, "REMOTE-SER"}});
    if (!rig->ok()) return;
    h.session_ = rig->session();
    SshJobServices services = ssh_job_services_default();
    auto timing = rig->timing();
    services.source_open = [timing](const ssh::SshSession& session, const transfer::SshJobConfig& config) {
      return remote_job_source_open(session, config, timing);
    };
    h.services_ = services;
  }
  bool ok() const { return rig->ok() && rig->disk_of(rig->device(0)); }

  transfer::SshJobConfig image_config(imaging::ImageFormat format, const char* name) {
    auto c = h.image_config(format, name);
    const auto& id = rig->session().current()->identity();
    c.endpoint.host = id.host;
    c.endpoint.port = id.port;
    c.endpoint.username = id.username;
    c.endpoint.known_hosts_path = id.known_hosts_path;
    c.endpoint.cipher = id.cipher;
    c.endpoint.ignore_host_key_verification = id.ignore_host_key_verification;
    c.endpoint.auth = ssh::PasswordAuth{};
    c.helper_binary = rig->session().shared->helper_binary_path.string();
    c.source = *rig->disk_of(rig->device(0));
    return c;
  }

  // A disk job onto the loop device `loop_name`, presented as a local
  // destination under `serial` in `dir`, its GPT repaired. Made once the rig
  // is up: the presentation covers /sys in the rig's mount namespace.
  struct DiskJob {
    disk::LocalDisk destination;
    transfer::SshJobConfig config;
  };
  std::optional<DiskJob> disk_job(const fs::path& dir, const std::string& loop_name, const std::string& serial) {
    std::string why;
    auto destination = morva::test::presented_destination(dir, loop_name, serial, &why);
    if (!destination) {
      ADD_FAILURE() << why;
      return std::nullopt;
    }
    auto config = image_config(imaging::ImageFormat::Zstandard, "unused.img.zst");
    config.destination = transfer::DiskDestination{morva::test::local_disk_selection(*destination)};
    config.repair_gpt = true;
    return DiskJob{std::move(*destination), std::move(config)};
  }
};

#define REQUIRE_REMOTE(r) \
  MORVA_REQUIRE_ROOT();   \
  ASSERT_TRUE((r).ok()) << (r).rig->why()

inline std::vector<std::uint8_t> gpt_bytes(const fs::path& scratch, std::uint64_t size, unsigned sector) {
  const std::string content = morva::test::random_bytes(static_cast<std::size_t>(size), 13);
  morva::test::write_file(scratch, content);
  if (sector == 4096) {
    morva::test::LoopOptions o;
    o.sector_size = 4096;
    std::string why;
    auto loop = morva::test::LoopDevice::attach(scratch, o, &why);
    EXPECT_TRUE(loop) << why;
    if (!loop) return {};
    (void)morva::test::run_ok({"sgdisk", "-o", "-n", "1:256:+6M", "-n", "2:0:+4M", loop->device()});
  } else {
    (void)morva::test::run_ok({"sgdisk", "-o", "-n", "1:2048:+6M", "-n", "2:0:+4M", scratch.string()});
  }
  const std::string out = morva::test::read_file(scratch);
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// A sparse local disk file of `bytes` on a loop device, for a disk job's
// destination (see Remote::disk_job).
inline std::optional<morva::test::LoopDevice> local_disk_attach(const fs::path& file, std::uint64_t bytes) {
  morva::test::make_sparse_file(file, bytes);
  std::string why;
  auto loop = morva::test::LoopDevice::attach(file, {}, &why);
  if (!loop) ADD_FAILURE() << why;
  return loop;
}

}  // namespace morva::ssh_jobs::test
