// The helper's opened disks: the handle table of the request loop, and the
// open, read and stream-validation rules that name a handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper {

inline constexpr size_t kHandleTableMax = 16;

// A disk opened read-only: reads are revalidated by the caller around them.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // The identity text held since the open (the source_id).
  virtual const std::string& identity() const = 0;
  virtual uint64_t capacity() const = 0;
  virtual uint32_t logical_sector_bytes() const = 0;
  // Fails when the device no longer is the one that was opened.
  virtual Status revalidate() = 0;
  virtual Status seek(uint64_t offset) = 0;
  // Some bytes, 0 at the end.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

struct OpenedDevice {
  std::unique_ptr<BlockSource> device;
  DeviceOpened facts;
};

class HandleTable {
 public:
  // A free id: the counter plus one (1 after the largest u32, never 0),
  // skipping ids in use.
  Result<uint32_t> allocate();
  Status insert(uint32_t id, OpenedDevice device);
  OpenedDevice* find(uint32_t id);
  size_t size() const { return entries_.size(); }
  // For tests: start the counter elsewhere.
  void set_counter(uint32_t value) { counter_ = value; }

 private:
  std::map<uint32_t, OpenedDevice> entries_;
  uint32_t counter_ = 0;
};

// Reads exactly `out.size()` bytes from the current position ("failed to fill
// whole buffer" when the device ends first).
Status block_source_read_exact(BlockSource& source, std::span<uint8_t> out);

// The raw bytes of a read request's range, revalidated before and after.
Result<std::vector<uint8_t>> device_read_execute(HandleTable& table,
                                                 const ReadDeviceRequest& request);

// The same into a caller's buffer (resized to the length, its capacity kept).
Status device_read_into(HandleTable& table, const ReadDeviceRequest& request,
                        std::vector<uint8_t>& buffer);

// Checks a stream request against the table (kind 9: continuous).
Status stream_request_validate(const StreamDeviceRequest& request, HandleTable& table,
                               bool continuous);

// SHA-256 (lower-case hex) of the first min(capacity, 1 MiB) bytes rounded down
// to whole sectors; revalidates afterwards.
Result<std::string> disk_prefix_fingerprint_compute(BlockSource& source);

// Handlers of kinds 4 and 5: the reply payloads.
Result<std::vector<uint8_t>> device_open_handle(HandleTable& table, std::span<const uint8_t> payload);
Result<std::vector<uint8_t>> device_read_handle(HandleTable& table,
                                                std::span<const uint8_t> payload);

// The inventory handler (kind 3).
Result<std::vector<uint8_t>> inventory_request_handle(std::span<const uint8_t> payload);

}  // namespace morva::helper
