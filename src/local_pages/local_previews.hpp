// The two partition previews of the local setup pages: the per-frame
// poll of both slots, and the frame step of one page's preview (ask for the
// selected disk, start a worker when the slot is idle, what the panel draws).
#pragma once

#include <optional>

#include "disk_list/partition_preview_slot.hpp"
#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

// Polls the source slot ("Local source preview") and the destination slot
// ("Local destination preview") without waiting.
void local_previews_poll(LocalPages& page);

// For the selected disk of one side (none: nothing selected): clears the slot
// when the disk is not eligible, otherwise asks for its key and starts a worker
// when the slot is idle. Returns what the panel draws.
page_parts::PreviewSlot local_preview_frame(LocalPages& page, bool destination,
                                            const std::optional<disk::LocalDisk>& disk);

// Whether the side's preview failed for lack of access.
bool local_preview_access_denied(const LocalPages& page, bool destination);

}  // namespace morva::local_pages
