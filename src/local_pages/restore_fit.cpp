#include "local_pages/restore_fit.hpp"

#include "local_pages/local_setup_start.hpp"

namespace morva::local_pages {
namespace {

std::optional<RestoreFitAsk> restore_fit_ask_now(const LocalPages& page) {
  if (page.window.operation != ui::OperationKind::LocalImageToLocalDisk || page.setup.restore_to_regular_file)
    return std::nullopt;
  const auto& image = page.pages.restore_image_path;
  const auto disk = selected_destination(page);
  if (!image || !disk || !disk->logical_sector_bytes || *disk->logical_sector_bytes == 0) return std::nullopt;
  return RestoreFitAsk{*image, disk->serial.value_or(""), disk->size_bytes, *disk->logical_sector_bytes,
                       page.setup.repair_gpt};
}

}  // namespace

void restore_fit_poll(LocalPages& page) {
  LocalPagesState& pages = page.pages;
  if (pages.restore_fit_worker.running()) {
    std::optional<imaging::RestoreFit> answer;
    if (pages.restore_fit_worker.poll(answer) == page_parts::WorkerEnd::Pending) return;
    // A worker that failed leaves the fit unknown; the job checks it anyway.
    pages.restore_fit = answer ? std::move(*answer) : imaging::RestoreFit{};
  }
  const auto ask = restore_fit_ask_now(page);
  if (!ask || ask == pages.restore_fit_asked) return;
  pages.restore_fit.reset();
  pages.restore_fit_asked = ask;
  const RestoreFitAsk question = *ask;
  auto started = pages.restore_fit_worker.start(
      page.window.services.spawn, "morva-restore-fit", [question]() -> std::optional<imaging::RestoreFit> {
        auto fit = imaging::restore_fit_from_index(question.image, question.capacity_bytes, question.sector_bytes,
                                                   question.repair_gpt);
        return fit ? std::move(*fit) : imaging::RestoreFit{};
      });
  if (!started) pages.restore_fit = imaging::RestoreFit{};
}

const imaging::RestoreFit* restore_fit_current(const LocalPages& page) {
  const LocalPagesState& pages = page.pages;
  if (pages.restore_fit_worker.running() || !pages.restore_fit) return nullptr;
  const auto ask = restore_fit_ask_now(page);
  if (!ask || ask != pages.restore_fit_asked) return nullptr;
  return &*pages.restore_fit;
}

}  // namespace morva::local_pages
