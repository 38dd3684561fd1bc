// Opening a file with the application associated with its type, or with a
// chooser of the applications registered for it.
//
// Windows calls ShellExecuteW ("open") and SHOpenWithDialog. Here the type is
// asked of xdg-mime (or file(1) when xdg-mime is missing); the default opener
// is xdg-open; the chooser lists the desktop entries that the XDG mimeinfo
// caches register for the type, in a zenity list, and starts the chosen one's
// Exec line with the file (an argument vector, never a shell). Closing the
// chooser without a choice is a cancellation; the caller turns it into its own
// cancellation error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace morva::platform {

enum class ShellOpenResult { Opened, NoAssociation, Cancelled };

// Opens `path` (absolute) with its default application.
Result<ShellOpenResult> shell_open_default(const std::filesystem::path& path);

// Offers the applications registered for the file's type and opens the file
// with the chosen one.
Result<ShellOpenResult> shell_open_with_chooser(const std::filesystem::path& path);

struct DesktopApplication {
  std::string id;    // "org.gnome.gedit.desktop"
  std::string name;  // "Text Editor"
  std::string exec;  // the Exec line
};

// The [Desktop Entry] group of a desktop file: none when it has no Exec line or
// is hidden.
std::optional<DesktopApplication> desktop_entry_parse(std::string_view text, const std::string& id);

// The desktop ids a mimeinfo.cache text registers for `mime_type`; ids that
// are paths are dropped.
std::vector<std::string> mimeinfo_cache_ids(std::string_view text, const std::string& mime_type);

// The applications registered for `mime_type` in the XDG data folders.
std::vector<DesktopApplication> desktop_applications_for_type(const std::string& mime_type);

// The argument vector of a desktop entry's Exec line for one file: quoting as
// the desktop entry rules give it, %f %F %u %U replaced by the file, other
// field codes dropped, and the file appended when the line names none.
std::vector<std::string> desktop_exec_arguments(const std::string& exec, const std::string& file);

}  // namespace morva::platform
