#include "local_pages/local_previews.hpp"

#include "page_parts/disk_cards.hpp"
#include "page_parts/disk_texts.hpp"

namespace morva::app {
namespace {

PreviewWorkerSlot& side(LocalPages& page, bool destination) {
  return destination ? page.destination_preview : page.source_preview;
}

void mirror_running(LocalPages& page) {
  page.source_preview_running = page.source_preview.worker.has_value();
  page.destination_preview_running = page.destination_preview.worker.has_value();
}

}  // namespace

void local_previews_poll(LocalPages& page) {
  preview_worker_poll(page.source_preview, page.window.event_log, kLocalSourcePreviewCategory);
  preview_worker_poll(page.destination_preview, page.window.event_log, kLocalDestinationPreviewCategory);
  mirror_running(page);
}

PreviewSlot local_preview_frame(LocalPages& page, bool destination, const std::optional<LocalDisk>& disk) {
  PreviewWorkerSlot& slot = side(page, destination);
  const bool eligible = disk && (destination ? disk_protection_text(page.window.language, *disk).first
                                             : source_eligibility_text(page.window.language, *disk).first);
  if (!eligible) {
    preview_slot_clear(slot);
  } else {
    preview_slot_request(slot, local_preview_key(*disk));
    preview_slot_start_local(slot, *disk, page.window.services.spawn);
  }
  mirror_running(page);
  return preview_panel_slot(slot);
}

bool local_preview_access_denied(const LocalPages& page, bool destination) {
  const PreviewWorkerSlot& slot = destination ? page.destination_preview : page.source_preview;
  if (!slot.result) return false;
  const auto* failure = std::get_if<PreviewFailure>(&*slot.result);
  return failure && failure->error_class == PreviewErrorClass::AccessDenied;
}

}  // namespace morva::app
