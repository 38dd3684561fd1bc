#include "local_pages/confirm_summary.hpp"

#include "disk_list/disk_texts.hpp"
#include "ui/language.hpp"

namespace morva::local_pages {
namespace {

std::string row(const char* label, const std::string& value) { return std::string(label) + ": " + value; }

void slow_line(std::vector<std::string>& out, const char* label, const disk::LocalDisk& disk) {
  if (!slow_usb_drive(disk.connection)) return;
  out.push_back(std::string(label) + ": " + disk.path + " (" + page_parts::connection_text(*disk.connection) + ")");
}

}  // namespace

bool slow_usb_drive(const std::optional<ConnectionInfo>& c) {
  return c && c->bus == ConnectionBus::Usb && c->usb_speed_kbps && !c->usb_speed_is_lower_bound &&
         *c->usb_speed_kbps <= 480000;
}

std::string_view image_format_name(ui::Language l, morva::ImageFormat f) {
  switch (f) {
    case morva::ImageFormat::Raw: return tr(l, "Raw", "Sin comprimir");
    case morva::ImageFormat::Gzip: return "Gzip";
    case morva::ImageFormat::Zstandard: return "Zstandard";
    case morva::ImageFormat::Lz4: return "LZ4";
  }
  return "";
}

ConfirmationContent confirmation_content(ui::Language l, const LocalJobRequest& request) {
  ConfirmationContent out;
  auto yes_no = [&](bool v) { return std::string(v ? tr(l, "Yes", "Sí") : "No"); };
  auto format = [&](morva::ImageFormat f) { return std::string(image_format_name(l, f)); };
  const char* kSource = tr(l, "Source", "Origen");
  const char* kDestination = tr(l, "Destination", "Destino");
  const char* kFormat = tr(l, "Format", "Formato");
  const char* kReplace = tr(l, "Image to replace", "Imagen que se reemplazará");
  const char* kRepair = tr(l, "GPT backup-header repair requested", "Reparación de cabecera GPT solicitada");
  if (auto* r = std::get_if<FileImageReplacingRequest>(&request)) {
    out.rows.push_back(row(tr(l, "Source file", "Archivo de origen"), r->source_path.string()));
    out.rows.push_back(row(kReplace, r->replacement.consent.image.string()));
    out.rows.push_back(row(kFormat, format(r->image_format)));
  } else if (auto* r = std::get_if<DiskImageReplacingRequest>(&request)) {
    out.rows.push_back(row(kSource, page_parts::disk_details_text(l, r->source)));
    out.rows.push_back(row(kReplace, r->replacement.consent.image.string()));
    out.rows.push_back(row(kFormat, format(r->image_format)));
  } else if (auto* r = std::get_if<CloneRequest>(&request)) {
    slow_line(out.slow_drive_lines, "Source", r->source);
    slow_line(out.slow_drive_lines, "Destination", r->destination);
    out.rows.push_back(row(kSource, page_parts::disk_details_text(l, r->source)));
    out.rows.push_back(row(kDestination, page_parts::disk_details_text(l, r->destination)));
    out.rows.push_back(row(kRepair, yes_no(r->repair_gpt)));
  } else if (auto* r = std::get_if<DiskImageRequest>(&request)) {
    slow_line(out.slow_drive_lines, "Source", r->source);
    out.rows.push_back(row(kSource, page_parts::disk_details_text(l, r->source)));
    out.rows.push_back(row(tr(l, "New image path", "Nueva ruta de imagen"), r->output_path.string()));
    out.rows.push_back(row(kFormat, format(r->image_format)));
  } else if (auto* r = std::get_if<RestoreToDiskRequest>(&request)) {
    slow_line(out.slow_drive_lines, "Destination", r->destination);
    out.rows.push_back(row(tr(l, "Image", "Imagen"), r->image_path.string()));
    out.rows.push_back(row(kDestination, page_parts::disk_details_text(l, r->destination)));
    out.rows.push_back(row(kRepair, yes_no(r->repair_gpt)));
  }
  return out;
}

}  // namespace morva::local_pages
