// The image destination section of "Local disk to local image": the format,
// the save dialog and the name check.
#include <imgui.h>

#include "disk_list/disk_list_choices.hpp"
#include "local_pages/local_pages.hpp"
#include "local_pages/local_setup_choices.hpp"
#include "local_pages/local_setup_page.hpp"
#include "ui/widgets.hpp"

namespace morva::local_pages {

// Runs once per frame and keeps no state of its own: each widget reads page.setup, and an answer
// is written straight back. The format is handled before the path entry, so a path typed in the
// same frame gets the extension of the format just chosen.
void image_destination_section_ui(LocalPages& page) {
  const ui::Language l = page.window.language;
  LocalSetup& setup = page.setup;
  ui::label(tr(l, "2  Image destination", "2  Destino de imagen"));
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Format", "Formato"));
  ImGui::SameLine();
  if (auto chosen = page_parts::image_format_choices("image-format", setup.image_format,
                                                     page_parts::image_format_local_text, l, 150.0f))
    image_format_choose(setup, *chosen);
  ImGui::SameLine();
  // The button is evaluated first, so it is drawn even when no save dialog service is set; a click
  // then does nothing.
  if (ui::button(tr(l, "Save image\u2026", "Guardar imagen\u2026"), "save-image") && page.window.services.save_dialog)
    image_save_dialog_answer(page, page.window.services.save_dialog(image_save_dialog_request(page)));
  if (auto typed = dialog_path_entry_ui(page, "image-path-entry", setup.image_path))
    setup.image_path = page_parts::image_path_with_format_extension(*typed, setup.image_format);
  // The test for a path must come first, since the name check dereferences it. No path and a name
  // that is not simple both end in the error text below.
  if (setup.image_path && page_parts::image_file_name_is_simple(*setup.image_path)) {
    const std::string text =
        setup.image_path->filename().string() + " + " + tr(l, "metadata (.meta.ini)", "metadatos (.meta.ini)");
    ui::label(text);
    ui::hover_text(setup.image_path->string() + "\n\nSHA-256: " + setup.image_path->string() + ".meta.ini");
  } else {
    ui::error_text(tr(l, "Choose a simple filename without path separators.",
                      "Elija un nombre de archivo simple, sin separadores de ruta."));
  }
}

}  // namespace morva::local_pages
