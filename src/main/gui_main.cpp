// The entry of morva-clone-gui: the command-line modes, the elevated start's
// hand-off, then the window.
#include "gui_main.hpp"

#include <cstdio>

#include "app/app_ui.hpp"
#include "app/command_line.hpp"
#include "app/elevated_start.hpp"
#include "app/gui_loop.hpp"
#include "platform/file_dialog.hpp"
#include "platform/message_box.hpp"
#include "ui/utf8_text.hpp"

namespace morva::app {
namespace {

void fatal_message_box(const std::string& text) { platform::message_box_error("Morva Clone", text); }

page_parts::AppServices program_services() {
  page_parts::AppServices services = default_app_services();
  services.save_dialog = [](const page_parts::SaveDialogRequest& r) -> Result<std::optional<std::filesystem::path>> {
    platform::FileDialogOptions options;
    options.title = "Morva Clone";
    options.folder = r.folder;
    options.proposed_name = r.proposed_name;
    options.filters = {{r.filter_name, {r.filter_pattern}}, {r.all_files_name, {"*"}}};
    return platform::file_dialog_save(options);
  };
  services.open_file_dialog = platform::file_dialog_open;
  services.save_file_dialog = platform::file_dialog_save;
  services.pick_folder_dialog = platform::file_dialog_pick_folder;
  return services;
}

}  // namespace

int gui_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const CommandLine command = parse_command_line(args);
  if (std::holds_alternative<ImageOpenHelperStart>(command)) return image_open_helper_run(args);

  // Reads, validates and removes a hand-off before any window exists.
  if (const auto failure = elevated_start_prepare(command)) {
    fatal_message_box(elevated_start_failure_text(*failure));
    return 1;
  }

  const Status run = gui_run(WindowOptions{}, [] { return app_create_state(program_services()); });
  if (!run) {
    fatal_message_box("Morva Clone GUI could not start:\n" + ui::message_box_text_cut(run.error().to_string()));
    return 1;
  }
  return 0;
}

}  // namespace morva::app
