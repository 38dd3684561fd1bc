// labels: unit
#include <gtest/gtest.h>

#include "page_parts/image_naming.hpp"
#include "ui/language.hpp"
#include "ui/utf8_text.hpp"
#include "platform/ui_language.hpp"

namespace morva::page_parts {
namespace {

// Known image suffixes come off the end one after another, in either case, before the format's own
// is added: "Disk.IMG.dd.GZ" loses .GZ, .dd and .IMG, then gains .dd.zstd. An unknown suffix such
// as .txt counts as part of the name and stays.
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
  // A changed TZ takes effect for certain only after tzset, since localtime_r need not read the
  // variable again.
  tzset();
  const WallClock late_utc = [] { return std::time_t{1798317000}; };  // 2026-12-26 20:30 UTC
  // 20:30 UTC plus 14 hours is 10:30 on the 27th, so a name built from the UTC date would fail
  // here.
  EXPECT_EQ(default_image_stem(late_utc), "2026-12-27 image");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(default_image_stem(late_utc), "2026-12-26 image");
  EXPECT_EQ(default_image_path(late_utc).string(), "./images/2026-12-26 image.dd.zstd");
  // The environment belongs to the whole process, so the zone set here must not reach later tests.
  unsetenv("TZ");
  tzset();
}

TEST(ImageNaming, StemAndSimpleName) {
  const WallClock clock = [] { return std::time_t{1798317000}; };
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(image_stem_from_path("archive.dd.lz4", clock), "archive");
  EXPECT_EQ(image_stem_from_path("x.dd", clock), "x");
  // Nothing is left of ".dd" once its suffix is gone, and "/" has no file name; both fall back to
  // the dated default, which is why this test needs a fixed clock and zone.
  EXPECT_EQ(image_stem_from_path(".dd", clock), "2026-12-26 image");
  EXPECT_EQ(image_stem_from_path("/", clock), "2026-12-26 image");
  unsetenv("TZ");
  tzset();

  for (const char* simple : {"image.dd", "a b.dd.zstd", "x"}) EXPECT_TRUE(image_file_name_is_simple(simple)) << simple;
  // Windows drops a trailing space or dot and gives colon and backslash a meaning in paths, so
  // such names are refused on every platform.
  for (const char* bad : {"", "..", ".", "name ", "name.", "a:b", "a\\b", "dir/", "bad\xff"})
    EXPECT_FALSE(image_file_name_is_simple(bad)) << bad;
}

TEST(Utf8Text, CutsByScalarValuesNeverInsideACharacter) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\u00e9";  // two bytes each
  const std::string_view cut = ui::utf8_prefix(text, 240);
  // The limit counts characters, not bytes: 240 characters of two bytes each make 480 bytes.
  EXPECT_EQ(cut.size(), 480u);
  EXPECT_TRUE(ui::utf8_valid(cut));
  EXPECT_EQ(ui::utf8_length(cut), 240u);
  // Three characters in five bytes: a text exactly at the limit comes back whole.
  EXPECT_EQ(ui::utf8_prefix("ab\u20ac", 3), "ab\u20ac");
  // A lead byte that lacks its continuation byte.
  EXPECT_FALSE(ui::utf8_valid("\xc3"));
  EXPECT_FALSE(ui::utf8_valid("\xed\xa0\x80"));  // a surrogate
}

TEST(Utf8Text, MessageBoxTextIsCutAt1200) {
  const std::string long_text(5000, 'x');
  const std::string cut = ui::message_box_text_cut(long_text);
  // The ellipsis comes on top of the 1200 kept characters, hence 1201 below; a text of exactly
  // 1200 gets none.
  EXPECT_EQ(cut, std::string(1200, 'x') + "\u2026");
  EXPECT_EQ(ui::utf8_length(cut), 1201u);
  EXPECT_EQ(ui::message_box_text_cut(std::string(1200, 'y')), std::string(1200, 'y'));
}

// The first variable that is set and not empty decides alone, in the order LC_ALL, LC_MESSAGES,
// LANG: an English LC_ALL wins over two Spanish values, while an empty one is passed over. The
// language code must be exactly "es", ended by "_", "@" or the end of the text, so "est_EE" gives
// English.
TEST(Language, ComesFromTheLocaleEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    ui::Language expected;
  } cases[] = {
      {nullptr, nullptr, "es_MX.UTF-8", ui::Language::Spanish},
      {nullptr, nullptr, "es_ES", ui::Language::Spanish},
      {nullptr, nullptr, "es", ui::Language::Spanish},
      {nullptr, nullptr, "ca_ES.UTF-8", ui::Language::English},
      {nullptr, nullptr, "pt_BR.UTF-8", ui::Language::English},
      {nullptr, nullptr, "en_US.UTF-8", ui::Language::English},
      {nullptr, nullptr, nullptr, ui::Language::English},
      {"", "es_AR.UTF-8", "en_GB.UTF-8", ui::Language::Spanish},
      {"en_US.UTF-8", "es_AR.UTF-8", "es_ES", ui::Language::English},
      {nullptr, nullptr, "est_EE", ui::Language::English},
      {nullptr, nullptr, "es@euro", ui::Language::Spanish},
  };
  for (const Case& c : cases) {
    // The lookup answers from the table row, so the locale of the machine running the test has no
    // influence.
    const platform::EnvironmentLookup env = [&](const char* name) -> const char* {
      std::string n = name;
      if (n == "LC_ALL") return c.lc_all;
      if (n == "LC_MESSAGES") return c.lc_messages;
      if (n == "LANG") return c.lang;
      return nullptr;
    };
    EXPECT_EQ(ui::system_default_language(env), c.expected) << (c.lang ? c.lang : "(none)");
  }
  EXPECT_STREQ(language_own_name(ui::Language::Spanish), "Español");
}

}  // namespace
}  // namespace morva::page_parts
