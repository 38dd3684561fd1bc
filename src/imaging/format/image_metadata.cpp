/*
 * Turns an image metadata record into text and parses such text back, refusing input that breaks a
 * rule. Parsing splits off the partition-table section, checks the header as a whole, collects its
 * lines into an array of views indexed by Key, and lets the version decide which digests must be
 * present before values are converted. The embedded table comes last because it is compared with a
 * digest from the header. The views point into the text image_metadata_parse holds, so the record
 * takes its own copies. Later steps dereference fields untested and rely on the earlier checks.
 */
#include "imaging/format/image_metadata.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "core/sha256.hpp"
#include "core/utf8.hpp"

namespace morva::imaging {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, std::move(message));
}

// The keys a header may hold, in no particular order.
enum Key : std::size_t {
  kVersion,
  kCompression,
  kOriginalSize,
  kStoredSize,
  kOriginalSha256,
  kStoredSha256,
  kCreatedUnixSeconds,
  kIntegrity,
  kLogicalSectorBytes,
  kPartitionTableSha256,
  // Not a key but the number of keys, which sizes the name table and the field array, so it must
  // stay last.
  kKeyCount,
};

// The order must match Key, because key_from_name casts the index of the matching name to the
// enumerator.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "version",       "compression",   "original_size",        "stored_size",
    "original_sha256", "stored_sha256", "created_unix_seconds", "integrity",
    "logical_sector_bytes", "partition_table_sha256",
};

std::optional<Key> key_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKeyCount; ++i)
    if (kKeyNames[i] == name) return static_cast<Key>(i);
  return std::nullopt;
}

// Splits at line feeds, dropping one carriage return before each; the final
// line feed does not start another line. `text` must end with a line feed.
template <typename Fn>
bool for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only one carriage return goes; a second one stays in the line and becomes part of the value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Nothing is checked here. A record with integrity_none needs version 2 to be readable again,
// since the parser refuses any integrity line in version 1.
std::string image_metadata_render(const ImageMetadata& m) {
  std::string out;
  out += "[image]\n";
  out += "version=" + std::to_string(m.version) + "\n";
  out += "compression=";
  out += image_format_word(m.compression);
  out += "\n";
  out += "original_size=" + std::to_string(m.original_size) + "\n";
  out += "stored_size=" + std::to_string(m.stored_size) + "\n";
  if (m.integrity_none) {
    out += "integrity=none\n";
  } else {
    if (m.version >= 2) out += "integrity=sha256\n";
    out += "original_sha256=" + m.original_sha256 + "\n";
    out += "stored_sha256=" + m.stored_sha256 + "\n";
  }
  out += "created_unix_seconds=" + std::to_string(m.created_unix_seconds) + "\n";
  if (m.logical_sector_bytes) out += "logical_sector_bytes=" + std::to_string(*m.logical_sector_bytes) + "\n";
  if (m.partition_table_sha256) out += "partition_table_sha256=" + *m.partition_table_sha256 + "\n";
  return out;
}

std::string image_metadata_to_text(const ImageMetadata& m) {
  std::string out = image_metadata_render(m);
  if (m.partition_table_text) {
    out += kPartitionTableSeparator;
    out += *m.partition_table_text;
  }
  return out;
}

// The pieces go out one after another without being joined in memory first, so an error can leave
// the earlier ones already written.
Status image_metadata_write(ByteWriter& file, const ImageMetadata& m) {
  MORVA_CHECK(write_all(file, image_metadata_render(m)));
  if (m.partition_table_text) {
    MORVA_CHECK(write_all(file, kPartitionTableSeparator));
    MORVA_CHECK(write_all(file, *m.partition_table_text));
  }
  return {};
}

Result<std::uint64_t> metadata_decimal_parse(std::string_view value, std::string_view key) {
  if (value.empty()) return invalid("image metadata " + std::string(key) + " must be decimal");
  for (char c : value)
    if (c < '0' || c > '9') return invalid("image metadata " + std::string(key) + " must be decimal");
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : value) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n at 1844674407370955161, the
    // digit 5 gives exactly the 64-bit maximum and passes, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (n > (kMax - d) / 10) return invalid("image metadata " + std::string(key) + " overflows");
    n = n * 10 + d;
  }
  return n;
}

// Uppercase digits are refused, so a digest has a single spelling and can be compared as plain
// text.
Status metadata_sha256_hex_check(std::string_view value, std::string_view key) {
  bool ok = value.size() == 64;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
  if (!ok) return invalid("image metadata " + std::string(key) + " must be lowercase SHA-256 hex");
  return {};
}

Result<ImageFormat> image_format_from_metadata_word(std::string_view word) {
  auto format = image_format_from_word(word);
  if (!format) return invalid("image metadata compression is unsupported");
  return *format;
}

