// labels: unit
#include "imaging/format/image_metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.hpp"

namespace morva::imaging {
namespace {

// Both values have the shape the parser asks of a digest, 64 lowercase hex characters. They differ
// so that a mix-up of the original and stored digests shows up in a comparison.
const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The text holds a blank line and ends with a newline. A blank line is refused in the header but
// is plain content here, and the final newline is required of an embedded table.
const std::string kSfdisk = "label: gpt\nunit: sectors\n\n/dev/x1 : start=2048, size=4096, type=L\n";

// Builds a valid version 1 header that ends with a newline. `extra` goes after the last required
// field, so it has to be empty or made of whole lines with their own newline; otherwise a section
// appended afterwards would not start on a fresh line.
std::string v1_header(const std::string& extra = "") {
  return "[image]\nversion=1\ncompression=zstandard\noriginal_size=5\nstored_size=7\noriginal_sha256=" + kA +
         "\nstored_sha256=" + kB + "\ncreated_unix_seconds=1767225600\n" + extra;
}

// Fixes the exact bytes of a version 1 file, including the field order and the place of the two
// optional fields after created_unix_seconds. A changed order would still parse, because the
// parser takes fields in any order, so it is the byte comparison that catches it.
TEST(ImageMetadata, GoldenBytesOfVersionOneWithPartitionTable) {
  ImageMetadata m;
  m.version = 1;
  m.compression = ImageFormat::Zstandard;
  m.original_size = 4194305;
  m.stored_size = 1234;
  m.original_sha256 = kA;
  m.stored_sha256 = kB;
  m.created_unix_seconds = 1767225600;
  m.logical_sector_bytes = 4096;
  m.partition_table_text = kSfdisk;
  // The digest is taken over the very text that is embedded. With any other value the parse at the
  // end of this test would be refused for a digest mismatch.
  m.partition_table_sha256 = sha256_hex_of_text(kSfdisk);
  // The blank line before [partition_table] is part of the separator the parser looks for. The
  // table text follows unchanged and brings its own final newline, so nothing is added after it.
  const std::string expected = "[image]\n"
                               "version=1\n"
                               "compression=zstandard\n"
                               "original_size=4194305\n"
                               "stored_size=1234\n"
                               "original_sha256=" + kA + "\n"
                               "stored_sha256=" + kB + "\n"
                               "created_unix_seconds=1767225600\n"
                               "logical_sector_bytes=4096\n"
                               "partition_table_sha256=" + sha256_hex_of_text(kSfdisk) + "\n"
                               "\n[partition_table]\n" + kSfdisk;
  // The streaming writer and the text function are held to the same bytes, so a caller may use
  // either one for a file that the other is compared with.
  VectorWriter out;
  ASSERT_TRUE(image_metadata_write(out, m));
  EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), expected);
  EXPECT_EQ(image_metadata_to_text(m), expected);
  auto parsed = image_metadata_parse(expected);
  // A fatal assertion is needed here because the next line dereferences the result. Equality with
  // `m` then shows that no field is lost or altered on the way back.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, m);
}

// Version 2 puts an integrity line between stored_size and created_unix_seconds. With
// integrity=none no digest lines are written; with integrity=sha256 both digests follow that line
// directly.
TEST(ImageMetadata, GoldenBytesOfVersionTwo) {
  ImageMetadata none;
  none.version = 2;
  none.integrity_none = true;
  none.compression = ImageFormat::Lz4;
  // An empty source is a legal image: size 0 is written as a plain value, while the stored file
  // still has 15 bytes.
  none.original_size = 0;
  none.stored_size = 15;
  none.created_unix_seconds = 9;
  EXPECT_EQ(image_metadata_render(none),
            "[image]\nversion=2\ncompression=lz4\noriginal_size=0\nstored_size=15\nintegrity=none\n"
            "created_unix_seconds=9\n");
  // Starting from a copy keeps the sizes and the time equal, so the two expected texts differ in
  // the integrity lines and in the compression word.
  ImageMetadata hashed = none;
  hashed.integrity_none = false;
  hashed.original_sha256 = kA;
  hashed.stored_sha256 = kB;
  hashed.compression = ImageFormat::Gzip;
  EXPECT_EQ(image_metadata_render(hashed),
            "[image]\nversion=2\ncompression=gzip\noriginal_size=0\nstored_size=15\nintegrity=sha256\n"
            "original_sha256=" + kA + "\nstored_sha256=" + kB + "\ncreated_unix_seconds=9\n");
}

