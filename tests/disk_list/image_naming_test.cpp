// labels: unit
#include <gtest/gtest.h>

#include "disk_list/image_naming.hpp"

namespace morva::page_parts {
namespace {

// Matching ignores case and peels known endings until none is left: "Disk.IMG.dd.GZ" loses .GZ,
// .dd and .IMG before .dd.zstd goes on. An unknown ending such as .txt belongs to the name and
// stays.
TEST(ImageNaming, ExtensionFollowsTheFormat) {
  struct Case {
    const char* in;
    ImageFormat format;
    const char* out;
  } cases[] = {
      {"Disk.IMG.dd.GZ", ImageFormat::Zstandard, "Disk.dd.zstd"},
      {"backup.zst", ImageFormat::Raw, "backup.dd"},
      {"notes.txt", ImageFormat::Lz4, "notes.txt.dd.lz4"},
      {".dd.gz", ImageFormat::Zstandard, ".dd.zstd"},
      {"image.IMG", ImageFormat::Raw, "image.dd"},
      {"dir/sub/x.img.lz4", ImageFormat::Gzip, "dir/sub/x.dd.gz"},
      {"a.dd.zstd.dd", ImageFormat::Lz4, "a.dd.lz4"},
      {"images/2026-12-26 image.dd.zstd", ImageFormat::Raw, "images/2026-12-26 image.dd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(image_path_with_format_extension(c.in, c.format).string(), c.out) << c.in;
  // No file name: unchanged.
  EXPECT_EQ(image_path_with_format_extension("/", ImageFormat::Raw).string(), "/");
  EXPECT_EQ(image_path_with_format_extension("dir/", ImageFormat::Raw).string(), "dir/");
  // A name that is not UTF-8 is left alone.
  EXPECT_EQ(image_path_with_format_extension("bad\xff.dd", ImageFormat::Lz4).string(), "bad\xff.dd");
}

TEST(ImageNaming, DefaultNameCarriesTheLocalDate) {
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: the local date differs from the UTC date
  // localtime reads the zone the C library has cached, so tzset must follow each change to TZ.
  tzset();
  // Fourteen hours ahead this instant is 10:30 on the 27th, so a name built from the UTC date
  // would fail the first check.
  const WallClock late_utc = [] { return std::time_t{1798317000}; };  // 2026-12-26 20:30 UTC
  EXPECT_EQ(default_image_stem(late_utc), "2026-12-27 image");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(default_image_stem(late_utc), "2026-12-26 image");
  EXPECT_EQ(default_image_path(late_utc).string(), "./images/2026-12-26 image.dd.zstd");
  unsetenv("TZ");
  tzset();
}

TEST(ImageNaming, StemAndSimpleName) {
  const WallClock clock = [] { return std::time_t{1798317000}; };
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(image_stem_from_path("archive.dd.lz4", clock), "archive");
  EXPECT_EQ(image_stem_from_path("x.dd", clock), "x");
  // Stripping .dd leaves nothing and "/" has no file name, so both fall back to the dated default
  // from the clock.
  EXPECT_EQ(image_stem_from_path(".dd", clock), "2026-12-26 image");
  EXPECT_EQ(image_stem_from_path("/", clock), "2026-12-26 image");
  unsetenv("TZ");
  tzset();

  for (const char* simple : {"image.dd", "a b.dd.zstd", "x"}) EXPECT_TRUE(image_file_name_is_simple(simple)) << simple;
  // The rejected names cover empty and dot names, a trailing space or dot, a colon, either
  // separator, and bytes that are not UTF-8.
  for (const char* bad : {"", "..", ".", "name ", "name.", "a:b", "a\\b", "dir/", "bad\xff"})
    EXPECT_FALSE(image_file_name_is_simple(bad)) << bad;
}

}  // namespace
}  // namespace morva::page_parts
