// A loop device presented by the helper disk fixture and opened through the
// real helper over a socketpair with the client's own exchanges: inventory,
// open, and the data the device holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "helper_client/helper_payload_codec.hpp"
#include "support/helper_child_channel.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {

class PresentedHelperDisk {
 public:
  // A disk of `size` bytes: `random_mib` MiB of random data at the start, a
  // byte pattern after it. ok() tells whether every step worked (why() when not).
  PresentedHelperDisk(uint64_t size, uint64_t random_mib);

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& device() const { return loop_->device(); }
  HelperChild& helper() { return *helper_; }
  ssh::HelperChannel& channel() { return *helper_->channel(); }
  const ssh::RemoteDisk& disk() const { return disk_; }
  const ssh::DeviceOpened& opened() const { return opened_; }

  // A read request of the opened disk.
  ssh::ReadDeviceRequest read_request(uint64_t offset, uint32_t length, ssh::TransportCodec codec, int32_t level,
                                      bool checksum) const;

 private:
  bool open_through_helper();
  TempDir dir_;
  std::optional<LoopDevice> loop_;
  std::optional<HelperDiskFixture> fixture_;
  std::optional<HelperChild> helper_;
  ssh::RemoteDisk disk_;
  ssh::DeviceOpened opened_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace morva::test
