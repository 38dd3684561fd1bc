/*
 * Converts the bus and USB transport enums to fixed words and back. The reverse lookups compare
 * against the forward functions, so each word is spelled in one place.
 */
#include "core/connection_info.hpp"

namespace morva {

std::string_view connection_bus_word(ConnectionBus b) {
  switch (b) {
    case ConnectionBus::Usb: return "usb";
    case ConnectionBus::Nvme: return "nvme";
    case ConnectionBus::Sata: return "sata";
    case ConnectionBus::Scsi: return "scsi";
    case ConnectionBus::Other: return "other";
    case ConnectionBus::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::optional<ConnectionBus> connection_bus_from_word(std::string_view w) {
  // A new enumerator must be added to this list as well, or its word will not parse. An
  // unrecognised word gives nullopt, which differs from the word "unknown".
  for (auto b : {ConnectionBus::Usb, ConnectionBus::Nvme, ConnectionBus::Sata, ConnectionBus::Scsi,
                 ConnectionBus::Other, ConnectionBus::Unknown})
    if (connection_bus_word(b) == w) return b;
  return std::nullopt;
}

std::string_view usb_transport_word(UsbTransport t) {
  switch (t) {
    case UsbTransport::BulkOnly: return "bulk_only";
    case UsbTransport::Uas: return "uas";
    case UsbTransport::Unknown: return "unknown";
  }
  return "unknown";
}

std::optional<UsbTransport> usb_transport_from_word(std::string_view w) {
  for (auto t : {UsbTransport::BulkOnly, UsbTransport::Uas, UsbTransport::Unknown})
    if (usb_transport_word(t) == w) return t;
  return std::nullopt;
}

}  // namespace morva
