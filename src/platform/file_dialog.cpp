/*
 * Shows file dialogs by running zenity and reading the chosen path from its output. The public
 * functions differ only in the arguments they build; run_dialog then turns the exit status and
 * output into a path, no path or an error.
 */
#include "platform/file_dialog.hpp"

#include "platform/shell_process.hpp"

namespace morva::platform {
namespace {

std::vector<std::string> common_arguments(const FileDialogOptions& o, bool save) {
  std::vector<std::string> args{"zenity", "--file-selection"};
  if (save) args.push_back("--save");
  if (!o.title.empty()) args.push_back("--title=" + o.title);
  std::filesystem::path start = o.folder.empty() ? std::filesystem::path(".") : o.folder;
  // A proposed name is joined to the folder: "/home/a" and "disk.zst" give "/home/a/disk.zst".
  // Without one, appending an empty part adds the trailing slash, "/home/a/", which makes zenity
  // open the folder itself instead of selecting it in its parent.
  if (!o.proposed_name.empty()) start /= o.proposed_name;
  else start /= "";
  args.push_back("--filename=" + start.string());
  for (const FileDialogFilter& f : o.filters) {
    std::string spec = f.name + " |";
    // Patterns are bare extensions without a dot: the name "Disk image" with {"zstd"} gives "Disk
    // image | *.zstd", while "*" stays a plain star.
    for (const std::string& p : f.patterns) spec += p == "*" ? " *" : " *." + p;
    args.push_back("--file-filter=" + spec);
  }
  return args;
}

Result<std::optional<std::filesystem::path>> run_dialog(const std::vector<std::string>& args) {
  if (process_find_on_path("zenity").empty())
    return fail(ErrorKind::NotFound, "file dialog is unavailable: zenity is not installed");
  auto out = MORVA_TRY(process_run_capture(args));
  // zenity ends with 1 when the user cancels or closes the dialog, so this is a normal result
  // without a path; other non-zero codes are errors.
  if (out.exit_code == 1) return std::optional<std::filesystem::path>{};
  if (out.exit_code != 0) return fail(ErrorKind::Other, "file dialog failed with status " + std::to_string(out.exit_code));
  while (!out.out.empty() && (out.out.back() == '\n' || out.out.back() == '\r')) out.out.pop_back();
  // A successful exit that printed nothing but line ends is treated like a cancel, so callers do
  // not receive an empty path.
  if (out.out.empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(out.out);
}

}  // namespace

std::vector<std::string> file_dialog_save_arguments(const FileDialogOptions& options) {
  return common_arguments(options, true);
}

std::vector<std::string> file_dialog_pick_folder_arguments(const FileDialogOptions& options) {
  std::vector<std::string> args{"zenity", "--file-selection", "--directory"};
  if (!options.title.empty()) args.push_back("--title=" + options.title);
  std::filesystem::path start = options.folder.empty() ? std::filesystem::path(".") : options.folder;
  // The trailing slash is needed here for the same reason as in common_arguments.
  start /= "";
  args.push_back("--filename=" + start.string());
  return args;
}

Result<std::optional<std::filesystem::path>> file_dialog_pick_folder(const FileDialogOptions& options) {
  return run_dialog(file_dialog_pick_folder_arguments(options));
}

Result<std::optional<std::filesystem::path>> file_dialog_save(const FileDialogOptions& options) {
  return run_dialog(common_arguments(options, true));
}

Result<std::optional<std::filesystem::path>> file_dialog_open(const FileDialogOptions& options) {
  return run_dialog(common_arguments(options, false));
}

}  // namespace morva::platform
