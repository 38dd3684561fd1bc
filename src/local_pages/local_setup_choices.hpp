// The choices of the local setup pages that the drawing code only shows or
// forwards: the text of the effective copy mode, the image path that follows
// a format change, the save dialog of the image page and its answer, the
// start button's text and the start of the page's operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

// "Requested <mode>; <effective mode>. Optimized physical-disk copy is unavailable."
std::string effective_mode_text(ui::Language language, CopyMode read, CopyMode write);

// A new format renames the image path's extension to the format's own; the same
// format changes nothing.
void image_format_choose(LocalSetup& setup, page_parts::ImageFormat format);

// The save dialog of the image page, proposed from the current image path.
page_parts::SaveDialogRequest image_save_dialog_request(const LocalPages& page);
// The dialog's answer: a chosen path takes the format's extension; none keeps
// the path; an error shows the path field in place of the dialog.
void image_save_dialog_answer(LocalPages& page, const Result<std::optional<std::filesystem::path>>& answer);

// The start button's text of the page's operation.
const char* setup_start_text(const LocalPages& page);

// Starts what the page's start button starts: a clone, a disk or file image,
// a restore to a disk or to a file. Other operations start nothing.
void setup_start(LocalPages& page);

}  // namespace morva::local_pages