// Writes and parses back the legal mixes of version, integrity, optional fields and format.
// Version 1 gives 2 sector choices x 3 digest and section choices x 4 formats = 24 cases; version
// 2 doubles that for its two integrity modes to 48, which makes 72 in all.
TEST(ImageMetadata, EveryCombinationRoundTrips) {
  for (int version : {1, 2})
    for (bool none : {false, true})
      for (bool sector : {false, true})
        for (bool digest : {false, true})
          for (bool section : {false, true})
            for (ImageFormat f : {ImageFormat::Raw, ImageFormat::Gzip, ImageFormat::Zstandard, ImageFormat::Lz4}) {
              // Version 1 has no integrity field, so it cannot express an image without digests; a
              // version 1 file that lacks one is refused.
              if (version == 1 && none) continue;
              // A section without a declared digest is refused by the parser, so this mix has no
              // round trip to test.
              if (section && !digest) continue;
              ImageMetadata m;
              m.version = static_cast<std::uint32_t>(version);
              m.integrity_none = none;
              // Digests are left out when integrity is none, since the parser treats none together
              // with a digest as an incomplete hash pair.
              if (!none) {
                m.original_sha256 = kA;
                m.stored_sha256 = kB;
              }
              m.compression = f;
              // This is the largest unsigned 64-bit value. One more, 18446744073709551616, is
              // among the refusals as an overflow, so the two tests hold both sides of the limit.
              m.original_size = 18446744073709551615ull;
              m.stored_size = 3;
              m.created_unix_seconds = 1;
              if (sector) m.logical_sector_bytes = 512;
              if (digest) m.partition_table_sha256 = sha256_hex_of_text(kSfdisk);
              if (section) m.partition_table_text = kSfdisk;
              auto parsed = image_metadata_parse(image_metadata_to_text(m));
              ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << image_metadata_to_text(m);
              EXPECT_EQ(*parsed, m);
            }
}

TEST(ImageMetadata, AcceptedVariants) {
  // Carriage returns before line feeds in the header.
  std::string crlf;
  // Each line of the header gets "\r\n". This tolerance ends at the header: the same change to a
  // file with a section is refused in the refusal table.
  for (char c : v1_header()) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto a = image_metadata_parse(crlf);
  auto b = image_metadata_parse(v1_header());
  // Both results must hold a value before they are dereferenced, and the comparison shows that no
  // carriage return was left in a field, for instance at the end of a digest.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  // Any field order, leading zeros, "=" inside a value is just value text.
  auto reordered = image_metadata_parse("[image]\ncreated_unix_seconds=0\nstored_sha256=" + kB +
                                        "\noriginal_size=007\nversion=1\nstored_size=1\noriginal_sha256=" + kA +
                                        "\ncompression=raw\n");
  // Here version comes fourth and compression last, so a check that depends on the version has to
  // wait until the whole header has been read.
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(reordered->original_size, 7u);

  // 512 and 65536 are the outer accepted sizes. The refusal table holds their neighbours 256 and
  // 131072, and also 768, which lies inside the range but is not a power of two.
  for (std::uint32_t size : {512u, 4096u, 65536u}) {
    auto p = image_metadata_parse(v1_header("logical_sector_bytes=" + std::to_string(size) + "\n"));
    ASSERT_TRUE(p) << size;
    EXPECT_EQ(p->logical_sector_bytes, size);
  }

  // A digest without a section leaves the text absent.
  auto only_digest = image_metadata_parse(v1_header("partition_table_sha256=" + kA + "\n"));
  ASSERT_TRUE(only_digest);
  EXPECT_EQ(only_digest->partition_table_sha256, kA);
  EXPECT_FALSE(only_digest->partition_table_text);

  // Header of exactly 2,048 bytes: padded with a long created_unix_seconds of leading zeros.
  std::string base = v1_header();
  const std::string key = "created_unix_seconds=1767225600\n";
  // The whole line is removed, newline included, so that the padded replacement does not become a
  // duplicate key, which would be refused.
  base.erase(base.find(key), key.size());
  // The key with its equals sign takes 21 bytes and the closing "1\n" takes 2, which together are
  // the 22 + 1 subtracted here. The remaining header is 230 bytes, so 2048 - 230 - 23 = 1795 zeros
  // are added. The value still reads as 1, so the length is the one unusual thing about it.
  std::string padded = base + "created_unix_seconds=" + std::string(2048 - base.size() - 22 - 1, '0') + "1\n";
  // Guards the arithmetic above. If a field of v1_header changes in a way that breaks the sum, the
  // test stops here instead of testing the wrong length.
  ASSERT_EQ(padded.size(), 2048u);
  auto at_limit = image_metadata_parse(padded + "\n[partition_table]\n" + kSfdisk + "");
  // The limit counts only the header; the section adds no bytes to it.
  EXPECT_FALSE(at_limit);  // no partition_table_sha256 declared
  EXPECT_EQ(at_limit.error().message(), "embedded sfdisk reference has no declared SHA-256");
  ASSERT_TRUE(image_metadata_parse(padded));
  // substr(8) drops the 8 bytes of "[image]\n", which are put back in front of one extra 'x',
  // giving 2049 bytes. The 'x' also turns version into the unknown key xversion, yet the size
  // message is expected, so the length is checked before the fields.
  auto over = image_metadata_parse("[image]\n" + std::string(1, 'x') + padded.substr(8));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "image metadata header exceeds the size limit");
}

