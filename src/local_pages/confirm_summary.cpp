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

std::string_view image_format_name(ui::Language l, morva::imaging::ImageFormat f) {
  switch (f) {
    case morva::imaging::ImageFormat::Raw: return tr(l, "Raw", "Sin comprimir");
    case morva::imaging::ImageFormat::Gzip: return "Gzip";
    case morva::imaging::ImageFormat::Zstandard: return "Zstandard";
    case morva::imaging::ImageFormat::Lz4: return "LZ4";
  }
  return "";
}

ConfirmationContent confirmation_content(ui::Language l, const imaging::LocalJobRequest& request) {
  ConfirmationContent out;
  auto yes_no = [&](bool v) { return std::string(v ? tr(l, "Yes", "Sí") : "No"); };
  auto format = [&](morva::imaging::ImageFormat f) { return std::string(image_format_name(l, f)); };
  const char* kSource = tr(l, "Source", "Origen");
  const char* kDestination = tr(l, "Destination", "Destino");
  const char* kFormat = tr(l, "Format", "Formato");
  const char* kReplace = tr(l, "Image to replace", "Imagen que se reemplazará");
  const char* kRepair = tr(l, "GPT backup-header repair requested", "Reparación de cabecera GPT solicitada");
  const imaging::LocalJobKind kind = imaging::kind_of(request);
  if (kind == imaging::LocalJobKind::FileImage || kind == imaging::LocalJobKind::RestoreToFile ||
      kind == imaging::LocalJobKind::Recheck)
    return out;
  const disk::LocalDisk* source = imaging::source_disk_of(request);
  const disk::LocalDisk* destination = imaging::destination_disk_of(request);
  // A replacing disk image lists no slow source.
  if (source && kind != imaging::LocalJobKind::DiskImageReplacing) slow_line(out.slow_drive_lines, "Source", *source);
  if (destination) slow_line(out.slow_drive_lines, "Destination", *destination);
  if (const auto* file = imaging::source_file_of(request))
    out.rows.push_back(row(tr(l, "Source file", "Archivo de origen"), file->string()));
  if (source) out.rows.push_back(row(kSource, page_parts::disk_details_text(l, *source)));
  if (const auto* image = imaging::image_path_of(request)) {
    const char* label = imaging::replacement_plan_of(request) ? kReplace
                        : kind == imaging::LocalJobKind::RestoreToDisk
                            ? tr(l, "Image", "Imagen")
                            : tr(l, "New image path", "Nueva ruta de imagen");
    out.rows.push_back(row(label, image->string()));
  }
  if (destination) out.rows.push_back(row(kDestination, page_parts::disk_details_text(l, *destination)));
  if (const auto f = imaging::image_format_of(request)) out.rows.push_back(row(kFormat, format(*f)));
  if (const auto repair = imaging::repair_gpt_of(request)) out.rows.push_back(row(kRepair, yes_no(*repair)));
  return out;
}

}  // namespace morva::local_pages
