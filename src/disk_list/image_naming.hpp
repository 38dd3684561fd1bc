// Image file names and the format choices: the labels of the formats, the
// extension that follows the chosen format, the default name with the local
// date, and the simple-name check of the save destination.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "imaging/format/image_format.hpp"
#include "ui/language.hpp"
#include "window/clocks.hpp"

namespace morva::page_parts {

// The image formats of the engine; extensions ".dd", ".dd.gz", ".dd.zstd", ".dd.lz4".
using ImageFormat = morva::imaging::ImageFormat;

// The formats in the order the format choices list them.
inline constexpr std::array<ImageFormat, 4> kImageFormats = {ImageFormat::Raw, ImageFormat::Gzip,
                                                             ImageFormat::Zstandard, ImageFormat::Lz4};

// The local pages' labels: "Raw" ("Sin comprimir"), "Gzip", "Zstandard", "LZ4".
const char* image_format_local_label(ImageFormat format, ui::Language language);
// The remote page's labels: "Raw (.dd)", "Gzip (.dd.gz)", "Zstandard (.dd.zstd)", "LZ4 (.dd.lz4)".
const char* image_format_remote_label(ImageFormat format);

const char* image_format_extension(ImageFormat format);       // ".dd.zstd"
const char* image_format_filter_pattern(ImageFormat format);  // "zstd"

std::filesystem::path image_path_with_format_extension(const std::filesystem::path& path, ImageFormat format);

// The local date as "%Y-%m-%d" followed by " image". `now` is the clock (seconds
// since 1970); the local time zone applies.
std::string default_image_stem(const WallClock& now = [] { return std::time(nullptr); });

// "./images/<default stem>.dd.zstd".
std::filesystem::path default_image_path(const WallClock& now = [] { return std::time(nullptr); });

std::string image_stem_from_path(
    const std::filesystem::path& path, const WallClock& now = [] { return std::time(nullptr); });

bool image_file_name_is_simple(const std::filesystem::path& path);

}  // namespace morva::page_parts
