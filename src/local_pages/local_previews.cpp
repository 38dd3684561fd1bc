#include "local_pages/local_previews.hpp"

#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"

namespace morva::local_pages {
namespace {

page_parts::PreviewWorkerSlot& side(LocalPages& page, bool destination) {
  return destination ? page.destination_preview : page.source_preview;
}

void mirror_running(LocalPages& page) {
  page.source_preview_running = page.source_preview.worker.has_value();
  page.destination_preview_running = page.destination_preview.worker.has_value();
}

}  // namespace

void local_previews_poll(LocalPages& page) {
  page_parts::preview_worker_poll(page.source_preview, page.window.event_log, page_parts::kLocalSourcePreviewCategory);
  page_parts::preview_worker_poll(page.destination_preview, page.window.event_log,
                                  page_parts::kLocalDestinationPreviewCategory);
  mirror_running(page);
}

page_parts::PreviewSlot local_preview_frame(LocalPages& page, bool destination,
                                            const std::optional<disk::LocalDisk>& disk) {
  page_parts::PreviewWorkerSlot& slot = side(page, destination);
  const bool eligible = disk && (destination ? page_parts::disk_protection_text(page.window.language, *disk).first
                                             : page_parts::source_eligibility_text(page.window.language, *disk).first);
  if (!eligible) {
    page_parts::preview_slot_clear(slot);
  } else {
    page_parts::preview_slot_request(slot, page_parts::local_preview_key(*disk));
    page_parts::preview_slot_start_local(slot, *disk, page.window.services.spawn);
  }
  mirror_running(page);
  return page_parts::preview_panel_slot(slot);
}

bool local_preview_access_denied(const LocalPages& page, bool destination) {
  const page_parts::PreviewWorkerSlot& slot = destination ? page.destination_preview : page.source_preview;
  if (!slot.result) return false;
  const auto* failure = std::get_if<page_parts::PreviewFailure>(&*slot.result);
  return failure && failure->error_class == page_parts::PreviewErrorClass::AccessDenied;
}

}  // namespace morva::local_pages
