// The setup pages of the three local operations: the shared header with the
// inventory row, the disk lists, the image and restore sections, the advanced
// and verification settings and the start button.
#pragma once

#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

void local_setup_page_ui(LocalPages& page, float width);
void local_setup_header_ui(LocalPages& page);
void disk_refresh_button_ui(LocalPages& page, bool with_hover);
// Draws a disk list and updates `selection`; the list never chooses
// `never_preselect` by itself.
void disk_selection_list_ui(LocalPages& page, const char* id, std::optional<std::size_t>& selection, bool& show_all,
                            bool destination, std::optional<std::size_t> never_preselect);
void advanced_settings_ui(LocalPages& page, bool read_side, bool write_side);
void verification_settings_ui(ui::Language language, bool& validate_image, bool& verify_hashes,
                              bool& verify_destination);
void local_partition_preview_ui(LocalPages& page, bool destination);
void restore_image_choose_ui(LocalPages& page);
void recheck_image_button(LocalPages& page);
// While the native file dialog is unavailable: an editable path field in its
// place (empty `current` shows an empty field). Returns the typed path once
// the user finished editing it (Enter or leaving the field).
std::optional<std::filesystem::path> dialog_path_entry_ui(LocalPages& page, const char* id,
                                                          const std::optional<std::filesystem::path>& current);

void image_destination_section_ui(LocalPages& page);

}  // namespace morva::local_pages
