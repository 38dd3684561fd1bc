// The `.meta.ini` sidecar: the ImageMetadata record, its renderer and writer,
// and the strict parser every reader goes through.
//
// The file is an `[image]` section of key=value lines, optionally followed by
// a blank line, "[partition_table]" and the sfdisk text of the image's
// partition table. The parser accepts what the writer produces plus the
// documented variants (fields in any order, CR LF line ends in the header,
// leading zeros in numbers) and refuses everything else with its own message
// of kind invalid data. Loading the file from disk lives in image_sidecars.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "imaging/format/byte_stream.hpp"
#include "imaging/format/image_format.hpp"
#include "platform/clock.hpp"

namespace morva::imaging {

struct ImageMetadata {
  std::string original_sha256;  // empty when integrity_none
  std::string stored_sha256;    // empty when integrity_none
  std::optional<std::string> partition_table_sha256;
  std::optional<std::string> partition_table_text;
  std::optional<std::uint32_t> logical_sector_bytes;
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;
  std::uint64_t created_unix_seconds = 0;
  std::uint32_t version = 1;
  bool integrity_none = false;
  ImageFormat compression = ImageFormat::Raw;

  bool operator==(const ImageMetadata&) const = default;
};

// The 19 bytes between the `[image]` section and the sfdisk text.
inline constexpr std::string_view kPartitionTableSeparator = "\n[partition_table]\n";
// Bounds of the parts of the file.
inline constexpr std::size_t kImageMetadataHeaderMaxBytes = 2048;
inline constexpr std::size_t kEmbeddedSfdiskMaxBytes = 134'217'728;

// The `[image]` section: one line per field, in the writer's order.
std::string image_metadata_render(const ImageMetadata& metadata);

// The section, then the separator and the sfdisk text when the record has one.
// Each piece is written whole; the first write error is returned.
Status image_metadata_write(ByteWriter& file, const ImageMetadata& metadata);

// The whole file in the form image_metadata_write produces it.
std::string image_metadata_to_text(const ImageMetadata& metadata);

// Parses a whole file. The bytes are consumed in either outcome.
Result<ImageMetadata> image_metadata_parse(std::string bytes);

// One or more ASCII digits fitting in 64 bits; messages name `key`.
Result<std::uint64_t> metadata_decimal_parse(std::string_view value, std::string_view key);
// Exactly 64 characters from 0-9 and a-f; the message names `key`.
Status metadata_sha256_hex_check(std::string_view value, std::string_view key);
// The compression word, or "image metadata compression is unsupported".
Result<ImageFormat> image_format_from_metadata_word(std::string_view word);
// Absent stays absent; otherwise a power of two from 512 to 65,536.
Result<std::optional<std::uint32_t>> logical_sector_bytes_parse(std::optional<std::string_view> value);
// The clock's wall time in whole seconds since the Unix epoch; a time before it
// is invalid input "system clock is before the Unix epoch".
Result<std::uint64_t> created_unix_seconds(const platform::Clock& clock);

}  // namespace morva::imaging
