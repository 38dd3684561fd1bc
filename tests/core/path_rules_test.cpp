// labels: unit
#include <gtest/gtest.h>

#include <string>

#include "core/block_size.hpp"
#include "core/windows_path.hpp"

namespace morva {
namespace {

// Table-driven checks for path and block size rules that work on plain strings and numbers,
// without touching a disk. The path rows pair an input with the exact refusal text, or with null
// when it is accepted, so they fix both which rule fires and which one wins when several apply.
// The prefix rows pair an input with its rewritten form, and the block size rows cover conversion
// and fit with the sector size.
constexpr const char* kDevice = "device and NT namespace paths are not supported";
constexpr const char* kStream = "Windows alternate data stream paths are not supported";
constexpr const char* kReserved = "Windows reserved device names are not supported";
constexpr const char* kTrailing = "Windows paths ending in spaces or dots are not supported";

// The order shown by the rows is device prefix, colon in the last component, reserved stem,
// trailing space or dot, then a colon elsewhere. A stem ends at the first dot and ignores spaces
// before it, so "Con .log" and "aux.dd.zstd" are both refused. Port names take one digit from 1 to
// 9 or a superscript 1, 2 or 3, which is why COM0 and COM10 pass.
TEST(WindowsPathCheck, RulesInTheirOrder) {
  struct Row {
    std::string path;
    const char* message;  // nullptr: accepted
  } rows[] = {
      {R"(C:\images\disk.img)", nullptr},
      {"/var/lib/morva/images/disk.dd.zstd", nullptr},
      {"disk.img", nullptr},
      {R"(C:\images\)", nullptr},
      {R"(C:\images\COM0.img)", nullptr},
      {R"(C:\images\LPT0)", nullptr},
      {R"(C:\images\console.img)", nullptr},
      {R"(C:\images\COM10)", nullptr},
      {R"(C:\images\nul\disk.img)", nullptr},  // only the last component is a device name
      {"", nullptr},
      // device and NT namespace, any case, before everything else
      {R"(\\?\C:\x.img)", kDevice},
      {R"(\\.\PhysicalDrive0)", kDevice},
      {R"(\??\C:\x)", kDevice},
      {R"(\Device\HarddiskVolume1\x)", kDevice},
      {R"(\DEVICE\HarddiskVolume1\con)", kDevice},
      {R"(\device\)", kDevice},
      {R"(\device)", nullptr},
      {"//./PhysicalDrive0", nullptr},  // slashes are turned only after the prefix test
      // streams in the last component
      {R"(C:\images\disk.img:meta)", kStream},
      {"C:", kStream},
      {"C:disk.img", kStream},
      {R"(C:\images\con:x)", kStream},  // the stream rule comes before the device-name rule
      // reserved stems
      {R"(C:\images\aux.dd.zstd)", kReserved},
      {R"(C:\images\COM1)", kReserved},
      {"C:\\images\\lpt\xc2\xb3.img", kReserved},
      {"C:\\images\\COM\xc2\xb9", kReserved},
      {"C:\\images\\com\xc2\xb2.x", kReserved},
      {R"(C:\images\CONOUT$)", kReserved},
      {R"(C:\images\conin$.log)", kReserved},
      {"C:/images/con.txt", kReserved},
      {R"(C:\images\Con .log)", kReserved},
      {R"(C:\images\PRN)", kReserved},
      {R"(C:\images\nul\)", kReserved},  // one trailing backslash is ignored
      {"/tmp/lpt9", kReserved},
      {"/tmp/NUL. .img", kReserved},
      {R"(C:\images\nul.)", kReserved},  // the device rule comes before the trailing dot rule
      // trailing space or dot
      {R"(C:\images\disk.)", kTrailing},
      {R"(C:\images\disk.img )", kTrailing},
      {"/tmp/.", kTrailing},
      {"..", kTrailing},
      // a colon anywhere but the second byte
      {R"(C:\a:b\x.img)", kStream},
      {"/mnt/a:b/disk.img", kStream},
      {"::", kStream},
  };
  for (const auto& row : rows) {
    auto r = windows_path_check(row.path);
    if (!row.message) {
      EXPECT_TRUE(r) << row.path << ": " << r.error().message();
      // Accepted rows have no error to inspect, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(r) << row.path;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << row.path;
    // The text is compared as well as the kind, because all four rules share InvalidInput and only
    // the text tells which one fired.
    EXPECT_EQ(r.error().message(), row.message) << row.path;
  }
}

TEST(PathStripVerbatimPrefix, DriveAndUncFormsOnly) {
  // The prefix is dropped before a drive letter with its colon, and the UNC form is turned back
  // into a share path with two leading backslashes. Other verbatim forms, such as a volume name or
  // the digit in "1:", stay as they are, since they have no plain equivalent here.
  struct Row {
    std::string in, out;
  } rows[] = {
      {R"(\\?\C:\images\disk.img)", R"(C:\images\disk.img)"},
      {R"(\\?\d:\)", R"(d:\)"},
      {R"(\\?\UNC\server\share\images\a.img)", R"(\\server\share\images\a.img)"},
      {R"(\\?\Volume{1234}\x)", R"(\\?\Volume{1234}\x)"},
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {R"(C:\images)", R"(C:\images)"},
      {"/home/user/images", "/home/user/images"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(path_strip_verbatim_prefix(row.in), row.out) << row.in;
}

TEST(BlockSize, MibChoicesAndSectorFit) {
  // The expected value is computed in 64 bits; 16 * 1048576 gives 16777216, the largest accepted
  // size.
  for (std::uint32_t mib : {1u, 2u, 4u, 8u, 16u}) EXPECT_EQ(*block_size_mib_to_bytes(mib), mib * 1048576ull);
  EXPECT_EQ(*block_size_mib_to_bytes(16), 16777216u);
  // The list includes 3 and 5 between valid choices, 32 just past the last one, and the largest
  // 32-bit value, whose product would not fit in 32 bits.
  for (std::uint32_t mib : {0u, 3u, 5u, 32u, 1024u, 0xFFFFFFFFu}) {
    auto r = block_size_mib_to_bytes(mib);
    ASSERT_FALSE(r) << mib;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "block size must be 1, 2, 4, 8, or 16 MiB");
  }

  // The block must be a non-zero multiple of a non-zero sector. 1048576 + 512 leaves a remainder
  // of 512 against 4096 and is refused. The zero rows need care of their own: a zero sector cannot
  // be divided by, and a zero block would leave no remainder and look like a fit.
  struct Row {
    std::uint64_t block, sector;
    bool ok;
  } rows[] = {
      {1048576, 512, true},   {1048576, 4096, true},  {4096, 4096, true},
      {1048576, 0, false},    {1048576, 520, false},  {1048576, 3, false},
      {2048, 4096, false},    {0, 512, false},        {1048576 + 512, 4096, false},
      {1048576, 1048576, true}, {1048576, 2097152, false}, {1, 1, true},
  };
  for (const auto& row : rows) {
    auto r = block_size_sector_check(row.block, row.sector);
    EXPECT_EQ(r.has_value(), row.ok) << row.block << "/" << row.sector;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      // The same text covers both zero and misfit cases, so a caller cannot tell them apart by the
      // message.
      EXPECT_EQ(r.error().message(), "block size is not compatible with logical sector size");
    }
  }
}

}  // namespace
}  // namespace morva
