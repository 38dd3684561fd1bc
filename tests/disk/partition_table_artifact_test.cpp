// labels: unit root
#include "disk/partition_table_artifact.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "disk/gpt.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/table_test_support.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using test::fails_with;
using test::MemorySource;

// Tests how captured partition-table sectors become a text script that sfdisk can apply. Tables
// made by sgdisk, sfdisk or hand are collected into an artifact, a sorted list of sector records
// with a sector size, and the builder turns that artifact and the image size into text. Round-trip
// tests feed the text to sfdisk on a blank disk of equal size and compare the recorded bytes.
// Refusal tests damage a good artifact one way at a time and expect an exact message. The
// remaining tests cover field formatting, record validation and the sorting of GPT records.
Bytes file_bytes(const std::filesystem::path& path) {
  auto text = test::read_file(path);
  return Bytes(text.begin(), text.end());
}

// Reads through the device node, so the bytes come from the disk sfdisk has just written. A short
// read fails the length comparison but still returns the buffer, zero-filled where nothing was
// read.
Bytes pread_device(const std::string& path, std::uint64_t offset, std::size_t length) {
  Bytes out(length);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  ::close(fd);
  return out;
}

// Returns up to length characters following the first occurrence of key, or an empty string if it
// is missing. The result may be shorter at the end of the text, so callers check for the 36
// characters of a GUID.
std::string after(const std::string& text, const std::string& key, std::size_t length) {
  auto at = text.find(key);
  return at == std::string::npos ? "" : text.substr(at + key.size(), length);
}

// The artifact of a GPT image, the way the disk image job collects it.
PartitionTableArtifact gpt_artifact_of(const std::filesystem::path& path, std::uint64_t bytes) {
  // The expectations here do not stop the function, since it returns a value, and a failed step is
  // still dereferenced further down. The path must therefore hold a valid GPT with 512-byte
  // sectors.
  auto source = FilePartitionSource::open(path);
  EXPECT_TRUE(source);
  auto plan = gpt_compact_plan(*source, bytes, 512);
  EXPECT_TRUE(plan && plan->has_value()) << (plan ? "no GPT" : plan.error().message());
  auto artifact = gpt_table_records_collect(**plan, 512);
  EXPECT_TRUE(artifact) << artifact.error().message();
  return *artifact;
}

PartitionTableArtifact mbr_artifact_of(const std::filesystem::path& path, std::uint64_t bytes) {
  auto source = FilePartitionSource::open(path);
  EXPECT_TRUE(source);
  // An empty optional also counts as a failure here: callers pass images on which sfdisk has just
  // written a DOS table.
  auto layout = mbr_layout_read(*source, bytes, 512);
  EXPECT_TRUE(layout && layout->has_value());
  return mbr_table_records(**layout, 512);
}

TEST(PartitionTableArtifactBuild, GoldenTextOfASmallGptImage) {
  test::TempDir dir;
  auto path = dir / "efi.img";
  test::make_sparse_file(path, 512 * 512);
  ASSERT_TRUE(test::sgdisk_run(path, {"-n", "1:40:478", "-t", "1:ef00", "-c", "1:EFI", "-A", "1:set:0"}));
  // sgdisk picks random GUIDs, so the expected text takes them from its own report. The size
  // checks below catch a change in that report's wording.
  auto disk_guid = after(test::run_child({"sgdisk", "-p", path.string()}).out, "Disk identifier (GUID): ", 36);
  auto unique = after(test::run_child({"sgdisk", "-i", "1", path.string()}).out, "Partition unique GUID: ", 36);
  ASSERT_EQ(disk_guid.size(), 36u);
  ASSERT_EQ(unique.size(), 36u);

  auto artifact = gpt_artifact_of(path, 512 * 512);
  // The five records are the protective MBR, the primary header and array, and the backup array
  // and header.
  ASSERT_EQ(artifact.records.size(), 5u);
  auto text = partition_table_artifact_build(artifact, 512 * 512);
  ASSERT_TRUE(text) << text.error().message();
  // The array holds 128 entries of 128 bytes, which is 32 sectors at LBA 2 to 33, so the first
  // usable sector is 34. At the other end, 511 - 32 - 1 = 478 is the last. GPT extents include
  // their last sector, so the size is 478 - 40 + 1 = 439.
  EXPECT_EQ(*text, "label: gpt\n"
                   "label-id: " + disk_guid + "\n"
                   "unit: sectors\n"
                   "first-lba: 34\n"
                   "last-lba: 478\n"
                   "sector-size: 512\n"
                   "table-length: 128\n"
                   "grain: 512\n"
                   "\n"
                   "image1 : start=40, size=439, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=" + unique +
                   ", name=\"EFI\", attrs=\"RequiredPartition\"\n");
}

