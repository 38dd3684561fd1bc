// Clipboard staging: the copy of an image entry that a file manager pastes
// later, made in a private folder (temp_preview_file.hpp) within what is left
// of the window's 2 GiB staging budget.
//
// The budget is enforced while copying: the progress sink sets the request's
// limit flag as soon as a report passes the remaining budget, and the cancel
// check answers "stop" for either the cancel flag or the limit flag, so a copy
// that crosses the budget stops within one 64 KiB block and is deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "browse/browse_progress.hpp"
#include "browse/extraction.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/temp_preview_file.hpp"
#include "core/error.hpp"

namespace morva::browse {

inline constexpr std::uint64_t kClipboardStagingBudgetBytes = 2147483648ull;  // 2 GiB
inline constexpr const char* kClipboardStagingLimitReached = "clipboard staging limit reached (2 GiB total)";

// One staged copy and the bytes copied into it.
struct StagedClipboardCopy {
  TempPreviewFile copy;
  std::uint64_t bytes = 0;
};

// The extraction into the guard's file with the budget rule above.
Result<ExtractionSummary> image_entry_extract_for_clipboard(const OpenedImage& image, std::size_t partition_index,
                                                            std::string_view image_path, const TempPreviewFile& target,
                                                            const std::atomic<bool>& cancel, BrowseProgress& progress,
                                                            std::uint64_t remaining_budget,
                                                            std::atomic<bool>& limit_flag, bool as_is_consent);

// Makes the private folder, copies the entry into it and hands the copy back.
// A copy that passed the budget fails with "clipboard staging limit reached
// (2 GiB total)" (kind other) whatever the extraction returned; a cancel
// after a complete copy is the stop error. Every failure deletes the copy.
Result<StagedClipboardCopy> clipboard_stage_copy(const OpenedImage& image, std::size_t partition_index,
                                                 std::string_view image_path, std::string_view name,
                                                 std::uint64_t remaining_budget, const std::atomic<bool>& cancel,
                                                 BrowseProgress& progress, bool as_is_consent,
                                                 const TempPreviewPlace& place = {});

}  // namespace morva::browse
