// The decisions of the local setup pages that need no drawing: the start
// rules with their refusals, the re-selection hints around an inventory, the
// choice and check of the restore page's image, and the re-check start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace morva::app {

// The chosen disks copied from the list (none when an index does not resolve).
std::optional<LocalDisk> selected_source(const App& app);
std::optional<LocalDisk> selected_destination(const App& app);

void setup_start_clone(App& app);
void setup_start_disk_image(App& app);
void setup_start_file_image(App& app);
void setup_start_restore_disk(App& app);
void setup_start_restore_file(App& app);

// Whether each page's start button is enabled.
bool setup_start_enabled(const App& app);

// The files of the image set that exist (the image and its sidecars).
Result<std::vector<std::filesystem::path>> image_companion_files_existing(const std::filesystem::path& image);

// Takes a picked image for the restore page and checks its sidecars.
void restore_image_pick(App& app, const std::filesystem::path& path);
void recheck_image_start(App& app);

// Called when an inventory starts and when its successful result was applied.
void local_inventory_hints_capture(App& app);
void local_inventory_hints_apply(App& app);

}  // namespace morva::app
