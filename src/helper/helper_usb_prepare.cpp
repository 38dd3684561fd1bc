/*
 * Serves one USB preparation request over standard input and output. The request only describes a
 * disk; that description is validated and matched against a fresh local inventory, and the
 * matching local record is what gets opened as a target and switched. The result of the switch is
 * then compared with the record taken before it, so success means the same hardware came back on
 * the Bulk-Only transport.
 */
#include "helper/helper_usb_prepare.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "helper/helper_main.hpp"
#include "helper/helper_remote_inventory.hpp"
#include "helper/helper_usb_transport.hpp"

namespace morva::helper {
namespace {

// One write may take fewer bytes than asked, so the loop advances by what was taken and retries a
// call interrupted by a signal.
Status write_all(int fd, const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status read_exact(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // The stream ended before `size` bytes arrived; a partial message is an error and is not
    // handed on.
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

bool usb_record(const RemoteDisk& d) {
  return d.connection && d.connection->bus == ConnectionBus::Usb;
}

}  // namespace

Result<RemoteDisk> inventory_find_disk(const std::vector<RemoteDisk>& inventory,
                                       const RemoteDisk& wanted) {
  std::optional<RemoteDisk> found;
  for (const auto& r : inventory) {
    if (r.serial != wanted.serial || r.model != wanted.model || r.size_bytes != wanted.size_bytes ||
        r.logical_sector_bytes != wanted.logical_sector_bytes ||
        r.prefix_fingerprint != wanted.prefix_fingerprint)
      continue;
    // Past this line both sides have a connection, which the id comparison here and
    // usb_prepare_mode() later dereference.
    if (!usb_record(r) || !usb_record(wanted)) continue;
    if (r.connection->vendor_id != wanted.connection->vendor_id ||
        r.connection->product_id != wanted.connection->product_id)
      continue;
    // The scan goes on after a match so that a second one becomes an error instead of a silent
    // choice.
    if (found)
      return fail(ErrorKind::InvalidData, "selected USB identity is ambiguous; refresh inventory");
    found = r;
  }
  if (!found) return fail(ErrorKind::InvalidData, "selected USB identity changed; refresh inventory");
  return *found;
}

Status usb_prepare_mode() {
  MORVA_CHECK(write_all(STDOUT_FILENO, kUsbReadyLine, std::strlen(kUsbReadyLine)));
  uint8_t prefix[4];
  MORVA_CHECK(read_exact(STDIN_FILENO, prefix, 4));
  // Big-endian length: the bytes 0, 0, 1, 2 give 258.
  uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                    (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  // Checked before the allocation, so a prefix cannot demand a larger buffer than the limit.
  if (length == 0 || length > kUsbRequestMaxBytes)
    return fail(ErrorKind::InvalidData, "invalid USB preparation request length");
  std::vector<uint8_t> body(length);
  MORVA_CHECK(read_exact(STDIN_FILENO, body.data(), body.size()));
  auto request = MORVA_TRY(prepare_usb_request_decode(body));
  MORVA_CHECK(remote_disk_identity_validate(request.disk));
  auto inventory = MORVA_TRY(eligible_remote_disks_list());
  auto record = MORVA_TRY(inventory_find_disk(inventory, request.disk));
  auto target = MORVA_TRY(open_target_from_remote_disk(record));
  auto prepared = MORVA_TRY(usb_transport_prepare(target, true));
  if (prepared.kind != disk::DiskKind::ExternalUsb || !prepared.usb_identity_verified)
    return fail(ErrorKind::Other, "prepared device is no longer a verified external USB disk");
  if (!prepared.connection) return fail(ErrorKind::Other, "USB transport is unavailable after rebind");
  const auto& c = *prepared.connection;
  const auto& was = *record.connection;
  if (c.active_transport != UsbTransport::BulkOnly || c.vendor_id != was.vendor_id ||
      c.product_id != was.product_id || prepared.serial.value_or("") != record.serial ||
      prepared.size_bytes != record.size_bytes || prepared.model != record.model)
    return fail(ErrorKind::Other, "USB device did not return as the same Bulk-Only hardware");
  return {};
}

}  // namespace morva::helper