// The size limit on the embedded text is inclusive: exactly kEmbeddedSfdiskMaxBytes is accepted
// and one byte more is refused.
TEST(ImageMetadata, LargestEmbeddedTextIsAccepted) {
  std::string text(kEmbeddedSfdiskMaxBytes, 'x');
  // Newlines at positions 99, 199 and so on split the text into lines of at most 99 characters.
  // None of them begins with a bracket, so no line can be taken for a section.
  for (std::size_t i = 99; i < text.size(); i += 100) text[i] = '\n';
  // The maximum need not be a multiple of 100, so the final newline that the parser demands is set
  // separately.
  text.back() = '\n';
  const std::string digest = sha256_hex_of_text(text);
  auto ok = image_metadata_parse(v1_header("partition_table_sha256=" + digest + "\n") + "\n[partition_table]\n" + text);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->partition_table_text->size(), kEmbeddedSfdiskMaxBytes);
  // Adding a newline keeps the ending valid, and the digest is computed again below. Length is
  // then the one rule that this text breaks.
  text.push_back('\n');
  auto too_big =
      image_metadata_parse(v1_header("partition_table_sha256=" + sha256_hex_of_text(text) + "\n") +
                           "\n[partition_table]\n" + text);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "embedded sfdisk reference is oversized or contains an unknown section");
}

// One row of the refusal table: a complete file content and the exact message expected for it. The
// name is used to label a failed check.
struct Refusal {
  const char* name;
  std::string content;
  std::string message;
};

