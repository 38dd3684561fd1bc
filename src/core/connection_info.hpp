// How a disk is attached: the bus, the USB link facts and the active USB
// transport, with the one set of words each is written as.
//
// Holds the record shared by the local disk inventory and the helper protocol
// (which reports the same facts for remote disks). Not here: reading the facts
// from the system (disk/, helper/), the JSON forms (disk/local_disk.hpp for the
// hand-off, helper_protocol/payload_json.hpp for the protocol and saved jobs).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morva {

enum class ConnectionBus : uint8_t { Usb = 0, Nvme = 1, Sata = 2, Scsi = 3, Other = 4, Unknown = 5 };

enum class UsbTransport : uint8_t { BulkOnly = 0, Uas = 1, Unknown = 2 };

struct ConnectionInfo {
  std::optional<ConnectionBus> bus;
  std::optional<uint64_t> usb_speed_kbps;
  bool usb_speed_is_lower_bound = false;
  std::optional<UsbTransport> active_transport;
  std::optional<uint16_t> vendor_id;
  std::optional<uint16_t> product_id;
  bool operator==(const ConnectionInfo&) const = default;
};

// "usb", "nvme", "sata", "scsi", "other", "unknown".
std::string_view connection_bus_word(ConnectionBus bus);
std::optional<ConnectionBus> connection_bus_from_word(std::string_view word);
// "bulk_only", "uas", "unknown".
std::string_view usb_transport_word(UsbTransport transport);
std::optional<UsbTransport> usb_transport_from_word(std::string_view word);

}  // namespace morva
