#include "disk_list/disk_cards.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

#include "disk_list/disk_texts.hpp"
#include "ui/language.hpp"

namespace morva::page_parts {
namespace {

// Decodes UTF-8 into scalar values; a malformed byte reads as U+FFFD.
std::vector<UChar32> scalars(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

std::string utf8(const std::vector<UChar32>& cs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) append_utf8(out, cs[i]);
  return out;
}

bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// Joins the parts that are not empty.
std::string join(std::initializer_list<std::string> parts, std::string_view sep = " \u00b7 ") {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

// The operating system's own name of the disk beside its path, so that the
// user can match a card with what lsblk lists; empty when there is none.
std::string device_name_part(const disk::LocalDisk& disk) {
  return disk.device_name ? display_escape(*disk.device_name) : std::string();
}

std::string connection_or(ui::Language l, const disk::LocalDisk& disk, const char* en, const char* es) {
  return disk.connection ? connection_text(*disk.connection) : std::string(tr(l, en, es));
}

}  // namespace

std::string display_escape(std::string_view text) {
  std::string out;
  const auto cs = scalars(text);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const UChar32 c = cs[i];
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\'': out += "\\'"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    const bool extend = u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    if ((extend && i == 0) || (!extend && !printable(c))) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string text_ellipsize_middle(std::string_view text, std::size_t limit) {
  const auto cs = scalars(text);
  if (limit < 2) limit = 2;
  if (cs.size() <= limit) return std::string(text);
  const std::size_t head = limit / 2 - 1;
  const std::size_t tail = limit - limit / 2;
  return utf8(cs, 0, head) + "\u2026" + utf8(cs, cs.size() - tail, cs.size());
}

std::string disk_summary_line(ui::Language l, const disk::LocalDisk& disk) {
  const std::string model =
      disk.model ? display_escape(*disk.model) : std::string(tr(l, "Unknown model", "Modelo desconocido"));
  return join({model, format_byte_size(disk.size_bytes), display_escape(disk.path), device_name_part(disk)});
}

std::string source_disk_card_text(ui::Language l, const disk::LocalDisk& disk) {
  return join({std::string(disk_kind_label(disk.kind, l)), display_escape(disk.path), device_name_part(disk),
               format_byte_size(disk.size_bytes),
               connection_or(l, disk, "Connection details unavailable", "Detalles de conexión no disponibles")});
}

std::string destination_disk_card_text(ui::Language l, const disk::LocalDisk& disk, bool eligible,
                                       std::string_view reason) {
  std::string out = disk_summary_line(l, disk) + "\n" +
                    join({std::string(disk_kind_label(disk.kind, l)),
                          eligible ? tr(l, "Available", "Disponible") : tr(l, "Protected", "Protegido"),
                          connection_or(l, disk, "Connection unavailable", "Conexión no disponible")});
  if (!eligible) {
    out += "\n";
    out += reason;
  }
  return out;
}

std::pair<bool, std::string> source_eligibility_text(ui::Language l, const disk::LocalDisk& disk) {
  const auto reason = disk::local_disk_ineligibility_reason(disk);
  if (!reason)
    return {true, tr(l, "Eligible read-only source; live changes may be observed",
                     "Origen de solo lectura apto; se pueden observar cambios en vivo")};
  return {false, std::string(ineligibility_reason_text(l, *reason))};
}

bool disk_listed_by_default(const disk::LocalDisk& disk) {
  return disk.kind == disk::DiskKind::ExternalUsb && disk.usb_identity_verified && disk.connection &&
         disk.connection->bus == ConnectionBus::Usb;
}

bool disk_listed_by_default_remote(const disk::LocalDisk& disk) {
  return disk.kind == disk::DiskKind::ExternalUsb && disk.usb_identity_verified;
}

std::string endpoint_disk_card_text(ui::Language l, const disk::LocalDisk& disk) {
  return join({std::string(disk_kind_label(disk.kind, l)), text_ellipsize_middle(display_escape(disk.path), 46),
               device_name_part(disk), format_byte_size(disk.size_bytes),
               connection_or(l, disk, "Connection details unavailable", "Detalles de conexión no disponibles")});
}

std::vector<std::size_t> disk_list_entries(const std::vector<disk::LocalDisk>& disks, bool show_all) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < disks.size(); ++i)
    if (show_all || disk_listed_by_default(disks[i])) out.push_back(i);
  return out;
}

bool destination_lock_free(const disk::LocalDisk& disk) {
  auto busy = destination_lock_probe(disk);
  return busy && !*busy;
}

DiskListDecision disk_list_decide(const std::vector<disk::LocalDisk>& disks, std::optional<std::size_t> selection,
                                  bool show_all, DiskListRole role, ui::Language language,
                                  bool (*destination_ok)(const disk::LocalDisk&), DiskListEligible eligible_text,
                                  std::optional<std::size_t> never_preselect) {
  if (selection && *selection >= disks.size()) selection.reset();
  if (selection && !show_all && !disk_listed_by_default(disks[*selection])) selection.reset();
  if (selection && role == DiskListRole::Destination && !destination_ok(disks[*selection])) selection.reset();
  if (!selection) {
    const auto entries = disk_list_entries(disks, show_all);
    if (entries.size() == 1 && entries.front() != never_preselect &&
        eligible_text(language, disks[entries.front()]).first)
      selection = entries.front();
  }
  return DiskListDecision{selection, selection.has_value()};
}

}  // namespace morva::page_parts
