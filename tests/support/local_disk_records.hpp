// Local disk records for the page rule tests: an external USB disk whose
// identity and protection facts are complete, so every page accepts it as a
// destination unless a test changes a fact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/connection_info.hpp"
#include "disk/local_disk.hpp"

namespace morva::test {

// What differs between the USB disks the tests list.
struct UsbDiskFacts {
  std::string model = "Flash";
  std::uint64_t size_bytes = 64ull << 20;
  std::optional<ConnectionInfo> connection =
      ConnectionInfo{ConnectionBus::Usb, 5000000, false, UsbTransport::Uas, {}, {}};
};

inline disk::LocalDisk usb_disk_record(std::string serial, std::string path, UsbDiskFacts facts = {}) {
  disk::LocalDisk d;
  d.path = std::move(path);
  d.model = std::move(facts.model);
  d.serial = std::move(serial);
  d.size_bytes = facts.size_bytes;
  d.logical_sector_bytes = 512;
  d.kind = disk::DiskKind::ExternalUsb;
  d.connection = std::move(facts.connection);
  d.usb_identity_verified = true;
  d.protection_facts_complete = true;
  d.executable_host_known = true;
  return d;
}

}  // namespace morva::test
