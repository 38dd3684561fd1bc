#include "local_pages/replacement_request.hpp"

#include "local_pages/local_setup_start.hpp"

namespace morva::local_pages {

const ReplacementPlan* request_replacement_plan(const LocalJobRequest& request) {
  if (auto* r = std::get_if<FileImageReplacingRequest>(&request)) return &r->replacement;
  if (auto* r = std::get_if<DiskImageReplacingRequest>(&request)) return &r->replacement;
  return nullptr;
}

Result<std::optional<ReplacementPlan>> replacement_plan_for_image(const std::filesystem::path& image) {
  std::optional<ReplacementConsent> existing = MORVA_TRY(image_companion_files_existing(image));
  if (!existing) return std::optional<ReplacementPlan>{};
  ReplacementPlan plan = MORVA_TRY(replacement_directories_allocate(std::move(*existing)));
  return std::optional<ReplacementPlan>(std::move(plan));
}

Status request_staging_cleanup(const LocalJobRequest& request) {
  const ReplacementPlan* plan = request_replacement_plan(request);
  if (!plan) return {};
  return replacement_staging_cleanup(*plan);
}

bool request_staging_cleanup_reported(LocalPages& page, const LocalJobRequest& request) {
  auto cleaned = request_staging_cleanup(request);
  if (cleaned) return true;
  local_status_set(page, "Overwrite staging cleanup failed: " + cleaned.error().message());
  return false;
}

void pending_request_drop_on_close(LocalPages& page) {
  std::optional<LocalJobRequest> request = std::exchange(page.pages.pending_request, std::nullopt);
  page.pending_confirmed_request = false;
  if (request) request_staging_cleanup_reported(page, *request);
}

}  // namespace morva::local_pages
