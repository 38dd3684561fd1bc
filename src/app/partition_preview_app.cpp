/*
 * Ties the chosen local source and destination disks to their partition preview slots. Drawing
 * code calls local_preview_frame for one side, which clears the slot or requests and starts a
 * preview, while local_previews_poll handles the workers of both sides. Each of the two then
 * refreshes the running flags in App, which merely mirror whether a slot holds a worker.
 */
#include "app/partition_preview_app.hpp"

#include "app/disk_cards.hpp"
#include "app/disk_texts.hpp"

namespace morva::app {
namespace {

PreviewWorkerSlot& side(App& app, bool destination) {
  return destination ? app.destination_preview : app.source_preview;
}

void mirror_running(App& app) {
  app.source_preview_running = app.source_preview.worker.has_value();
  app.destination_preview_running = app.destination_preview.worker.has_value();
}

}  // namespace

void local_previews_poll(App& app) {
  preview_worker_poll(app.source_preview, app.event_log, kLocalSourcePreviewCategory);
  preview_worker_poll(app.destination_preview, app.event_log, kLocalDestinationPreviewCategory);
  mirror_running(app);
}

PreviewSlot local_preview_frame(App& app, bool destination, const std::optional<LocalDisk>& disk) {
  PreviewWorkerSlot& slot = side(app, destination);
  // The `disk` test comes first because both eligibility checks dereference it. The two sides
  // follow different rules, so a disk accepted as source may be refused as destination.
  const bool eligible = disk && (destination ? disk_protection_text(app.language, *disk).first
                                             : source_eligibility_text(app.language, *disk).first);
  if (!eligible) {
    preview_slot_clear(slot);
  } else {
    preview_slot_request(slot, local_preview_key(*disk));
    preview_slot_start_local(slot, *disk, app.services.spawn);
  }
  mirror_running(app);
  return preview_panel_slot(slot);
}

bool local_previews_idle(const App& app) {
  return !app.source_preview.worker.has_value() && !app.destination_preview.worker.has_value();
}

// No result yet, a successful result and other failure classes all give false.
bool local_preview_access_denied(const App& app, bool destination) {
  const PreviewWorkerSlot& slot = destination ? app.destination_preview : app.source_preview;
  if (!slot.result) return false;
  const auto* failure = std::get_if<PreviewFailure>(&*slot.result);
  return failure && failure->error_class == PreviewErrorClass::AccessDenied;
}

}  // namespace morva::app
