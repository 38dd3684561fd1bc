#include "local_pages/replacement_request.hpp"

#include "local_pages/local_setup_start.hpp"

namespace morva::local_pages {

Result<std::optional<imaging::ReplacementPlan>> replacement_plan_for_image(const std::filesystem::path& image) {
  std::optional<imaging::ReplacementConsent> existing = MORVA_TRY(imaging::image_companion_files_existing(image));
  if (!existing) return std::optional<imaging::ReplacementPlan>{};
  imaging::ReplacementPlan plan = MORVA_TRY(imaging::replacement_directories_allocate(std::move(*existing)));
  return std::optional<imaging::ReplacementPlan>(std::move(plan));
}

Status request_staging_cleanup(const imaging::LocalJobRequest& request) {
  const imaging::ReplacementPlan* plan = imaging::replacement_plan_of(request);
  if (!plan) return {};
  return imaging::replacement_staging_cleanup(*plan);
}

bool request_staging_cleanup_reported(LocalPages& page, const imaging::LocalJobRequest& request) {
  auto cleaned = request_staging_cleanup(request);
  if (cleaned) return true;
  local_status_set(page, "Overwrite staging cleanup failed: " + cleaned.error().message());
  return false;
}

void pending_request_drop_on_close(LocalPages& page) {
  std::optional<imaging::LocalJobRequest> request = std::exchange(page.pages.pending_request, std::nullopt);
  page.pending_confirmed_request = false;
  if (request) request_staging_cleanup_reported(page, *request);
}

}  // namespace morva::local_pages