TEST(PartitionTableArtifactBuild, SingleDosPartition) {
  Bytes mbr(512);
  test::put_signature(mbr, 0);
  // The disk identifier is stored little-endian at byte 440 and printed as eight hex digits,
  // leading zeros included.
  test::put_le(mbr, 440, 0x00c0ffee, 4);
  test::put_mbr_entry(mbr, 0, 0, 0, 0x83, 2048, 4096);
  auto text = partition_table_artifact_build({{{mbr, 0}}, 512}, 8192 * 512);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "label: dos\nlabel-id: 0x00c0ffee\nunit: sectors\nsector-size: 512\ngrain: 512\n\n"
            "image1 : start=2048, size=4096, type=83\n");
}

// sfdisk rebuilds the same table from our text on a blank image of the same size.
void expect_sfdisk_round_trip(const std::filesystem::path& original, const std::string& text,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                              bool ignore_protective_chs) {
  test::TempDir dir;
  auto rebuilt = dir / "rebuilt.img";
  // The size must match the original's, because the backup GPT sits at the end of the disk and the
  // protective entry records the disk's length.
  test::make_sparse_file(rebuilt, std::filesystem::file_size(original));
  ASSERT_TRUE(test::sfdisk_apply(rebuilt, text)) << text;
  Bytes a = file_bytes(original), b = file_bytes(rebuilt);
  if (ignore_protective_chs) {
    // These are the start and end CHS bytes of the first MBR entry, cleared on both sides. The
    // type at 450 lies between them and is still compared.
    for (std::size_t i : {447u, 448u, 449u, 451u, 452u, 453u}) a[i] = b[i] = 0;
  }
  for (auto [offset, length] : ranges) {
    SCOPED_TRACE(offset);
    EXPECT_TRUE(std::equal(a.begin() + offset, a.begin() + offset + length, b.begin() + offset));
  }
  auto dump_a = test::run_child({"sfdisk", "--dump", original.string()}).out;
  auto dump_b = test::run_child({"sfdisk", "--dump", rebuilt.string()}).out;
  auto strip_device = [](std::string dump, const std::string& name) {
    // The dump repeats the image path in its device line and before each partition. All
    // occurrences are removed, so the two dumps can differ in table content alone.
    for (std::size_t at; (at = dump.find(name)) != std::string::npos;) dump.erase(at, name.size());
    return dump;
  };
  EXPECT_EQ(strip_device(dump_a, original.string()), strip_device(dump_b, rebuilt.string()));
}

TEST(PartitionTableArtifactBuild, SfdiskRoundTripOfADosTable) {
  test::TempDir dir;
  auto path = dir / "dos.img";
  const std::uint64_t size = 64ull << 20;
  test::make_sparse_file(path, size);
  ASSERT_TRUE(test::sfdisk_apply(path,
                                 "label: dos\nlabel-id: 0x5eed1234\nunit: sectors\n"
                                 "start=2048, size=20480, type=83, bootable\n"
                                 "start=22528, size=81920, type=f\n"
                                 "start=24576, size=10240, type=83\n"
                                 "start=36864, size=10240, type=82, bootable\n"
                                 "start=49152, size=4096, type=7\n"
                                 "start=110000, size=2000, type=c\n"));
  auto artifact = mbr_artifact_of(path, size);
  auto text = partition_table_artifact_build(artifact, size);
  ASSERT_TRUE(text) << text.error().message();
  // Primaries are numbered by slot, so this third primary is 3 although the script lists it after
  // the logicals. Type c is padded to two digits.
  EXPECT_NE(text->find("image3 : start=110000, size=2000, type=0c\n"), std::string::npos) << *text;
  // Logical partitions count from 5, which makes the second one 6. A boot flag on a logical is
  // kept too.
  EXPECT_NE(text->find("image6 : start=36864, size=10240, type=82, bootable\n"), std::string::npos) << *text;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // Each record becomes a compared range, so the MBR and all EBR sectors must come back byte for
  // byte.
  for (const auto& r : artifact.records) ranges.emplace_back(r.offset, r.data.size());
  expect_sfdisk_round_trip(path, *text, ranges, false);
}

