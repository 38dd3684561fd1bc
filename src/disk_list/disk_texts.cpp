#include "disk_list/disk_texts.hpp"

#include <cstdio>

#include "disk/debug_text.hpp"
#include "disk/destination_lock.hpp"
#include "disk/usb_connection.hpp"
#include "ui/log_text_chunks.hpp"

namespace morva::page_parts {

using ui::tr;

std::string_view disk_protection_class_text(disk::DiskProtection p, ui::Language l) {
  switch (p) {
    case disk::DiskProtection::Eligible: return "";
    case disk::DiskProtection::SystemBootOrSwap:
      return tr(l, "Protected: system, boot, or swap disk", "Protegido: disco de sistema, arranque o intercambio");
    case disk::DiskProtection::HostsExecutable:
      return tr(l, "Protected: disk hosting this executable", "Protegido: disco que aloja este ejecutable");
    case disk::DiskProtection::UnknownDeviceType:
      return tr(l, "Protected: unknown device type", "Protegido: tipo de dispositivo desconocido");
    case disk::DiskProtection::NotEligibleByPolicy:
      return tr(l, "Protected: disk is not eligible under current policy",
                "Protegido: disco no apto según la política actual");
    case disk::DiskProtection::TransportNotValidated:
      return tr(l, "Protected: transport is not validated", "Protegido: el transporte no está validado");
    case disk::DiskProtection::HostMappingUnresolved:
      return tr(l, "Protected: device or host mapping is unresolved",
                "Protegido: no se ha resuelto la correspondencia del dispositivo o del equipo");
    case disk::DiskProtection::UsbAncestryUnverified:
      return tr(l, "Protected: USB ancestry is unverified", "Protegido: no se ha verificado la conexión USB");
  }
  return "";
}

std::string_view ineligibility_reason_text(ui::Language l, std::string_view english) {
  static constexpr std::pair<const char*, const char*> kReasons[] = {
      {"Disk transport is unknown", "Transporte del disco desconocido"},
      {"Disk capacity is unknown or zero", "Capacidad del disco desconocida o cero"},
      {"Disk connection bus is missing or inconsistent", "Falta el bus del disco o es inconsistente"},
      {"Disk serial number is missing or could not be verified", "Falta el número de serie o no se pudo verificar"},
      {"USB device identity or ancestry verification failed; see Log",
       "No se pudo verificar la identidad o conexión USB; consulte el registro"},
  };
  if (l == ui::Language::English) return english;
  for (const auto& [en, es] : kReasons)
    if (english == en) return tr(l, en, es);
  return tr(l, "Disk logical sector size is missing, invalid, or inconsistent with capacity",
            "Tamaño de sector lógico ausente, inválido o inconsistente con la capacidad");
}

std::string_view disk_kind_label(disk::DiskKind k, ui::Language l) {
  switch (k) {
    case disk::DiskKind::ExternalUsb: return tr(l, "USB external", "USB externo");
    case disk::DiskKind::Internal: return tr(l, "Internal disk", "Disco interno");
    case disk::DiskKind::OtherExternal: return tr(l, "External disk", "Disco externo");
    case disk::DiskKind::Unknown: return tr(l, "Unknown disk", "Disco desconocido");
  }
  return "";
}

std::string format_byte_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string connection_summary_text(const ConnectionInfo& c) {
  std::string bus = "Unknown interface";
  if (c.bus) {
    switch (*c.bus) {
      case ConnectionBus::Usb: bus = "USB"; break;
      case ConnectionBus::Nvme: bus = "NVMe"; break;
      case ConnectionBus::Sata: bus = "SATA"; break;
      case ConnectionBus::Scsi: bus = "SCSI"; break;
      case ConnectionBus::Other: bus = "Other"; break;
      case ConnectionBus::Unknown: bus = "Unknown interface"; break;
    }
  }
  if (c.bus != ConnectionBus::Usb) return bus;
  std::string speed = "speed unknown";
  if (c.usb_speed_kbps) {
    uint64_t k = *c.usb_speed_kbps;
    if (k % 1'000'000 == 0)
      speed = std::to_string(k / 1'000'000) + " Gbps";
    else if (k % 1000 != 0)
      speed = std::to_string(k) + " kbps";
    else
      speed = std::to_string(k / 1000) + " Mbps";
    if (c.usb_speed_is_lower_bound) speed = "\u2265" + speed;
  }
  std::string transport = "transport unknown";
  if (c.active_transport == UsbTransport::BulkOnly) transport = "Bulk Only";
  if (c.active_transport == UsbTransport::Uas) transport = "UAS";
  return bus + " \u00b7 " + speed + " \u00b7 " + transport;
}

std::string connection_text(const ConnectionInfo& c) {
  std::string s = connection_summary_text(c);
  if (c.vendor_id && c.product_id) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", *c.vendor_id, *c.product_id);
    s += " \u00b7 ";
    s += ids;
  }
  return s;
}

