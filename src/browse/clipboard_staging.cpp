#include "browse/clipboard_staging.hpp"

#include "core/cancellation.hpp"

namespace morva::browse {

Result<ExtractionSummary> image_entry_extract_for_clipboard(const OpenedImage& image, std::size_t partition_index,
                                                            std::string_view image_path, const TempPreviewFile& target,
                                                            const std::atomic<bool>& cancel, BrowseProgress& progress,
                                                            std::uint64_t remaining_budget,
                                                            std::atomic<bool>& limit_flag, bool as_is_consent) {
  auto sink = [&](const ExtractionProgress& report) {
    if (report.bytes_done > remaining_budget) limit_flag.store(true, std::memory_order_relaxed);
    browse_progress_store(progress, report);
  };
  auto stop = [&] { return cancel.load(std::memory_order_relaxed) || limit_flag.load(std::memory_order_relaxed); };
  return image_entry_extract_to_folder(image, partition_index, image_path, target.file(), sink, stop, as_is_consent);
}

Result<StagedClipboardCopy> clipboard_stage_copy(const OpenedImage& image, std::size_t partition_index,
                                                 std::string_view image_path, std::string_view name,
                                                 std::uint64_t remaining_budget, const std::atomic<bool>& cancel,
                                                 BrowseProgress& progress, bool as_is_consent,
                                                 const TempPreviewPlace& place) {
  TempPreviewFile copy = MORVA_TRY(temp_preview_file_create(name, place));
  std::atomic<bool> limit_flag{false};
  auto copied = image_entry_extract_for_clipboard(image, partition_index, image_path, copy, cancel, progress,
                                                  remaining_budget, limit_flag, as_is_consent);
  if (limit_flag.load(std::memory_order_relaxed)) return fail(ErrorKind::Other, kClipboardStagingLimitReached);
  if (!copied) return fail(copied.error());
  if (cancel.load(std::memory_order_relaxed)) return fail(operation_cancelled_error(ErrorKind::Other));
  return StagedClipboardCopy{std::move(copy), copied->bytes};
}

}  // namespace morva::browse
