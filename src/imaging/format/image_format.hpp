// The compression of a stored image, with the words that name it in
// `.meta.ini` and the JSON files, and the code it has as the seek-index codec
// byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morva::imaging {

enum class ImageFormat : std::uint8_t {
  Raw = 0,
  Gzip = 1,
  Zstandard = 2,
  Lz4 = 3,
};

// "raw", "gzip", "zstandard", "lz4".
std::string_view image_format_word(ImageFormat format);
// The exact, case-sensitive word; nothing for any other text.
std::optional<ImageFormat> image_format_from_word(std::string_view word);
// Codes 0 to 3; nothing for any other byte.
std::optional<ImageFormat> image_format_from_code(std::uint8_t code);

}  // namespace morva::imaging
