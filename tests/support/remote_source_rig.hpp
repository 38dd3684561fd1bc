// Remote sources for tests of the reading layer, built around the real
// helper: loop devices presented by the helper disk fixture, the helper
// started as a child on a socketpair (no SSH connection), its capabilities,
// inventory and open exchanged as the open exchange does them, and a channel
// that records every request frame the source sends. A source built here has
// no connection to recover; the SSH tests build theirs with remote_disk_open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper_client/remote_source.hpp"
#include "support/helper_child_channel.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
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

class LocalRemoteSourceRig {
 public:
  explicit LocalRemoteSourceRig(std::vector<RigDisk> disks);
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& device(size_t i) const { return loops_.at(i).device(); }
  HelperDiskFixture& fixture() { return *fixture_; }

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
  std::vector<LoopDevice> loops_;
  std::optional<HelperDiskFixture> fixture_;
  std::vector<std::unique_ptr<HelperChild>> children_;
  std::shared_ptr<RequestLog> log_ = std::make_shared<RequestLog>();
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
