// The setup pages of the three local operations: the shared header with the
// inventory row, the disk lists, the image and restore sections, the advanced
// and verification settings and the start button.
#pragma once

#include "app/app.hpp"

namespace morva::app {

void local_setup_page_ui(App& app, float width);
void local_setup_header_ui(App& app);
void disk_refresh_button_ui(App& app, bool with_hover);
// Returns the new selection.
void disk_selection_list_ui(App& app, const char* id, std::optional<std::size_t>& selection, bool& show_all,
                            bool destination);
void advanced_settings_ui(App& app, bool read_side, bool write_side);
void verification_settings_ui(Language language, bool& validate_image, bool& verify_hashes, bool& verify_destination);
void local_partition_preview_ui(App& app, bool destination);
void restore_image_choose_ui(App& app);
void recheck_image_button(App& app);
// While the native file dialog is unavailable: an editable path field in its
// place (empty `current` shows an empty field). Returns the typed path once
// the user finished editing it (Enter or leaving the field).
std::optional<std::filesystem::path> dialog_path_entry_ui(App& app, const char* id,
                                                          const std::optional<std::filesystem::path>& current);

}  // namespace morva::app
