#include "support/remote_source_rig.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_protocol/frame.hpp"
#include "support/process.hpp"

namespace morva::test {

Result<std::optional<size_t>> RecordingChannel::write_some(std::span<const uint8_t> data,
                                                           std::chrono::milliseconds wait) {
  auto written = inner_->write_some(data, wait);
  if (written && *written && **written > 0) {
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(**written));
    while (pending_.size() >= helper_protocol::kFrameHeaderBytes) {
      const uint32_t length = helper_protocol::read_be32(pending_.data() + 8);
      if (pending_.size() < helper_protocol::kFrameHeaderBytes + length) break;
      RecordedRequest r;
      r.kind = pending_[2];
      r.id = helper_protocol::read_be32(pending_.data() + 4);
      r.payload.assign(pending_.begin() + 12, pending_.begin() + 12 + length);
      pending_.erase(pending_.begin(), pending_.begin() + 12 + length);
      std::lock_guard lock(log_->mutex);
      log_->requests.push_back(std::move(r));
    }
  }
  return written;
}

LocalRemoteSourceRig::LocalRemoteSourceRig(std::vector<RigDisk> disks) {
  std::vector<FixtureDisk> presented;
  for (const auto& d : disks) {
    LoopOptions options;
    options.sector_size = d.sector;
    auto loop = LoopDevice::attach(d.image, options, &why_);
    if (!loop) return;
    loops_.push_back(std::move(*loop));
    FixtureDisk f{loops_.back().device()};
    f.serial = d.serial;
    f.sector = d.sector;
    presented.push_back(f);
  }
  fixture_.emplace(presented);
  if (!fixture_->ok()) {
    why_ = fixture_->why();
    return;
  }
  ok_ = true;
}

Result<ssh::RemoteSource> LocalRemoteSourceRig::open(size_t index, const ssh::TransferOptions& options,
                                                     const ssh::RemoteSourceTiming& timing) {
  auto child = std::make_unique<HelperChild>(std::vector<std::string>{}, fixture_->env());
  if (!child->started()) return fail(ErrorKind::Other, "helper did not start: " + child->error());
  ssh::HelperChannelPtr channel = std::make_unique<RecordingChannel>(std::move(child->channel()), log_);
  children_.push_back(std::move(child));
  auto exchange = [&](ssh::FrameKind kind, uint32_t id, std::vector<uint8_t> payload,
                      ssh::FrameKind reply) -> Result<ssh::HelperFrame> {
    MORVA_CHECK(ssh::helper_frame_send(*channel, ssh::HelperFrame{kind, id, std::move(payload)}));
    auto frame = MORVA_TRY(ssh::helper_frame_receive(*channel, {}, nullptr));
    return ssh::helper_response_expect(std::move(frame), reply, id);
  };
  ssh::RemoteSource source;
  source.session = ssh::SshSession{nullptr, std::make_shared<ssh::SshSessionShared>(), nullptr};
  source.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  auto caps = MORVA_TRY(exchange(ssh::FrameKind::Capabilities, 1, {}, ssh::FrameKind::CapabilitiesReply));
  source.capabilities = MORVA_TRY(ssh::helper_capabilities_decode(caps.payload));
  auto inventory = MORVA_TRY(exchange(ssh::FrameKind::Inventory, 2, {}, ssh::FrameKind::InventoryReply));
  source.disk_list = MORVA_TRY(ssh::inventory_reply_decode(inventory.payload));
  const ssh::RemoteDisk* disk = nullptr;
  for (const auto& d : source.disk_list)
    if (d.path == device(index)) disk = &d;
  if (!disk) return fail(ErrorKind::NotFound, "the presented disk is not in the inventory");
  auto request = MORVA_TRY(ssh::remote_disk_request_encode(*disk));
  auto opened = MORVA_TRY(exchange(ssh::FrameKind::OpenDevice, 3, std::move(request), ssh::FrameKind::DeviceOpened));
  source.device = MORVA_TRY(ssh::device_opened_decode(opened.payload));
  source.helper_channel = std::move(channel);
  source.size_bytes = source.device->size_bytes;
  source.sector_alignment = source.device->logical_sector_bytes;
  source.next_request_id = 4;
  source.read_length = options.chunk_size;
  source.compression_level = options.compression_level;
  source.compression = static_cast<uint8_t>(options.compression);
  source.checksum = options.checksum;
  source.resolved_compression = source.compression == 0 ? 255 : source.compression;
  source.timing = std::make_shared<const ssh::RemoteSourceTiming>(timing);
  clear_requests();
  return source;
}

void mixed_image_write(const std::filesystem::path& path, uint64_t size, unsigned seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> block(1 << 20);
  for (uint64_t at = 0; at < size; at += block.size()) {
    const uint64_t mib = at >> 20;
    if (mib % 3 == 0) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
    } else if (mib % 3 == 1) {
      std::fill(block.begin(), block.end(), 0);
    } else {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>((at + i) * 7 / 3);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
}

std::string file_range(const std::filesystem::path& path, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

void file_write_at(const std::filesystem::path& path, uint64_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::fsync(fd);
  ::close(fd);
}

std::string sha256sum_of(const std::string& path) {
  auto r = run_child({"sha256sum", path});
  return r.exit_code == 0 ? r.out.substr(0, 64) : "sha256sum failed: " + r.err;
}

}  // namespace morva::test
