// The content of the confirmation window, as texts: the slow-USB block and the
// rows that name what will be read and written. Drawing is in
// confirm_summary_ui.cpp.
#pragma once

#include <string>
#include <vector>

#include "local_pages/local_job_plan.hpp"

namespace morva::local_pages {

// A USB link known to run at 480 Mbps or less (a lower bound never counts).
bool slow_usb_drive(const std::optional<ConnectionInfo>& connection);

struct ConfirmationContent {
  // "Source: \\.\PhysicalDrive2 (USB · 480 Mbps · UAS)", one per slow drive.
  std::vector<std::string> slow_drive_lines;
  // "label: value", in the order of the request's facts.
  std::vector<std::string> rows;
};

ConfirmationContent confirmation_content(ui::Language language, const imaging::LocalJobRequest& request);

std::string_view image_format_name(ui::Language language, morva::imaging::ImageFormat format);

}  // namespace morva::local_pages
