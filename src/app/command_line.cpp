/*
 * Sorts the program arguments into one of four kinds of start and carries out the helper start
 * that opens a single file. Parsing touches no file; the helper validates its arguments, checks
 * the file, then asks the platform to open it. Errors travel up as results and become text and an
 * exit status only in the outermost helper function.
 */
#include "app/command_line.hpp"

#include <cstdio>

#include "core/cancellation.hpp"
#include "platform/file_input.hpp"
#include "platform/shell_open.hpp"
#include "ui/utf8_text.hpp"

namespace morva::app {

namespace {
constexpr const char* kImageOpenOption = "--image-open-helper";
constexpr const char* kHandoffOption = "--morva-elevated-handoff";
}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  // Only the first position counts: the same option after another argument is ignored like any
  // unknown one.
  if (!args.empty() && args[0] == kImageOpenOption) return ImageOpenHelperStart{args};
  std::size_t at = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kHandoffOption) {
      at = i;
      break;
    }
  }
  if (at == args.size()) return NormalStart{};
  if (at + 1 == args.size()) return HandoffArgumentError{"handoff argument has no path"};
  // Scanning starts at the path's own place, so the option given twice in a row reports multiple
  // arguments instead of taking the second as a path.
  for (std::size_t i = at + 1; i < args.size(); ++i)
    if (args[i] == kHandoffOption) return HandoffArgumentError{"multiple handoff arguments"};
  return HandoffStart{args[at + 1]};
}

Result<ImageOpenRequest> image_open_helper_arguments(const std::vector<std::string>& args) {
  if (args.size() != 3) return fail(ErrorKind::InvalidInput, "invalid application helper arguments");
  const std::string& mode = args[1];
  if (!ui::utf8_valid(mode) || (mode != "default" && mode != "choose"))
    return fail(ErrorKind::InvalidInput, "invalid application mode");
  return ImageOpenRequest{mode == "default" ? ImageOpenMode::Default : ImageOpenMode::Choose, args[2]};
}

Status input_file_check_regular(const std::filesystem::path& path) {
  MORVA_CHECK(platform::input_file_open_regular(path));  // the handle closes at once
  return {};
}

namespace {

Status image_open(const std::vector<std::string>& args) {
  const ImageOpenRequest request = MORVA_TRY(image_open_helper_arguments(args));
  MORVA_CHECK(input_file_check_regular(request.path));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(request.path, ec);
  // Failing to make the path absolute is not fatal; the path is used as given.
  if (ec) absolute = request.path;
  if (request.mode == ImageOpenMode::Default) {
    const auto opened = MORVA_TRY(platform::shell_open_default(absolute));
    // Any other successful result falls through to the chooser, so default mode can still end in a
    // cancel; a platform error has already returned.
    if (opened == platform::ShellOpenResult::Opened) return {};
  }
  const auto chosen = MORVA_TRY(platform::shell_open_with_chooser(absolute));
  if (chosen == platform::ShellOpenResult::Cancelled) return std::unexpected(operation_cancelled_error());
  return {};
}

}  // namespace

int image_open_helper_run(const std::vector<std::string>& args) {
  const Status status = image_open(args);
  if (status) return 0;
  const std::string text = status.error().to_string() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return is_operation_cancelled(status.error()) ? 2 : 1;
}

}  // namespace morva::app
