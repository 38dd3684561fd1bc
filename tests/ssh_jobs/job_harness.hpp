// Runs SSH jobs through the real runner over an in-memory remote disk, with
// the state folder and outputs in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh_jobs/fake_job_source.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh_jobs::test {

namespace fs = std::filesystem;

// A disk image of `bytes` with a GPT made by sgdisk: random content, then
// the table (partitions 1 MiB to 7 MiB and 7 MiB to 11 MiB, 512-byte sectors).
inline std::vector<std::uint8_t> gpt_disk(const fs::path& scratch, std::uint64_t bytes) {
  const std::string content = morva::test::random_bytes(static_cast<std::size_t>(bytes), 7);
  morva::test::write_file(scratch, content);
  (void)morva::test::run_ok({"sgdisk", "-o", "-n", "1:2048:+6M", "-n", "2:0:+4M", scratch.string()});
  // sgdisk edits the file in place, with the primary table at the front and the backup at the end,
  // so the whole file is read back. `bytes` must leave room for the backup behind the second
  // partition's end at 11 MiB.
  const std::string out = morva::test::read_file(scratch);
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// What one run sent back: `result` stays empty if the runner sent none, and `stages` keeps the
// order of sending.
struct JobRun {
  std::optional<SshJobResult> result;
  std::vector<ResumeStage> stages;
};

// Runs on one harness share the state folder, the outputs and `disk_`, which is how a later run
// finds and resumes the transfer an earlier one saved. Tests adjust the public members between
// runs.
class JobHarness {
 public:
  JobHarness() {
    // canonical() resolves symbolic links and needs an existing path, so it is applied to the
    // temporary folder before the two subfolders are created.
    exe_ = fs::canonical(dir_.path()) / "exe";
    out_ = fs::canonical(dir_.path()) / "out";
    fs::create_directories(exe_);
    fs::create_directories(out_);
    helper_ = exe_ / "morva-ssh-helper";
    morva::test::write_file(helper_, "helper");
    disk_ = std::make_shared<FakeDisk>();
  }

  transfer::SshJobConfig image_config(imaging::ImageFormat format, std::string name) const {
    transfer::SshJobConfig c;
    c.endpoint.host = "127.0.0.1";
    c.endpoint.port = 2222;
    c.endpoint.username = "tester";
    c.endpoint.auth = ssh::PasswordAuth{};
    c.endpoint.known_hosts_path = (exe_ / "work" / "known_hosts.json").string();
    c.helper_binary = helper_.string();
    c.source.path = "/dev/sdz";
    // Size and sector are read from the fake disk now, so `disk_` must be filled before the config
    // is built; a later change of its size would not reach this config.
    c.source.size_bytes = disk_->bytes.size();
    c.source.logical_sector_bytes = disk_->sector;
    c.source.serial = "REMOTE-1";
    c.source.source_id = "dev:8:16";
    c.source.prefix_fingerprint = std::string(64, 'a');
    c.destination = transfer::ImageDestination{(out_ / name).string(), format, std::nullopt};
    c.block_mib = 1;
    // The leading 1 is the checkpoint interval in MiB. A 4 MiB frame already exceeds it, so each
    // frame ends in a checkpoint.
    c.image_checkpoint = {1, 3600, 64, 256, false};
    c.repair_gpt = false;
    c.hash_batches = true;
    c.hash_image = true;
    c.transfer = {ssh::TransferCompression::Zstd, 0, 4u << 20, true};
    return c;
  }

  // The image job's endpoints with local disk `d` as its destination.
  transfer::SshJobConfig disk_config(const disk::LocalDisk& d) const {
    // The image name has no effect, since the whole destination is replaced below.
    auto c = image_config(imaging::ImageFormat::Zstandard, "unused.img.zst");
    transfer::LocalDiskSelection s;
    s.path = d.path;
    s.size_bytes = d.size_bytes;
    // An unknown sector size is passed on as 0, and an unknown serial as an empty string.
    s.logical_sector_bytes = d.logical_sector_bytes.value_or(0);
    s.model = d.model;
    s.serial = d.serial.value_or("");
    s.connection_bus = d.connection ? d.connection->bus : std::nullopt;
    c.destination = transfer::DiskDestination{s};
    return c;
  }

  SshJobServices services() {
    SshJobServices s = ssh_job_services_default();
    // Accepts any session, because run() normally supplies one with no connection behind it.
    s.session_check = [](const ssh::SshSession&, const ssh::SshEndpointConfig&,
                         const transfer::SshJobConfig&) -> Status { return {}; };
    // The lambda holds its own reference to the disk instead of `this`. Each open makes a new
    // source at position 0 over the same disk, so changed bytes and the read count carry over to
    // the next open.
    auto disk = disk_;
    s.source_open = [disk](const ssh::SshSession&,
                           const transfer::SshJobConfig&) -> Result<std::unique_ptr<JobRemoteSource>> {
      return std::unique_ptr<JobRemoteSource>(std::make_unique<FakeJobSource>(disk));
    };
    return s;
  }

  JobRun run(const transfer::SshJobConfig& config, std::optional<std::string> resume_id = std::nullopt,
             bool discard = false, JobCancelFlag cancel = nullptr) {
    auto [results, results_rx] = channel<SshJobResult>();
    auto [stages, stages_rx] = channel<ResumeStage>();
    SshJobRequest request;
    request.config = config;
    request.stage_events = stages;
    request.executable_folder = exe_;
    request.resume_id = std::move(resume_id);
    // Only a resume also hands over the endpoint as the connected one.
    if (request.resume_id) request.connected_endpoint = config.endpoint;
    if (session_) {
      request.session = *session_;
    } else {
      request.session.shared = std::make_shared<ssh::SshSessionShared>();
    }
    request.discard = std::make_shared<std::atomic<bool>>(discard);
    request.results = results;
    // The runner gets a flag in either case. To cancel in the middle of a copy, a test passes the
    // same flag here and in the fake disk's `cancel`.
    request.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    request.progress = progress_;
    request.services = services_ ? *services_ : services();
    { auto drop = std::move(results); }
    { auto drop = std::move(stages); }
    // The local senders are dropped by now, so the request holds the ones left. The runner is
    // called directly on this thread, and what it sent is picked up afterwards without blocking.
    ssh_job_runner_main(std::move(request));
    JobRun out;
    if (auto r = results_rx.try_recv()) out.result = std::move(*r);
    while (auto s = stages_rx.try_recv()) out.stages.push_back(*s);
    return out;
  }

  fs::path state_root() const { return exe_ / "work" / "transfers"; }
  // Each entry's name in the state folder is a transfer id; without the folder there are none.
  // Directory order is unspecified, so check the count before relying on `ids[0]`.
  std::vector<std::string> saved_ids() const {
    std::vector<std::string> ids;
    if (!fs::exists(state_root())) return ids;
    for (auto& e : fs::directory_iterator(state_root())) ids.push_back(e.path().filename().string());
    return ids;
  }

  morva::test::TempDir dir_;
  fs::path exe_, out_, helper_;
  std::shared_ptr<FakeDisk> disk_;
  std::optional<ssh::SshSession> session_;  // a real session instead of none
  std::optional<SshJobServices> services_;  // instead of the in-memory disk
  std::shared_ptr<SshTransferProgress> progress_ = std::make_shared<SshTransferProgress>();
};

// Null means no result or one of another kind, while a failed transfer gives a pointer to an
// error; callers test both, as in `p && *p`. The pointer leads into `run`, which must outlive it.
inline const Result<SshJobOutcome>* transfer_outcome(const JobRun& run) {
  if (!run.result) return nullptr;
  auto* t = std::get_if<SshJobTransferResult>(&*run.result);
  return t ? &t->outcome : nullptr;
}

// The same for a discard: null says the run did not end as one, not that it failed.
inline const Status* discard_outcome(const JobRun& run) {
  if (!run.result) return nullptr;
  auto* d = std::get_if<SshJobDiscardResult>(&*run.result);
  return d ? &d->outcome : nullptr;
}

// The text of a ".meta.ini" without its creation time.
inline std::string without_creation_time(const std::string& meta) {
  // Drops each line that contains "created" anywhere and ends the others with a newline, so
  // "a\ncreated=1\nb" becomes "a\nb\n". A missing newline at the end is therefore not seen as a
  // difference.
  std::string out;
  std::size_t at = 0;
  while (at < meta.size()) {
    std::size_t end = meta.find('\n', at);
    if (end == std::string::npos) end = meta.size();
    const std::string line = meta.substr(at, end - at);
    if (line.find("created") == std::string::npos) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// Two published image sets hold the same bytes: the image, its ".seek" and
// ".sfdisk" where there are any, and the ".meta.ini" apart from its creation
// time; neither leaves an ".incomplete" behind.
inline void expect_same_image_set(const fs::path& a, const fs::path& b) {
  // Compared inside EXPECT_TRUE so that a mismatch prints the two paths and not the images' bytes.
  EXPECT_TRUE(morva::test::read_file(a) == morva::test::read_file(b)) << a << " differs from " << b;
  for (const char* suffix : {".seek", ".sfdisk"}) {
    // `b` decides which side files are expected: `a` must have the same ones, and contents are
    // read only where both should exist.
    const bool exists = fs::exists(b.string() + suffix);
    EXPECT_EQ(fs::exists(a.string() + suffix), exists) << suffix;
    if (exists) {
      EXPECT_TRUE(morva::test::read_file(a.string() + suffix) == morva::test::read_file(b.string() + suffix)) << suffix;
    }
  }
  EXPECT_EQ(without_creation_time(morva::test::read_file(a.string() + ".meta.ini")),
            without_creation_time(morva::test::read_file(b.string() + ".meta.ini")));
  EXPECT_FALSE(fs::exists(a.string() + ".incomplete"));
}

}  // namespace morva::ssh_jobs::test