std::string disk_details_text(ui::Language l, const disk::LocalDisk& d) {
  bool es = l == ui::Language::Spanish;
  std::string s;
  s += std::string(es ? "Ruta" : "Path") + ": " + d.path + "\n";
  if (d.device_name) s += std::string(es ? "Dispositivo Linux" : "Linux device") + ": " + *d.device_name + "\n";
  s += std::string(es ? "Capacidad" : "Capacity") + ": " + format_byte_size(d.size_bytes) + "\n";
  s += std::string(es ? "Modelo" : "Model") + ": " + d.model.value_or("Unknown") + "\n";
  s += std::string(es ? "Número de serie" : "Serial") + ": " + d.serial.value_or("Unknown") + "\n";
  s += std::string(es ? "Sector lógico" : "Logical sector") + ": " +
       (d.logical_sector_bytes ? std::to_string(*d.logical_sector_bytes) + " bytes"
                               : std::string(es ? "Desconocido" : "Unknown")) +
       "\n";
  if (d.connection)
    s += connection_text(*d.connection);
  else
    s += es ? "Detalles de conexión no disponibles" : "Connection details unavailable";
  return s;
}

Result<bool> destination_lock_probe(const disk::LocalDisk& disk) {
  std::string key = MORVA_TRY(disk::destination_lock_key(disk.serial.value_or("")));
  return disk::destination_lock_probe_key(key);
}

std::pair<bool, std::string> disk_protection_text(ui::Language l, const disk::LocalDisk& d) {
  bool es = l == ui::Language::Spanish;
  disk::DiskProtection p = disk::local_disk_protection_class(d);
  if (p != disk::DiskProtection::Eligible) return {false, std::string(disk_protection_class_text(p, l))};
  auto busy = destination_lock_probe(d);
  if (!busy)
    return {false,
            es ? "No se puede verificar la disponibilidad del bloqueo" : "Cannot verify destination lock availability"};
  if (*busy) return {false, es ? "Ocupado en otra operación en curso" : "Busy in another running operation"};
  return {true, es ? "Disco apto; el acceso puede requerir permisos adicionales"
                   : "Eligible whole disk; disk access may require additional permissions"};
}

std::vector<std::string> disk_verification_report(const disk::LocalDisk& d, const disk::DiskSystem& sys) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string text = disk_details_text(ui::Language::English, d);
  text += "\nSource: ";
  auto reason = disk::local_disk_ineligibility_reason(d);
  text += reason ? *reason : "Eligible read-only source";
  text += "\nDestination: " + disk_protection_text(ui::Language::English, d).second;
  text += "\nClass: " + std::string(disk::disk_kind_name(d.kind));
  text += std::string("; USB ancestry verified: ") + flag(d.usb_identity_verified);
  text += std::string("; protection metadata known: ") + flag(d.protection_facts_complete);
  text += std::string("; executable mapping known: ") + flag(d.executable_host_known);
  text += std::string("; system: ") + flag(d.is_system);
  text += std::string("; boot: ") + flag(d.is_boot);
  text += std::string("; swap: ") + flag(d.hosts_page_file);
  text += std::string("; executable host: ") + flag(d.hosts_executable);
  if (d.kind == disk::DiskKind::ExternalUsb || d.usb_identity_verified) {
    auto check = disk::usb_identity_check(d, sys);
    text += "\n";
    text += check ? "Windows USB native identity and ancestry verified"
                  : "Windows USB verification failed: " + disk::error_with_kind_text(check.error());
  }
  return ui::log_text_chunks(text);
}

std::vector<std::string> disk_verification_report_lines(const std::vector<disk::LocalDisk>& disks,
                                                        const disk::DiskSystem& sys) {
  std::vector<std::string> lines;
  for (const auto& d : disks)
    for (auto& line : disk_verification_report(d, sys)) lines.push_back(std::move(line));
  return lines;
}

void disk_inventory_report_worker(const DiskInventoryRoutine& inventory, const DiskInventoryReportSender& send,
                                  const disk::DiskSystem& sys) {
  DiskInventoryReport report{inventory(), {}};
  if (report.disks)
    for (const auto& d : *report.disks) report.disk_reports.push_back(disk_verification_report(d, sys));
  if (send) send(std::move(report));
}

}  // namespace morva::page_parts
