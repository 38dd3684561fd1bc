/*
 * Opens disks that match a fresh inventory, keeps them in a handle table and serves reads by
 * handle. An open runs through decoding, inventory match, device open and fingerprint before the
 * table is touched. Later reads and stream requests must name the handle and repeat the source id
 * and fingerprint recorded then. A read is a seek followed by reads on the entry's one device, so
 * nothing else may move its position in between.
 */
#include "helper/helper_devices.hpp"

#include <limits>

#include "core/sha256.hpp"
#include "helper/helper_data_reply.hpp"
#include "helper/helper_remote_inventory.hpp"

namespace morva::helper {

// Only picks an id; it stays free until insert() takes it. With the counter at 4294967295 the next
// candidate is 1, because insert() refuses 0.
Result<uint32_t> HandleTable::allocate() {
  if (entries_.size() >= kHandleTableMax)
    return fail(ErrorKind::Other, "too many remote disk handles");
  for (uint64_t tries = 0; tries < std::numeric_limits<uint32_t>::max(); ++tries) {
    counter_ = counter_ == std::numeric_limits<uint32_t>::max() ? 1 : counter_ + 1;
    if (!entries_.contains(counter_)) return counter_;
  }
  return fail(ErrorKind::Other, "remote disk handle space exhausted");
}

Status HandleTable::insert(uint32_t id, OpenedDevice device) {
  // emplace() would keep an existing entry and drop the new device without an error, so a
  // duplicate id is refused first.
  if (id == 0 || entries_.contains(id) || entries_.size() >= kHandleTableMax)
    return fail(ErrorKind::Other, "too many remote disk handles");
  entries_.emplace(id, std::move(device));
  return {};
}

// The pointer stays valid across later inserts, since std::map does not move its nodes.
OpenedDevice* HandleTable::find(uint32_t id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

Status block_source_read_exact(BlockSource& source, std::span<uint8_t> out) {
  size_t done = 0;
  // One read may return fewer bytes than asked, so the rest is requested until the span is full.
  // An empty span succeeds without a read.
  while (done < out.size()) {
    size_t n = MORVA_TRY(source.read(out.subspan(done)));
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    done += n;
  }
  return {};
}

Status device_read_into(HandleTable& table, const ReadDeviceRequest& request,
                        std::vector<uint8_t>& buffer) {
  OpenedDevice* entry = table.find(request.handle_id);
  if (!entry) return fail(ErrorKind::NotFound, "remote disk handle is not open");
  if (request.source_id != entry->facts.source_id ||
      request.prefix_fingerprint != entry->facts.prefix_fingerprint)
    return fail(ErrorKind::InvalidData, "remote disk source identity mismatch");
  uint64_t sector = entry->facts.logical_sector_bytes;
  uint64_t capacity = entry->device->capacity();
  // The order counts: a zero sector is caught before the modulo, and the overflow test comes
  // before the sum. With 512-byte sectors and a capacity of 1,048,576, offset 1,048,064 with
  // length 512 ends exactly at the capacity and passes; length 1,024 fails.
  if (request.length == 0 || request.length > kDataBound || sector == 0 ||
      request.offset % sector != 0 || request.length % sector != 0 ||
      request.offset > std::numeric_limits<uint64_t>::max() - request.length ||
      request.offset + request.length > capacity)
    return fail(ErrorKind::InvalidInput, "remote disk read is out of bounds or not sector aligned");
  MORVA_CHECK(entry->device->revalidate());
  MORVA_CHECK(entry->device->seek(request.offset));
  buffer.resize(request.length);
  MORVA_CHECK(block_source_read_exact(*entry->device, buffer));
  // The bytes count only if the device is still the same after the read. On failure the buffer may
  // already hold data, which the caller must not use.
  MORVA_CHECK(entry->device->revalidate());
  return {};
}

Result<std::vector<uint8_t>> device_read_execute(HandleTable& table,
                                                 const ReadDeviceRequest& request) {
  std::vector<uint8_t> bytes;
  MORVA_CHECK(device_read_into(table, request, bytes));
  return bytes;
}

Status stream_request_validate(const StreamDeviceRequest& request, HandleTable& table,
                               bool continuous) {
  OpenedDevice* entry = table.find(request.read.handle_id);
  if (!entry) return fail(ErrorKind::NotFound, "remote disk handle is not open");
  // Bounds are checked before identity, so a request wrong in both fails with the bounds error.
  MORVA_CHECK(stream_request_check_bounds(request, entry->device->capacity(),
                                          entry->facts.logical_sector_bytes, continuous));
  if (request.read.source_id != entry->facts.source_id ||
      request.read.prefix_fingerprint != entry->facts.prefix_fingerprint)
    return fail(ErrorKind::InvalidData, "remote stream source identity mismatch");
  return transport_codec_level_check(request.read.codec, request.read.level);
}

Result<std::string> disk_prefix_fingerprint_compute(BlockSource& source) {
  uint64_t sector = source.logical_sector_bytes();
  if (sector == 0) return fail(ErrorKind::InvalidData, "invalid logical sector size");
  uint64_t n = std::min<uint64_t>(source.capacity(), 1'048'576);
  // Only whole sectors are read: a capacity of 10,000 bytes with 4,096-byte sectors gives 8,192.
  n -= n % sector;
  std::vector<uint8_t> bytes(n);
  MORVA_CHECK(source.seek(0));
  MORVA_CHECK(block_source_read_exact(source, bytes));
  MORVA_CHECK(source.revalidate());
  return sha256_digest_hex(sha256(bytes));
}

Result<std::vector<uint8_t>> device_open_handle(HandleTable& table, std::span<const uint8_t> payload) {
  auto request = MORVA_TRY(open_device_request_decode(payload));
  const RemoteDisk& wanted = request.disk;
  MORVA_CHECK(remote_disk_identity_validate(wanted));
  auto inventory = MORVA_TRY(eligible_remote_disks_list());
  size_t equal = 0;
  bool conflict = false;
  for (const auto& record : inventory) {
    if (remote_disk_equal(record, wanted)) {
      // A record that shares the path or the source id but differs elsewhere makes the choice
      // ambiguous. One exact match plus a second record with the same source id is therefore
      // refused.
      ++equal;
    } else if (record.path == wanted.path || record.source_id == wanted.source_id) {
      conflict = true;
    }
  }
  if (conflict || equal != 1)
    return fail(ErrorKind::InvalidData,
                "selected disk identity or partition layout changed or is ambiguous; refresh inventory");
  auto device = MORVA_TRY(remote_disk_open(wanted));
  MORVA_CHECK(device->revalidate());
  // The inventory was only a snapshot, so the opened device itself must confirm the identity and
  // geometry.
  if (device->identity() != wanted.source_id || device->capacity() != wanted.size_bytes ||
      device->logical_sector_bytes() != wanted.logical_sector_bytes)
    return fail(ErrorKind::InvalidData, "opened disk identity changed");
  auto fingerprint = MORVA_TRY(disk_prefix_fingerprint_compute(*device));
  if (fingerprint != wanted.prefix_fingerprint)
    return fail(ErrorKind::InvalidData,
                "disk partition layout changed while opening; refresh inventory");
  uint32_t id = MORVA_TRY(table.allocate());
  DeviceOpened facts{id, wanted.source_id, wanted.size_bytes, wanted.logical_sector_bytes,
                     wanted.prefix_fingerprint};
  // Encoded before the insert, so a failed encoding leaves no entry under an id the client was
  // never told.
  auto reply = MORVA_TRY(device_opened_encode(facts));
  MORVA_CHECK(table.insert(id, OpenedDevice{std::move(device), facts}));
  return reply;
}

Result<std::vector<uint8_t>> device_read_handle(HandleTable& table,
                                                std::span<const uint8_t> payload) {
  auto request = MORVA_TRY(read_device_request_decode(payload));
  // Checked before the read, so a bad codec or level costs no disk access.
  MORVA_CHECK(transport_codec_level_check(request.codec, request.level));
  auto bytes = MORVA_TRY(device_read_execute(table, request));
  return read_reply_encode(bytes, request.codec, request.level, request.checksum, false);
}

Result<std::vector<uint8_t>> inventory_request_handle(std::span<const uint8_t> payload) {
  if (!payload.empty()) return fail(ErrorKind::InvalidData, "inventory request must be empty");
  auto records = MORVA_TRY(eligible_remote_disks_list());
  return inventory_reply_encode(records);
}

}  // namespace morva::helper
