/*
 * Sets up a helper process that has one fixture disk open, ready for read requests. The
 * constructor goes through fixed stages, each needing the one before: image file, loop device,
 * disk fixture, helper, then the inventory and open exchange over the helper's channel. The first
 * stage that fails leaves its reason and stops, so ok_ becomes true only after the last one. The
 * reply to the open request is kept and supplies the identifiers for later reads.
 */
#include "support/presented_helper_disk.hpp"

#include "helper_client/helper_frame_io.hpp"
#include "support/process.hpp"

namespace morva::test {

PresentedHelperDisk::PresentedHelperDisk(uint64_t size, uint64_t random_mib) {
  auto image = dir_ / "disk.img";
  // random_mib counts whole MiB of random data at the start of the image.
  auto made = run_child({"dd", "if=/dev/urandom", "of=" + image.string(), "bs=1M", "count=" + std::to_string(random_mib),
                         "status=none"});
  if (made.exit_code != 0) {
    why_ = "dd: " + made.err;
    return;
  }
  // Growing the file adds a hole that reads as zeros: 4 MiB of random data and a size of 64 MiB
  // leave 60 MiB of zeros. A smaller size cuts the random part instead.
  std::filesystem::resize_file(image, size);
  if (auto l = LoopDevice::attach(image, {}, &why_)) loop_.emplace(std::move(*l));
  if (!loop_) return;
  fixture_.emplace(std::vector<FixtureDisk>{FixtureDisk{loop_->device()}});
  if (!fixture_->ok()) {
    why_ = fixture_->why();
    return;
  }
  // The fixture's environment puts the fake lsblk first on PATH, so the helper must start after
  // the fixture is up.
  helper_.emplace(std::vector<std::string>{}, fixture_->env());
  if (!helper_->started()) {
    why_ = helper_->error();
    return;
  }
  ok_ = open_through_helper();
}

bool PresentedHelperDisk::open_through_helper() {
  // One request and its reply: the answer is checked against the expected kind and the id that was
  // sent, so the two exchanges below use different ids, 1 and 2.
  auto exchange = [&](ssh::FrameKind kind, uint32_t id, std::vector<uint8_t> payload,
                      ssh::FrameKind reply) -> Result<ssh::HelperFrame> {
    MORVA_CHECK(ssh::helper_frame_send(channel(), ssh::HelperFrame{kind, id, std::move(payload)}));
    auto frame = MORVA_TRY(ssh::helper_frame_receive(channel(), {}, nullptr));
    return ssh::helper_response_expect(std::move(frame), reply, id);
  };
  auto inventory = exchange(ssh::FrameKind::Inventory, 1, {}, ssh::FrameKind::InventoryReply);
  // The comma operator stores the reason first and then returns false.
  if (!inventory) return why_ = inventory.error().message(), false;
  auto disks = ssh::inventory_reply_decode(inventory->payload);
  // The fixture was given one disk and no host disk, so any other count means the presentation did
  // not work.
  if (!disks || disks->size() != 1) return why_ = "inventory of the presented disk", false;
  disk_ = (*disks)[0];
  // The open request is encoded from the inventory entry the helper just sent, not from the
  // fixture's own values.
  auto request = ssh::remote_disk_request_encode(disk_);
  if (!request) return why_ = request.error().message(), false;
  auto opened = exchange(ssh::FrameKind::OpenDevice, 2, *request, ssh::FrameKind::DeviceOpened);
  if (!opened) return why_ = opened.error().message(), false;
  auto decoded = ssh::device_opened_decode(opened->payload);
  if (!decoded) return why_ = decoded.error().message(), false;
  opened_ = *decoded;
  return true;
}

// Handle, source id and fingerprint come from the open reply, so the request is meaningful only
// once opening has succeeded. The range is passed on unchecked, which lets a test ask for one
// outside the disk.
ssh::ReadDeviceRequest PresentedHelperDisk::read_request(uint64_t offset, uint32_t length, ssh::TransportCodec codec,
                                                         int32_t level, bool checksum) const {
  return ssh::ReadDeviceRequest{opened_.handle_id, opened_.source_id, opened_.prefix_fingerprint, offset, length,
                                static_cast<uint8_t>(codec), level, checksum};
}

}  // namespace morva::test