Result<std::optional<std::uint32_t>> logical_sector_bytes_parse(std::optional<std::string_view> value) {
  // Success holding an empty optional: a missing field is not an error, unlike a malformed one.
  if (!value) return std::optional<std::uint32_t>{};
  const std::uint64_t n = MORVA_TRY(metadata_decimal_parse(*value, "logical_sector_bytes"));
  if (n > std::numeric_limits<std::uint32_t>::max()) return invalid("logical_sector_bytes overflows");
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 1000 & 999 is 992.
  // Zero would pass that test but is already below 512.
  if (n < 512 || n > 65536 || (n & (n - 1)) != 0) return invalid("logical_sector_bytes is invalid");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

namespace {

using Fields = std::array<std::optional<std::string_view>, kKeyCount>;

// The header and the optional partition-table section after its separator.
struct MetadataSections {
  std::string_view header;
  std::optional<std::string_view> table_text;
};

Result<MetadataSections> metadata_sections_split(std::string_view all) {
  MetadataSections sections{all, std::nullopt};
  if (all.size() >= kPartitionTableSeparator.size()) {
    // The separator starts with the line feed of the blank line, so the header keeps the line feed
    // that ends its last field. The match is exact: carriage returns around the section line make
    // the file fail, even though header fields may end in them.
    const std::size_t first = all.find(kPartitionTableSeparator);
    if (first != std::string_view::npos) {
      const std::size_t after = first + kPartitionTableSeparator.size();
      if (all.find(kPartitionTableSeparator, after) != std::string_view::npos)
        return invalid("image metadata has duplicate partition_table sections");
      sections.header = all.substr(0, first);
      sections.table_text = all.substr(after);
    }
  }
  return sections;
}

// Size, encoding and final line feed of the header.
Status metadata_header_check(std::string_view header) {
  // The limit covers the header alone. Without a separator the whole file counts as header, so a
  // long text is refused here before its encoding is examined.
  if (header.size() > kImageMetadataHeaderMaxBytes) return invalid("image metadata header exceeds the size limit");
  if (!utf8_is_valid(header)) return invalid("image metadata is not UTF-8");
  if (header.empty() || header.back() != '\n') return invalid("image metadata must end with a newline");
  return {};
}

// One known, nonempty, unrepeated field from one line.
Status metadata_field_read(std::string_view line, Fields& fields) {
  // Splits at the first equals sign, so any later one belongs to the value. A blank line has none
  // and is refused as malformed.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return invalid("image metadata has a malformed field");
  const std::string_view name = line.substr(0, eq);
  const std::string_view value = line.substr(eq + 1);
  const auto key = key_from_name(name);
  if (!key) return invalid("image metadata has an unknown field");
  // Refusing empty values and repeats means a set field is always nonempty and no later line can
  // override an earlier one.
  if (value.empty() || fields[*key]) return invalid("image metadata has a duplicate or empty field");
  // Checked while reading, so metadata_values_read can copy this digest without a further test;
  // the other two digests are checked there.
  if (*key == kPartitionTableSha256) MORVA_CHECK(metadata_sha256_hex_check(value, "partition_table_sha256"));
  fields[*key] = value;
  return {};
}

// The section header line, then one field per line.
Result<Fields> metadata_fields_read(std::string_view header) {
  Fields fields;
  bool first_line = true;
  // The callback can only return whether to go on, so the error that stopped the loop is carried
  // out through this variable.
  std::optional<Error> field_error;
  for_each_line(header, [&](std::string_view line) {
    if (first_line) {
      first_line = false;
      if (line != "[image]") {
        field_error = Error(ErrorKind::InvalidData, "image metadata has an invalid section header");
        return false;
      }
      return true;
    }
    if (auto read = metadata_field_read(line, fields); !read) {
      field_error = std::move(read).error();
      return false;
    }
    return true;
  });
  if (field_error) return fail(std::move(*field_error));
  // Both versions need these five. The later steps dereference them without a test, so a key
  // dropped from this list would need its own check there.
  for (Key k : {kVersion, kCompression, kOriginalSize, kStoredSize, kCreatedUnixSeconds})
    if (!fields[k]) return invalid("image metadata is missing a required field");
  return fields;
}

// The version and its integrity rule; true when the digest pair must be present.
Result<bool> metadata_version_read(const Fields& fields, ImageMetadata& m) {
  const std::uint64_t version = MORVA_TRY(metadata_decimal_parse(*fields[kVersion], "version"));
  // Must precede the narrowing: 4294967298 would otherwise become 2 and pass as a supported
  // version.
  if (version > std::numeric_limits<std::uint32_t>::max()) return invalid("image metadata version overflows");
  m.version = static_cast<std::uint32_t>(version);
  const bool has_original = fields[kOriginalSha256].has_value();
  const bool has_stored = fields[kStoredSha256].has_value();
  // Version 2 states its integrity: "none" forbids both digests and "sha256" requires both.
  // Version 1 has no such field and requires both digests.
  if (m.version == 2) {
    const auto& integrity = fields[kIntegrity];
    if (!integrity || (*integrity != "none" && *integrity != "sha256"))
      return invalid("image metadata v2 integrity field is invalid");
    if (*integrity == "none") {
      if (has_original || has_stored) return invalid("image metadata has an incomplete hash pair");
      m.integrity_none = true;
      return false;
    }
    if (!has_original || !has_stored) return invalid("image metadata has an incomplete hash pair");
    return true;
  }
  if (m.version == 1) {
    if (fields[kIntegrity] || !has_original || !has_stored) return invalid("unsupported image metadata version");
    return true;
  }
  return invalid("unsupported image metadata version");
}

// Compression, sizes, digests, creation time, sector size and the table's digest.
Status metadata_values_read(const Fields& fields, bool digests_expected, ImageMetadata& m) {
  m.compression = MORVA_TRY(image_format_from_metadata_word(*fields[kCompression]));
  m.original_size = MORVA_TRY(metadata_decimal_parse(*fields[kOriginalSize], "original_size"));
  m.stored_size = MORVA_TRY(metadata_decimal_parse(*fields[kStoredSize], "stored_size"));
  // When this is false the digest fields are absent, so dereferencing them would be undefined; the
  // record's two strings stay empty.
  if (digests_expected) {
    MORVA_CHECK(metadata_sha256_hex_check(*fields[kOriginalSha256], "original_sha256"));
    MORVA_CHECK(metadata_sha256_hex_check(*fields[kStoredSha256], "stored_sha256"));
    m.original_sha256 = std::string(*fields[kOriginalSha256]);
    m.stored_sha256 = std::string(*fields[kStoredSha256]);
  }
  m.created_unix_seconds = MORVA_TRY(metadata_decimal_parse(*fields[kCreatedUnixSeconds], "created_unix_seconds"));
  m.logical_sector_bytes = MORVA_TRY(logical_sector_bytes_parse(fields[kLogicalSectorBytes]));
  if (fields[kPartitionTableSha256]) m.partition_table_sha256 = std::string(*fields[kPartitionTableSha256]);
  return {};
}

// The embedded sfdisk text: UTF-8, bounded, no section of its own, and the
// digest the header declares.
Status embedded_table_read(std::string_view text, ImageMetadata& m) {
  if (!utf8_is_valid(text)) return invalid("embedded sfdisk reference is not UTF-8");
  if (text.empty() || text.back() != '\n')
    return invalid("embedded sfdisk reference must be nonempty and end with a newline");
  bool section_line = false;
  // The scan runs only on text within the limit and stops at the first line beginning with a
  // bracket. This also catches a second section line directly after the first, which shares its
  // line feed and so escapes the duplicate search.
  if (text.size() <= kEmbeddedSfdiskMaxBytes) {
    for_each_line(text, [&](std::string_view line) {
      if (!line.empty() && line.front() == '[') section_line = true;
      return !section_line;
    });
  }
  if (text.size() > kEmbeddedSfdiskMaxBytes || section_line)
    return invalid("embedded sfdisk reference is oversized or contains an unknown section");
  if (!m.partition_table_sha256) return invalid("embedded sfdisk reference has no declared SHA-256");
  // The digest covers every byte after the separator, including any carriage returns, so changing
  // line ends in the table breaks the match.
  if (sha256_hex_of_text(text) != *m.partition_table_sha256)
    return invalid("embedded sfdisk reference SHA-256 does not match metadata");
  m.partition_table_text = std::string(text);
  return {};
}

}  // namespace

Result<ImageMetadata> image_metadata_parse(std::string bytes) {
  // Taken over here so the caller's copy is released on every path.
  const std::string content = std::move(bytes);
  const MetadataSections sections = MORVA_TRY(metadata_sections_split(content));
  MORVA_CHECK(metadata_header_check(sections.header));
  const Fields fields = MORVA_TRY(metadata_fields_read(sections.header));
  ImageMetadata m;
  const bool digests_expected = MORVA_TRY(metadata_version_read(fields, m));
  MORVA_CHECK(metadata_values_read(fields, digests_expected, m));
  // A declared table digest without an embedded table is accepted; the record then has the digest
  // but no text.
  if (sections.table_text) MORVA_CHECK(embedded_table_read(*sections.table_text, m));
  return m;
}

Result<std::uint64_t> created_unix_seconds(const platform::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // Tested before the conversion, since half a second before the epoch would truncate to 0 and
  // look valid, and earlier times would wrap to huge unsigned values.
  if (since < std::chrono::system_clock::duration::zero())
    return fail(ErrorKind::InvalidInput, "system clock is before the Unix epoch");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace morva::imaging
