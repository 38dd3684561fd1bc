// Publishing a staged copy on the clipboard as a file drop (CF_HDROP), so a
// file manager can paste it.
//
// The payload is a DROPFILES block: a 20-byte header (offset of the list 20,
// point (0, 0), not in the non-client area, wide names) followed by each path
// in UTF-16LE with one NUL unit, and one more NUL unit after the last: 20 +
// the encoded paths + 2 bytes. The clipboard is not emptied first. The
// clipboard platform (platform/clipboard.hpp) is opened with its retries,
// given the block and closed again whatever happened in between.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "platform/clipboard.hpp"

namespace morva::browse {

// The window's one clipboard context: made on the first publication by
// `make` (empty: the X11 owner on $DISPLAY), then reused.
struct ClipboardContext {
  std::unique_ptr<platform::ClipboardBackend> backend;
  std::function<Result<std::unique_ptr<platform::ClipboardBackend>>()> make;
  platform::ClipboardOpenRetry retry;
};

// The DROPFILES block of `paths` (UTF-8 text, each encoded as UTF-16LE).
std::vector<std::uint8_t> dropfiles_block_build(const std::vector<std::filesystem::path>& paths);

// Puts the one file `path` on the clipboard. Failures: the platform's open
// error as it is; "Could not allocate global memory object: {os error}";
// "SetClipboardData failed with error: {os error}".
Status clipboard_file_drop_publish(ClipboardContext& context, const std::filesystem::path& path);

}  // namespace morva::browse
