// The decisions of the local setup pages that need no drawing: the start
// rules with their refusals, the re-selection hints around an inventory, the
// choice and check of the restore page's image, and the re-check start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

// The chosen disks copied from the list (none when an index does not resolve).
std::optional<disk::LocalDisk> selected_source(const LocalPages& page);
std::optional<disk::LocalDisk> selected_destination(const LocalPages& page);

void setup_start_clone(LocalPages& page);
void setup_start_disk_image(LocalPages& page);
void setup_start_file_image(LocalPages& page);
void setup_start_restore_disk(LocalPages& page);
void setup_start_restore_file(LocalPages& page);

// Whether each page's start button is enabled.
bool setup_start_enabled(const LocalPages& page);

// Takes a picked image for the restore page and checks its sidecars.
void restore_image_pick(LocalPages& page, const std::filesystem::path& path);
void recheck_image_start(LocalPages& page);

// Called when an inventory starts and when its successful result was applied.
void local_inventory_hints_capture(LocalPages& page);
void local_inventory_hints_apply(LocalPages& page);

}  // namespace morva::local_pages
