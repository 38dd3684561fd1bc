// The image destination section of "Local disk to local image": the format,
// the save dialog and the name check.
#include <imgui.h>

#include "local_pages/local_pages.hpp"
#include "local_pages/local_setup_page.hpp"
#include "ui/widgets.hpp"
#include "local_pages/local_setup_page.hpp"

namespace morva::app {

const char* image_format_local_label(ImageFormat format, Language l) {
  switch (format) {
    case ImageFormat::Raw: return tr(l, "Raw", "Sin comprimir");
    case ImageFormat::Gzip: return "Gzip";
    case ImageFormat::Zstandard: return "Zstandard";
    case ImageFormat::Lz4: return "LZ4";
  }
  return "";
}

const char* image_format_remote_label(ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw: return "Raw (.dd)";
    case ImageFormat::Gzip: return "Gzip (.dd.gz)";
    case ImageFormat::Zstandard: return "Zstandard (.dd.zstd)";
    case ImageFormat::Lz4: return "LZ4 (.dd.lz4)";
  }
  return "";
}

void image_destination_section_ui(LocalPages& page) {
  const Language l = page.window.language;
  LocalSetup& setup = page.setup;
  ui::label(tr(l, "2  Image destination", "2  Destino de imagen"));
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Format", "Formato"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(150.0f);
  const char* preview = image_format_local_label(setup.image_format, l);
  const bool combo_open = ImGui::BeginCombo("###image-format", preview);
  ui::record_item(ui::DrawnItem{"image-format", "combo", preview, ui::item_enabled(), false, ImGui::GetItemRectMin(),
                                ImGui::GetItemRectMax()});
  if (combo_open) {
    for (ImageFormat f : {ImageFormat::Raw, ImageFormat::Gzip, ImageFormat::Zstandard, ImageFormat::Lz4}) {
      const std::string id = std::string("image-format-") + image_format_filter_pattern(f);
      const char* text = image_format_local_label(f, l);
      if (ImGui::Selectable(ui::widget_label(text, id).c_str(), f == setup.image_format) && f != setup.image_format) {
        setup.image_format = f;
        if (setup.image_path) setup.image_path = image_path_with_format_extension(*setup.image_path, f);
      }
      ui::record_item(ui::DrawnItem{id, "selectable", text, true, f == setup.image_format, ImGui::GetItemRectMin(),
                                    ImGui::GetItemRectMax()});
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  if (ui::button(tr(l, "Save image\u2026", "Guardar imagen\u2026"), "save-image")) {
    SaveDialogRequest request;
    const std::filesystem::path current = setup.image_path.value_or(std::filesystem::path("image"));
    request.folder = current.has_parent_path() ? current.parent_path() : std::filesystem::path(".");
    request.proposed_name = image_stem_from_path(current, page.window.services.wall_now);
    request.filter_name = tr(l, "Disk image", "Imagen de disco");
    request.filter_pattern = image_format_filter_pattern(setup.image_format);
    request.all_files_name = tr(l, "All files", "Todos los archivos");
    if (page.window.services.save_dialog) {
      auto chosen = page.window.services.save_dialog(request);
      if (!chosen) {
        page.pages.dialog_unavailable = chosen.error().message();
      } else {
        page.pages.dialog_unavailable.reset();
        if (*chosen) setup.image_path = image_path_with_format_extension(**chosen, setup.image_format);
      }
    }
  }
  if (auto typed = dialog_path_entry_ui(page, "image-path-entry", setup.image_path))
    setup.image_path = image_path_with_format_extension(*typed, setup.image_format);
  if (setup.image_path && image_file_name_is_simple(*setup.image_path)) {
    const std::string text = setup.image_path->filename().string() + " + " +
                             tr(l, "metadata (.meta.ini)", "metadatos (.meta.ini)");
    ui::label(text);
    ui::hover_text(setup.image_path->string() + "\n\nSHA-256: " + setup.image_path->string() + ".meta.ini");
  } else {
    ui::error_text(tr(l, "Choose a simple filename without path separators.",
                      "Elija un nombre de archivo simple, sin separadores de ruta."));
  }
}

}  // namespace morva::app