TEST(PartitionTableArtifactBuild, SfdiskRoundTripOfAGptTable) {
  test::TempDir dir;
  auto path = dir / "gpt.img";
  const std::uint64_t size = 64ull << 20;
  test::make_sparse_file(path, size);
  // Slots 2 and 4 are left empty on purpose: numbers in the text must follow the slot, not the
  // count of used entries. The names contain quotes, accented letters and a dollar sign to
  // exercise the escaping.
  ASSERT_TRUE(test::sgdisk_run(path, {"-n", "1:2048:+8M", "-t", "1:ef00", "-c", "1:EFI \"system\"", "-A",
                                      "1:set:0", "-A", "1:set:2", "-n", "3:0:+16M", "-t", "3:8300", "-c",
                                      "3:r\xc3\xa9sum\xc3\xa9 $x", "-A", "3:set:60", "-A", "3:set:62", "-n",
                                      "5:0:+4M", "-t", "5:0700"}));
  auto artifact = gpt_artifact_of(path, size);
  auto text = partition_table_artifact_build(artifact, size);
  ASSERT_TRUE(text) << text.error().message();
  // Attribute bits 0 and 2 have names, while bits 60 and 62 of partition 3 are listed by number. A
  // quote is written as \x22, so it cannot end the quoted field early.
  EXPECT_NE(text->find(", name=\"EFI \\x22system\\x22\", attrs=\"RequiredPartition LegacyBIOSBootable\"\n"),
            std::string::npos) << *text;
  // The accented letter is one UTF-16 unit on disk but two UTF-8 bytes in the text, each escaped
  // separately.
  EXPECT_NE(text->find(", name=\"r\\xc3\\xa9sum\\xc3\\xa9 \\x24x\", attrs=\"GUID:60,62\"\n"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("\nimage3 : "), std::string::npos);
  EXPECT_NE(text->find("\nimage5 : "), std::string::npos);
  EXPECT_EQ(text->find("\nimage2 : "), std::string::npos);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& r : artifact.records) ranges.emplace_back(r.offset, r.data.size());
  expect_sfdisk_round_trip(path, *text, ranges, true);
}

