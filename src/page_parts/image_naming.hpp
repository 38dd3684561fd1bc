// Image file names: the extension follows the chosen format, the default name
// carries the local date, and the simple-name check of the save destination.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace morva::app {

// The image formats of the engine; extensions ".dd", ".dd.gz", ".dd.zstd", ".dd.lz4".
// (Stands in for the engine's ImageFormat until it is on main.)
enum class ImageFormat : std::uint8_t { Raw = 0, Gzip = 1, Zstandard = 2, Lz4 = 3 };

const char* image_format_extension(ImageFormat format);      // ".dd.zstd"
const char* image_format_filter_pattern(ImageFormat format);  // "zstd"

std::filesystem::path image_path_with_format_extension(const std::filesystem::path& path, ImageFormat format);
std::filesystem::path image_path_with_format_extension_owned(std::filesystem::path path, ImageFormat format);

// The local date as "%Y-%m-%d" followed by " image". `now` is the clock (seconds
// since 1970); the local time zone applies.
using WallClock = std::function<std::time_t()>;
std::string default_image_stem(const WallClock& now = [] { return std::time(nullptr); });

// "./images/<default stem>.dd.zstd".
std::filesystem::path default_image_path(const WallClock& now = [] { return std::time(nullptr); });

std::string image_stem_from_path(const std::filesystem::path& path,
                                 const WallClock& now = [] { return std::time(nullptr); });

bool image_file_name_is_simple(const std::filesystem::path& path);

}  // namespace morva::app