TEST(ImageMetadata, EveryRefusalHasItsMessage) {
  // The leading newline makes the blank line after the header, whose own last line already ends
  // with one.
  const std::string sep = "\n[partition_table]\n";
  // This digest fits kSfdisk alone. Rows that pair it with other text, such as "label: gpt"
  // without a newline, would also fail the digest comparison, so their messages show that the text
  // is checked before its digest.
  const std::string digest_line = "partition_table_sha256=" + sha256_hex_of_text(kSfdisk) + "\n";
  std::string crlf_with_section;
  // Carriage returns go into the separator as well, so the file no longer contains the exact bytes
  // of `sep`. The blank line is then judged as part of the header.
  for (char c : v1_header(digest_line) + sep + kSfdisk) {
    if (c == '\n') crlf_with_section += '\r';
    crlf_with_section += c;
  }
  std::string v1_no_stored = v1_header();
  // Removes one whole line: 14 characters for "stored_sha256=" and 65 for the 64 digits and the
  // newline. What remains is a version 1 header with one digest of the two.
  v1_no_stored.erase(v1_no_stored.find("stored_sha256="), 14 + 65);
  // The integrity line is missing on purpose. The text is used once as it stands, and other rows
  // append the integrity and digest lines they want to test.
  const std::string v2_base = "[image]\nversion=2\ncompression=raw\noriginal_size=1\nstored_size=1\ncreated_unix_seconds=0\n";
  // The values are passed as text so that a row can supply something that is not a number, such as
  // "1x" or " 1". Integrity is none, so no digests are needed and the bad value is the sole fault.
  auto v2 = [](std::string compression, std::string original, std::string stored, std::string created) {
    return "[image]\nversion=2\ncompression=" + compression + "\noriginal_size=" + original + "\nstored_size=" + stored +
           "\ncreated_unix_seconds=" + created + "\nintegrity=none\n";
  };

  // Some rows break several rules, and the expected message then fixes the order of the checks.
  // The bad table digest row also lacks all required fields, but the digest is reported. The
  // header that is too long also holds a huge version, but the length is reported. Rows that edit
  // a digest call v1_header twice; both calls return the same text, so a position found in one is
  // valid in the other.
  const std::vector<Refusal> cases = {
      {"two sections", v1_header(digest_line) + sep + kSfdisk + sep + kSfdisk,
       "image metadata has duplicate partition_table sections"},
      {"second separator inside text", v1_header(digest_line) + sep + "a\n[partition_table]\nb\n",
       "image metadata has duplicate partition_table sections"},
      {"header too long", "[image]\nversion=1" + std::string(2048, '0') + "\n",
       "image metadata header exceeds the size limit"},
      {"crlf file with section", crlf_with_section, "image metadata has a malformed field"},
      {"header not utf-8", "[image]\nversion=\xff\n", "image metadata is not UTF-8"},
      {"overlong utf-8", "[image]\nversion=\xc0\xaf\n", "image metadata is not UTF-8"},
      {"empty", "", "image metadata must end with a newline"},
      {"no final newline", v1_header().substr(0, v1_header().size() - 1), "image metadata must end with a newline"},
      {"bad section header", "[Image]\nversion=1\n", "image metadata has an invalid section header"},
      {"blank line", "[image]\n\nversion=1\n", "image metadata has a malformed field"},
      {"no equals", "[image]\nversion\n", "image metadata has a malformed field"},
      {"capital key", "[image]\nVersion=1\n", "image metadata has an unknown field"},
      {"space before equals", "[image]\nversion =1\n", "image metadata has an unknown field"},
      {"unknown key", "[image]\ncolour=blue\n", "image metadata has an unknown field"},
      {"empty value", "[image]\nversion=\n", "image metadata has a duplicate or empty field"},
      {"duplicate key", "[image]\nversion=1\nversion=1\n", "image metadata has a duplicate or empty field"},
      {"bad table digest", "[image]\npartition_table_sha256=" + std::string(64, 'A') + "\n",
       "image metadata partition_table_sha256 must be lowercase SHA-256 hex"},
      {"missing required", "[image]\nversion=1\ncompression=raw\noriginal_size=1\nstored_size=1\n",
       "image metadata is missing a required field"},
      {"version sign", "[image]\nversion=+1\ncompression=raw\noriginal_size=1\nstored_size=1\ncreated_unix_seconds=0\n",
       "image metadata version must be decimal"},
      {"version over 32 bits",
       "[image]\nversion=4294967296\ncompression=raw\noriginal_size=1\nstored_size=1\ncreated_unix_seconds=0\n",
       "image metadata version overflows"},
      {"version over 64 bits",
       "[image]\nversion=18446744073709551616\ncompression=raw\noriginal_size=1\nstored_size=1\ncreated_unix_seconds=0\n",
       "image metadata version overflows"},
      {"v2 without integrity", v2_base, "image metadata v2 integrity field is invalid"},
      {"v2 upper-case integrity", v2_base + "integrity=NONE\n", "image metadata v2 integrity field is invalid"},
      {"v2 none with a digest", v2_base + "integrity=none\noriginal_sha256=" + kA + "\n",
       "image metadata has an incomplete hash pair"},
      {"v2 sha256 with one digest", v2_base + "integrity=sha256\nstored_sha256=" + kA + "\n",
       "image metadata has an incomplete hash pair"},
      {"v1 with integrity", v1_header("integrity=sha256\n"), "unsupported image metadata version"},
      {"v1 missing digest", v1_no_stored, "unsupported image metadata version"},
      {"version 3", "[image]\nversion=3\ncompression=raw\noriginal_size=1\nstored_size=1\ncreated_unix_seconds=0\n",
       "unsupported image metadata version"},
      {"compression word", v2("Raw", "1", "1", "0"),
       "image metadata compression is unsupported"},
      {"original size", v2("raw", "1x", "1", "0"),
       "image metadata original_size must be decimal"},
      {"stored size", v2("raw", "1", "-1", "0"),
       "image metadata stored_size must be decimal"},
      {"stored size overflow",
       v2("raw", "1", "18446744073709551616", "0"),
       "image metadata stored_size overflows"},
      {"upper-case digest", v1_header().replace(v1_header().find("original_sha256=") + 16, 1, "A"),
       "image metadata original_sha256 must be lowercase SHA-256 hex"},
      {"63-character digest", v1_header().replace(v1_header().find("stored_sha256=") + 14, 1, ""),
       "image metadata stored_sha256 must be lowercase SHA-256 hex"},
      {"65-character digest", v1_header().replace(v1_header().find("stored_sha256=") + 14, 0, "0"),
       "image metadata stored_sha256 must be lowercase SHA-256 hex"},
      {"created", v2("raw", "1", "1", " 1"),
       "image metadata created_unix_seconds must be decimal"},
      {"sector size over 32 bits", v1_header("logical_sector_bytes=4294967296\n"), "logical_sector_bytes overflows"},
      {"sector size 0", v1_header("logical_sector_bytes=0\n"), "logical_sector_bytes is invalid"},
      {"sector size 256", v1_header("logical_sector_bytes=256\n"), "logical_sector_bytes is invalid"},
      {"sector size 768", v1_header("logical_sector_bytes=768\n"), "logical_sector_bytes is invalid"},
      {"sector size 131072", v1_header("logical_sector_bytes=131072\n"), "logical_sector_bytes is invalid"},
      {"sector size text", v1_header("logical_sector_bytes=4k\n"), "image metadata logical_sector_bytes must be decimal"},
      {"text not utf-8", v1_header(digest_line) + sep + "\xfe\n", "embedded sfdisk reference is not UTF-8"},
      {"text empty", v1_header(digest_line) + sep, "embedded sfdisk reference must be nonempty and end with a newline"},
      {"text without newline", v1_header(digest_line) + sep + "label: gpt",
       "embedded sfdisk reference must be nonempty and end with a newline"},
      {"text with a section", v1_header(digest_line) + sep + "label: gpt\n[extra]\n",
       "embedded sfdisk reference is oversized or contains an unknown section"},
      {"text without digest", v1_header() + sep + kSfdisk, "embedded sfdisk reference has no declared SHA-256"},
      {"text digest mismatch", v1_header("partition_table_sha256=" + kA + "\n") + sep + kSfdisk,
       "embedded sfdisk reference SHA-256 does not match metadata"},
  };
  for (const auto& c : cases) {
    auto r = image_metadata_parse(c.content);
    // error() is read below, so a content that was wrongly accepted ends the test here. A wrong
    // kind or message lets the remaining rows run.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// When the sink fails, the writer has to hand its error on unchanged and make no further call.
TEST(ImageMetadata, WriteStopsAtTheFirstError) {
  // Takes no bytes and fails at once, counting the calls so that the test can see a retry or a
  // further write after the failure.
  struct Failing final : ByteWriter {
    int calls = 0;
    Result<size_t> write(std::span<const uint8_t>) override {
      ++calls;
      return fail(ErrorKind::Other, "disk full");
    }
  } sink;
  ImageMetadata m;
  m.original_sha256 = kA;
  m.stored_sha256 = kB;
  // The embedded table gives the writer more to send than the header, so going on after a failed
  // write would be possible.
  m.partition_table_text = kSfdisk;
  m.partition_table_sha256 = sha256_hex_of_text(kSfdisk);
  auto r = image_metadata_write(sink, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  // A second call would mean that output continued after an error, which could leave a file with a
  // gap in it.
  EXPECT_EQ(sink.calls, 1);
}

}  // namespace
}  // namespace morva::imaging