// On 4096-byte sectors the text's sector-size line must agree with the disk
// sfdisk writes to, and the records come back byte for byte.
TEST(PartitionTableArtifactBuild, SfdiskRoundTripOn4096ByteSectorLoopDevices) {
  MORVA_REQUIRE_ROOT();
  const std::uint64_t size = 64ull << 20, b = 4096;
  struct Case {
    const char* name;
    bool gpt;
  };
  for (const auto& c : {Case{"dos", false}, Case{"gpt", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto original = dir / "original.img", rebuilt = dir / "rebuilt.img";
    test::make_sparse_file(original, size);
    test::make_sparse_file(rebuilt, size);
    // Both loop devices present 4096-byte sectors, so the original is written and the text is
    // applied with the same unit. All LBAs in this test count 4 KiB, so start 256 is 1 MiB.
    auto a = test::LoopDevice::attach(original, {.sector_size = 4096});
    auto r = test::LoopDevice::attach(rebuilt, {.sector_size = 4096});
    ASSERT_TRUE(a && r);
    if (c.gpt) {
      ASSERT_TRUE(test::sgdisk_run(a->device(), {"-n", "1:256:+8M", "-c", "1:boot", "-A", "1:set:2", "-n", "4:0:+16M"}));
    } else {
      ASSERT_TRUE(test::sfdisk_apply(a->device(),
                                     "label: dos\nunit: sectors\nstart=256, size=2560, type=83, bootable\n"
                                     "start=2816, size=10240, type=5\nstart=3072, size=1280, type=83\n"
                                     "start=4608, size=1280, type=7\n"));
    }
    auto source = FilePartitionSource::open(a->device());
    ASSERT_TRUE(source);
    PartitionTableArtifact artifact;
    if (c.gpt) {
      auto plan = gpt_compact_plan(*source, size, b);
      ASSERT_TRUE(plan && plan->has_value());
      artifact = gpt_table_records_collect(**plan, b).value();
    } else {
      auto layout = mbr_layout_read(*source, size, b);
      ASSERT_TRUE(layout && layout->has_value());
      artifact = mbr_table_records(**layout, 4096);
    }
    auto text = partition_table_artifact_build(artifact, size);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_NE(text->find("\nsector-size: 4096\n"), std::string::npos);
    ASSERT_TRUE(test::sfdisk_apply(r->device(), *text)) << *text;
    for (const auto& record : artifact.records) {
      SCOPED_TRACE(record.offset);
      auto again = pread_device(r->device(), record.offset, record.data.size());
      // Just the protective MBR needs this allowance. The original's CHS bytes are copied over the
      // rebuilt ones, so the whole record can be compared at once. In the DOS case, CHS bytes must
      // match as well.
      if (record.offset == 0 && c.gpt) {
        for (std::size_t i : {447u, 448u, 449u, 451u, 452u, 453u}) again[i] = record.data[i];
      }
      EXPECT_EQ(again, record.data);
    }
  }
}

TEST(GptFieldTexts, AttributesNamesAndGuids) {
  // Named bits come first, separated by spaces, followed by one GUID: list of the type-specific
  // bits from 48 up, separated by commas. Zero gives an empty string.
  const std::pair<std::uint64_t, const char*> attributes[] = {
      {0, ""},
      {1, "RequiredPartition"},
      {2, "NoBlockIOProtocol"},
      {(1ull << 0) | (1ull << 2) | (1ull << 60), "RequiredPartition LegacyBIOSBootable GUID:60"},
      {(1ull << 60) | (1ull << 62), "GUID:60,62"},
      {(1ull << 48) | (1ull << 63), "GUID:48,63"},
  };
  for (auto [bits, text] : attributes) EXPECT_EQ(gpt_attributes_text(bits).value(), text) << bits;
  EXPECT_TRUE(fails_with(gpt_attributes_text(1ull << 5), ErrorKind::InvalidData, "unsupported reserved GPT attribute bits"));
  // Bit 47 is the last reserved bit. Its neighbour 48 is accepted in the table above.
  EXPECT_TRUE(fails_with(gpt_attributes_text(1ull << 47), ErrorKind::InvalidData, "unsupported reserved GPT attribute bits"));

  // Builds the fixed 72-byte field of 36 little-endian UTF-16 units, zero-padded. Units are copied
  // without checking, which lets the cases below plant lone surrogates.
  auto name_field = [](std::u16string name) {
    Bytes field(72);
    for (std::size_t i = 0; i < name.size() && i < 36; ++i) test::put_le(field, 2 * i, name[i], 2);
    return field;
  };
  // Quotes, dollar signs, backquotes, backslashes, control characters and bytes beyond ASCII are
  // escaped, while ~ stays as it is. A surrogate pair becomes four UTF-8 bytes. The last name
  // fills all 36 units and therefore has no terminator, which is valid.
  const std::pair<std::u16string, const char*> names[] = {
      {u"", ""},
      {u"EFI", "EFI"},
      {u"a\"b", "a\\x22b"},
      {u"r\u00e9", "r\\xc3\\xa9"},
      {u"$`\\\t~", "\\x24\\x60\\x5c\\x09~"},
      {u"\U0001F600", "\\xf0\\x9f\\x98\\x80"},
      {std::u16string(36, u'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (const auto& [name, text] : names) EXPECT_EQ(gpt_name_text(name_field(name)).value(), text) << text;
  // The explicit length 4 keeps the embedded NUL and the c behind it. Without it the string would
  // end at ab and the case would pass.
  EXPECT_TRUE(fails_with(gpt_name_text(name_field(std::u16string(u"ab\0c", 4))), ErrorKind::InvalidData,
                         "nonzero data after GPT name terminator"));
  EXPECT_TRUE(fails_with(gpt_name_text(name_field(u"\xD800x")), ErrorKind::InvalidData, "invalid UTF-16 GPT partition name"));
  // A low surrogate with no high one before it is refused, as is the high surrogate followed by an
  // ordinary letter above.
  EXPECT_TRUE(fails_with(gpt_name_text(name_field(u"\xDC00")), ErrorKind::InvalidData, "invalid UTF-16 GPT partition name"));

  // The first three GUID fields are stored little-endian, so bytes 28 73 2A C1 read as C12A7328.
  // The last eight bytes keep their stored order.
  const Bytes guid = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(gpt_guid_text(guid), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(sfdisk_reference_path("/images/disk.dd.zst"), "/images/disk.dd.zst.sfdisk");
}

// A DOS artifact: primary 1 at 2048 (2048 sectors), container at 8192 (8192
// sectors) whose EBRs at 8192 and 12288 hold logicals at 10240 and 13312.
struct DosArtifact {
  static constexpr std::uint64_t kBytes = 32768ull * 512;
  PartitionTableArtifact a{{}, 512};
  // Logical starts are relative to their EBR: 8192 + 2048 = 10240 and 12288 + 1024 = 13312. The
  // link is relative to the container: 8192 + 4096 = 12288. Records are stored in ascending offset
  // order, as validation requires.
  DosArtifact() {
    Bytes mbr(512), ebr1(512), ebr2(512);
    test::put_signature(mbr, 0);
    test::put_mbr_entry(mbr, 0, 0, 0x80, 0x83, 2048, 2048);
    test::put_mbr_entry(mbr, 0, 1, 0, 0x05, 8192, 8192);
    test::put_signature(ebr1, 0);
    test::put_mbr_entry(ebr1, 0, 0, 0, 0x83, 2048, 1024);
    test::put_mbr_entry(ebr1, 0, 1, 0, 0x05, 4096, 2048);
    test::put_signature(ebr2, 0);
    test::put_mbr_entry(ebr2, 0, 0, 0, 0x07, 1024, 512);
    a.records = {{mbr, 0}, {ebr1, 8192 * 512}, {ebr2, 12288 * 512}};
  }
  // These accessors go by position, so a patch that inserts or erases records changes which sector
  // the later ones return.
  Bytes& mbr() { return a.records[0].data; }
  Bytes& ebr1() { return a.records[1].data; }
  Bytes& ebr2() { return a.records[2].data; }
};

TEST(PartitionTableArtifactBuild, DosNumberingAndBootableFlags) {
  DosArtifact d;
  // The first EBR carries no logical: it takes no number.
  std::fill(d.ebr1().begin() + 446, d.ebr1().begin() + 462, 0);
  // The container in the first slot, the bootable primary in the second.
  test::put_mbr_entry(d.mbr(), 0, 0, 0, 0x05, 8192, 8192);
  // The boot flag moves with the partition, which shows that it belongs to the entry and not to
  // slot 1.
  test::put_mbr_entry(d.mbr(), 0, 1, 0x80, 0x83, 2048, 2048);
  auto text = partition_table_artifact_build(d.a, DosArtifact::kBytes);
  ASSERT_TRUE(text) << text.error().message();
  // Comparison starts after the blank line that ends the header. The logical of the second EBR
  // becomes image5 because the first EBR has none to number.
  EXPECT_EQ(text->substr(text->find("\n\n") + 2),
            "image1 : start=8192, size=8192, type=05\n"
            "image2 : start=2048, size=2048, type=83, bootable\n"
            "image5 : start=13312, size=512, type=07\n");
}

TEST(PartitionTableArtifactBuild, DosRefusals) {
  struct Case {
    const char* name;
    std::function<void(DosArtifact&)> patch;
    const char* message;
  };
  // The patches keep to one fault where numbers allow. A primary at 32000 with 769 sectors ends at
  // 32769, one past the image's 32768. The second logical starts at 13312: with 4000 sectors it
  // ends at 17312, past the container's 16384 but inside the image, while 30000 sectors pass the
  // image's end too and give the image message. A link of 4096 in the second EBR leads to 8192 +
  // 4096 = 12288, the EBR itself.
  const Case cases[] = {
      {"status 0x01", [](DosArtifact& d) { d.mbr()[446] = 0x01; }, "malformed MBR entry"},
      {"type 0 with a count", [](DosArtifact& d) { test::put_le(d.mbr(), 446 + 32 + 12, 5, 4); }, "malformed empty MBR entry"},
      {"used entry at LBA 0", [](DosArtifact& d) { test::put_le(d.mbr(), 446 + 8, 0, 4); }, "malformed MBR entry"},
      {"primary past the image", [](DosArtifact& d) { test::put_mbr_entry(d.mbr(), 0, 2, 0, 0x83, 32000, 769); },
       "primary partition exceeds image"},
      {"two containers", [](DosArtifact& d) { test::put_mbr_entry(d.mbr(), 0, 2, 0, 0x85, 20000, 100); },
       "multiple extended MBR containers"},
      {"overlapping primaries", [](DosArtifact& d) { test::put_mbr_entry(d.mbr(), 0, 2, 0, 0x83, 4000, 100); },
       "overlapping MBR primary partitions"},
      {"empty MBR", [](DosArtifact& d) { std::fill(d.mbr().begin() + 446, d.mbr().begin() + 510, 0); d.a.records.resize(1); },
       "empty MBR is not a partition-table artifact"},
      {"primary inside the container", [](DosArtifact& d) { test::put_mbr_entry(d.mbr(), 0, 2, 0, 0x83, 16000, 500); },
       "extended container overlaps a primary partition"},
      {"cyclic chain", [](DosArtifact& d) { test::put_mbr_entry(d.ebr2(), 0, 1, 0, 0x05, 4096, 10); },
       "invalid or cyclic EBR chain"},
      {"missing EBR", [](DosArtifact& d) { d.a.records.pop_back(); }, "missing EBR record"},
      {"EBR without signature", [](DosArtifact& d) { d.ebr2()[510] = 0; }, "invalid EBR record"},
      {"third EBR entry", [](DosArtifact& d) { d.ebr1()[446 + 32 + 4] = 0x83; }, "unsupported EBR partition entries"},
      {"malformed logical", [](DosArtifact& d) { d.ebr1()[446] = 0x7F; }, "malformed MBR entry"},
      {"extended logical", [](DosArtifact& d) { d.ebr1()[446 + 4] = 0x0F; }, "unsupported EBR logical partition type"},
      {"protective logical", [](DosArtifact& d) { d.ebr1()[446 + 4] = 0xEE; }, "unsupported EBR logical partition type"},
      {"logical past the image", [](DosArtifact& d) { test::put_le(d.ebr2(), 446 + 12, 30000, 4); },
       "logical partition exceeds image"},
      {"logical past the container", [](DosArtifact& d) { test::put_le(d.ebr2(), 446 + 12, 4000, 4); },
       "invalid or overlapping logical partition"},
      {"logical over an earlier logical", [](DosArtifact& d) {
         // The second EBR moves to 8192 + 1024 = 9216, so its unchanged logical lands on 9216 +
         // 1024 = 10240, where the first logical already starts.
         test::put_le(d.ebr1(), 446 + 16 + 8, 1024, 4);  // second EBR at 9216
         // The record must move along with the link, or the chain would stop at a missing EBR
         // record instead of reaching the overlap.
         d.a.records[2].offset = 9216 * 512;
       },
       "invalid or overlapping logical partition"},
      {"logical over a visited EBR", [](DosArtifact& d) {
         // EBR 12288 links back to 11264, whose logical (11364..13364) covers 12288.
         test::put_mbr_entry(d.ebr2(), 0, 0, 0, 0x07, 1600, 512);
         // The link leads back to 8192 + 3072 = 11264, just where the first logical ends. The
         // second logical was moved to 13888, clear of the new one's end at 13364, so the visited
         // EBR at 12288 is what the new logical runs into.
         test::put_mbr_entry(d.ebr2(), 0, 1, 0, 0x05, 3072, 1);
         Bytes ebr3(512);
         test::put_signature(ebr3, 0);
         test::put_mbr_entry(ebr3, 0, 0, 0, 0x83, 100, 2000);
         // Inserted between the two EBRs to keep the offsets ascending. From here on ebr2() would
         // return this new record, so the old second EBR had to be patched first.
         d.a.records.insert(d.a.records.begin() + 2, {ebr3, 11264 * 512});
       },
       "invalid or overlapping logical partition"},
      {"link of an ordinary type", [](DosArtifact& d) { d.ebr1()[446 + 16 + 4] = 0x83; }, "unsupported EBR link type"},
      {"link past the container", [](DosArtifact& d) { test::put_le(d.ebr1(), 446 + 16 + 12, 5000, 4); },
       "EBR link outside extended container"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DosArtifact d;
    c.patch(d);
    EXPECT_TRUE(fails_with(partition_table_artifact_build(d.a, DosArtifact::kBytes), ErrorKind::InvalidData, c.message));
  }
  // The unpatched artifact builds, so each refusal above is due to its patch.
  DosArtifact good;
  EXPECT_TRUE(partition_table_artifact_build(good.a, DosArtifact::kBytes));
}

TEST(PartitionTableArtifactBuild, GptRefusals) {
  test::TempDir dir;
  auto path = dir / "efi.img";
  const std::uint64_t size = 512 * 512;
  test::make_sparse_file(path, size);
  // Partition 2 is skipped, so the final checks can also see that numbering follows the slot.
  ASSERT_TRUE(test::sgdisk_run(path, {"-n", "1:40:300", "-n", "3:301:478"}));
  const auto base = gpt_artifact_of(path, size);
  // Records: 0 MBR, 1 primary header, 2 primary array, 3 backup array, 4 backup header.
  struct Case {
    const char* name;
    std::function<void(PartitionTableArtifact&)> patch;
    const char* message;
  };
  // Header fields patched here are the header size at 12, the array LBA at 72, the entry count at
  // 80 and the entry size at 84. Sizes 91 and 513 lie just outside the 92 bytes a GPT header needs
  // and the 512-byte sector. The array needs 32 sectors, so 31 is too short. Checksums are not
  // recomputed after a patch, yet the expected messages name the patched field.
  const Case cases[] = {
      {"no primary header", [](auto& a) { a.records.erase(a.records.begin() + 1); }, "missing GPT primary header"},
      {"primary header signature", [](auto& a) { a.records[1].data[0] = 'X'; }, "invalid GPT primary header record"},
      {"header size 91", [](auto& a) { le_write(a.records[1].data, 12, 91, 4); }, "invalid GPT primary header size"},
      {"header size 513", [](auto& a) { le_write(a.records[1].data, 12, 513, 4); }, "invalid GPT primary header size"},
      {"array at LBA 3", [](auto& a) { le_write(a.records[1].data, 72, 3, 8); }, "unsupported GPT partition array layout"},
      {"no entries", [](auto& a) { le_write(a.records[1].data, 80, 0, 4); }, "unsupported GPT partition array layout"},
      {"too many entries", [](auto& a) { le_write(a.records[1].data, 80, 131073, 4); }, "unsupported GPT partition array layout"},
      {"entry size 132", [](auto& a) { le_write(a.records[1].data, 84, 132, 4); }, "unsupported GPT partition array layout"},
      {"entry size 120", [](auto& a) { le_write(a.records[1].data, 84, 120, 4); }, "unsupported GPT partition array layout"},
      {"no primary array", [](auto& a) { a.records.erase(a.records.begin() + 2); }, "missing GPT primary partition array"},
      {"short primary array", [](auto& a) { a.records[2].data.resize(512 * 31); }, "truncated GPT primary partition array"},
      {"no backup header", [](auto& a) { a.records.pop_back(); }, "missing GPT backup header record"},
      {"backup header signature", [](auto& a) { a.records[4].data[3] = 0; }, "invalid GPT backup header record"},
      {"no backup array", [](auto& a) { a.records.erase(a.records.begin() + 3); }, "missing GPT backup partition array record"},
      {"backup array differs", [](auto& a) { a.records[3].data[100] ^= 1; }, "GPT backup array differs from primary array"},
      {"protective count of another size", [](auto& a) { le_write(a.records[0].data, 446 + 12, 512, 4); },
       "protective MBR size disagrees with image size"},
      {"protective start 2", [](auto& a) { le_write(a.records[0].data, 446 + 8, 2, 4); },
       "protective MBR size disagrees with image size"},
      {"last below first", [](auto& a) {
         // Both arrays get the same change, since otherwise the comparison of backup and primary
         // would fail first. Offset 40 is the entry's last LBA, and 39 lies below its first LBA of
         // 40.
         for (int r : {2, 3}) le_write(a.records[r].data, 40, 39, 8);
       },
       "invalid GPT partition extent"},
      {"reserved attribute bit", [](auto& a) {
         // Attributes start at byte 48 of the entry, so 0x20 in that byte sets bit 5, which is
         // reserved.
         for (int r : {2, 3}) a.records[r].data[48] = 0x20;
       },
       "unsupported reserved GPT attribute bits"},
      {"data after the name", [](auto& a) {
         // The name starts at byte 56 and has two bytes per unit, so this writes the sixth unit
         // behind an earlier terminator.
         for (int r : {2, 3}) a.records[r].data[56 + 10] = 'x';
       },
       "nonzero data after GPT name terminator"},
      {"lone surrogate in the name", [](auto& a) {
         for (int r : {2, 3}) le_write(a.records[r].data, 56, 0xDC00, 2);
       },
       "invalid UTF-16 GPT partition name"},
      {"MBR signature", [](auto& a) { a.records[0].data[511] = 0; }, "artifact MBR signature is invalid"},
      {"no MBR", [](auto& a) { a.records.erase(a.records.begin()); }, "artifact has no complete MBR sector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Patches work on a copy, because erasing or resizing records would otherwise spoil the later
    // cases.
    auto a = base;
    c.patch(a);
    EXPECT_TRUE(fails_with(partition_table_artifact_build(a, size), ErrorKind::InvalidData, c.message));
  }
  auto text = partition_table_artifact_build(base, size);
  ASSERT_TRUE(text) << text.error().message();
  // Last sectors are inclusive: 300 - 40 + 1 = 261 and 478 - 301 + 1 = 178.
  EXPECT_NE(text->find("\nimage1 : start=40, size=261, "), std::string::npos);
  EXPECT_NE(text->find("\nimage3 : start=301, size=178, "), std::string::npos);
  // The backup header is looked up in the last sector of the stated image size. One extra sector
  // moves that place from LBA 511 to 512, where there is no record.
  EXPECT_TRUE(fails_with(partition_table_artifact_build(base, size + 512), ErrorKind::InvalidData,
                         "missing GPT backup header record"));
  auto odd = base;
  // Adding 100 bytes leaves a size that is not a multiple of 512, which is refused even though the
  // artifact itself is intact.
  EXPECT_TRUE(fails_with(partition_table_artifact_build(odd, size + 100), ErrorKind::InvalidData,
                         "image size is not sector aligned"));
}

TEST(PartitionTableRecordsValidate, Refusals) {
  const Bytes sector(512);
  // Builds zero-filled records from offset and length pairs. Content does not matter here, since
  // validation looks at positions, lengths and counts.
  auto records = [&](std::vector<std::pair<std::uint64_t, std::size_t>> list) {
    std::vector<PartitionTableRecord> out;
    for (auto [offset, length] : list) out.push_back({Bytes(length), offset});
    return out;
  };
  const std::uint64_t image = 1 << 20;
  struct Case {
    const char* name;
    std::uint64_t sector;
    std::vector<PartitionTableRecord> list;
    std::uint64_t image;
    const char* message;
  };
  // Offset 2^64 - 512 is aligned, but adding 1024 wraps, so the overflow check has to come before
  // the end is compared with the image. An image of 2047 bytes is one short of the second record's
  // end at 2048. The last case fits its 1 GiB image, but 40 MiB and 30 MiB together exceed the 64
  // MiB total.
  const Case cases[] = {
      {"sector 1024", 1024, records({{0, 1024}}), image, "unsupported partition-table sector size"},
      {"no records", 512, {}, image, "invalid partition-table record count"},
      {"empty record", 512, records({{0, 0}}), image, "partition-table record is empty or unaligned"},
      {"unaligned offset", 512, records({{100, 512}}), image, "partition-table record is empty or unaligned"},
      {"unaligned length", 512, records({{0, 500}}), image, "partition-table record is empty or unaligned"},
      {"range overflow", 512, records({{~0ull - 511, 1024}}), ~0ull, "partition-table record range overflow"},
      {"unsorted", 512, records({{1024, 512}, {0, 512}}), image, "partition-table records are unsorted or overlap"},
      {"overlapping", 512, records({{0, 1024}, {512, 512}}), image, "partition-table records are unsorted or overlap"},
      {"one byte past the image", 512, records({{0, 512}, {1024, 1024}}), 2047, "partition-table record extends beyond image"},
      {"above 64 MiB", 4096, records({{0, 40 << 20}, {40 << 20, 30 << 20}}), 1ull << 30,
       "partition-table artifact exceeds size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with(partition_table_records_validate(c.sector, c.image, c.list), ErrorKind::InvalidData, c.message));
  }
  std::vector<PartitionTableRecord> many;
  // 4098 records of 512 bytes take about 2 MiB and fit the 4 MiB image, so the count alone causes
  // the refusal.
  for (std::uint64_t i = 0; i < 4098; ++i) many.push_back({Bytes(512), i * 512});
  EXPECT_TRUE(fails_with(partition_table_records_validate(512, image * 4, many), ErrorKind::InvalidData,
                         "invalid partition-table record count"));
  // 4097 is the largest accepted count. It matches an MBR plus the longest EBR chain that the MBR
  // reader allows, 4096.
  many.pop_back();
  EXPECT_TRUE(partition_table_records_validate(512, image * 4, many));
  // Touching records and a record ending exactly at the image's end pass.
  EXPECT_TRUE(partition_table_records_validate(512, 2048, records({{0, 512}, {512, 512}, {1536, 512}})));
}

TEST(GptTableRecordsCollect, SortsTheFiveRecordsAndValidatesThem) {
  test::TempDir dir;
  auto path = dir / "gpt.img";
  test::make_sparse_file(path, 4096 * 512);
  ASSERT_TRUE(test::sgdisk_run(path, {"-n", "1:2048:3000"}));
  auto source = FilePartitionSource::open(path);
  ASSERT_TRUE(source);
  auto plan = gpt_compact_plan(*source, 4096 * 512, 512);
  ASSERT_TRUE(plan && plan->has_value());
  auto artifact = gpt_table_records_collect(**plan, 512);
  ASSERT_TRUE(artifact);
  // The backup header takes the last of 4096 sectors, 4095, and the 32-sector backup array sits
  // right before it at 4095 - 32 = 4063. In offset order the backup array therefore comes before
  // its header, the reverse of the primary pair.
  const std::uint64_t offsets[] = {0, 512, 1024, 4063ull * 512, 4095ull * 512};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(artifact->records[i].offset, offsets[i]);
  // A plan whose target cannot hold its own records is refused by the validation.
  auto broken = **plan;
  // The records still lie at sectors up to 4095, far past a 100-sector target. The collector
  // passes on the validator's error and returns no artifact.
  broken.target_bytes = 100 * 512;
  EXPECT_TRUE(fails_with(gpt_table_records_collect(broken, 512), ErrorKind::InvalidData,
                         "partition-table record extends beyond image"));
}

}  // namespace
}  // namespace morva::disk
