/*
 * Maps an image's compression to its metadata word and back, and turns a stored code byte into the
 * enumerator.
 */
#include "imaging/format/image_format.hpp"

namespace morva::imaging {

std::string_view image_format_word(ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw: return "raw";
    case ImageFormat::Gzip: return "gzip";
    case ImageFormat::Zstandard: return "zstandard";
    case ImageFormat::Lz4: return "lz4";
  }
  // Reached only by a value outside the four enumerators.
  return "raw";
}

std::optional<ImageFormat> image_format_from_word(std::string_view word) {
  if (word == "raw") return ImageFormat::Raw;
  if (word == "gzip") return ImageFormat::Gzip;
  if (word == "zstandard") return ImageFormat::Zstandard;
  if (word == "lz4") return ImageFormat::Lz4;
  return std::nullopt;
}

std::optional<ImageFormat> image_format_from_code(std::uint8_t code) {
  // The cast relies on the enumerators being contiguous from 0 to 3; a new one needs this bound
  // raised.
  if (code <= 3) return static_cast<ImageFormat>(code);
  return std::nullopt;
}

}  // namespace morva::imaging
