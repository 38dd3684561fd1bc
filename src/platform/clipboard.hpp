// The clipboard, shaped like the Windows calls the program makes: open it
// (with retries while another program holds it), set the data of one format,
// close it. The file-drop payload (CF_HDROP) is a DROPFILES block that the
// caller builds; the backend takes it whole.
//
// Linux backend: an X11 CLIPBOARD owner. It has its own Display connection
// and an unmapped window, and runs on a named thread of its own that answers
// the selection requests: TARGETS, TIMESTAMP, text/uri-list ("file://" and
// the percent-encoded path, CRLF after each), x-special/gnome-copied-files
// ("copy" and the URIs, one a line) and UTF8_STRING (the paths, one a line),
// decoded from the DROPFILES block. "Open" takes the ownership of CLIPBOARD
// and confirms it with XGetSelectionOwner; "close" does nothing. Where it
// differs from Windows: the formats of the previous owner are gone once this
// process owns the selection (Windows keeps data of other formats when
// SetClipboardData is called without EmptyClipboard), the data lives only as
// long as this process serves it (until another client takes the selection
// or the owner is dropped), and only CF_HDROP with wide names is served.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace morva::platform {

inline constexpr std::uint32_t kClipboardFormatHdrop = 15;  // CF_HDROP
inline constexpr std::size_t kDropFilesHeaderBytes = 20;

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // OpenClipboard without an owner window: fails while the clipboard is busy.
  virtual Status open() = 0;
  // SetClipboardData: on success the clipboard owns the block.
  virtual Status set_data(std::uint32_t format, std::vector<std::uint8_t> block) = 0;
  // CloseClipboard.
  virtual Status close() = 0;
};

struct ClipboardOpenRetry {
  int attempts = 6;
  std::chrono::milliseconds pause{5};
};

// Opens the clipboard, trying again after `pause` while it fails, at most
// `attempts` times in all; the last failure is returned as it is.
Status clipboard_open_with_retries(ClipboardBackend& backend, const ClipboardOpenRetry& retry = {});

// The X11 owner on `display_name` (empty: $DISPLAY). Fails when the display
// cannot be opened or the owner thread cannot start.
Result<std::unique_ptr<ClipboardBackend>> x11_clipboard_owner_start(const std::string& display_name = "");

// A path as file lists carry it: the final path on disk (links resolved).
Result<std::filesystem::path> clipboard_file_list_path(const std::filesystem::path& path);

// The paths of a DROPFILES block with wide (UTF-16LE) names, as UTF-8.
// Malformed blocks are invalid data.
Result<std::vector<std::string>> dropfiles_block_paths(std::span<const std::uint8_t> block);

// "file://" followed by the path with every byte outside the unreserved set
// and '/' percent-encoded (upper-case hexadecimal).
std::string file_uri(std::string_view path);

}  // namespace morva::platform
