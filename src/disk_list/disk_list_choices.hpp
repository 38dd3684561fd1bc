// The two lists the setup pages choose from: the disk list (one row per
// listed disk, each enabled only when it may be chosen, with the disk's
// details as hover text) and the image format list. Both pages draw them
// through these, so the rows and their ids are the same everywhere.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk_list/image_naming.hpp"
#include "ui/language.hpp"

namespace morva::page_parts {

struct DiskListRow {
  std::size_t index = 0;  // into the page's disk list
  std::string text;       // the card text
  bool enabled = true;
  std::string hover;
};

// Builds the rows only while the list is open.
using DiskListRows = std::function<std::vector<DiskListRow>()>;

// The combo box `id` showing `closed_text`; its rows have the ids
// "{id}-{index}" and, when `row_height` is above 0, that height. Returns the
// index of a clicked enabled row. `hover_closed` is the closed box's hover text.
std::optional<std::size_t> disk_list_choices(std::string_view id, std::string_view closed_text,
                                             const DiskListRows& rows, std::optional<std::size_t> selection,
                                             float width, float row_height = 0.0f, std::string_view hover_closed = {});

// The labels a format list shows.
using ImageFormatLabel = std::string (*)(ImageFormat, ui::Language);
std::string image_format_local_text(ImageFormat format, ui::Language language);
std::string image_format_remote_text(ImageFormat format, ui::Language language);

// The combo box `id` with the four formats in the order raw, gzip, zstandard,
// lz4 (entries "{id}-{extension pattern}"); the chosen format when it differs.
std::optional<ImageFormat> image_format_choices(std::string_view id, ImageFormat current, ImageFormatLabel label,
                                                ui::Language language, float width);

}  // namespace morva::page_parts
