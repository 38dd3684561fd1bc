// labels: unit
#include <gtest/gtest.h>

#include "platform/ui_language.hpp"
#include "ui/language.hpp"
#include "ui/utf8_text.hpp"

namespace morva::ui {
namespace {

// The limit counts characters while size() counts bytes: 240 of the two-byte characters make 480
// bytes.
TEST(Utf8Text, CutsByScalarValuesNeverInsideACharacter) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\u00e9";  // two bytes each
  const std::string_view cut = utf8_prefix(text, 240);
  EXPECT_EQ(cut.size(), 480u);
  EXPECT_TRUE(utf8_valid(cut));
  EXPECT_EQ(utf8_length(cut), 240u);
  // Three characters but five bytes; a limit equal to the length returns the text whole.
  EXPECT_EQ(utf8_prefix("ab\u20ac", 3), "ab\u20ac");
  // A lead byte with no continuation byte after it.
  EXPECT_FALSE(utf8_valid("\xc3"));
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));  // a surrogate
}

TEST(Utf8Text, MessageBoxTextIsCutAt1200) {
  const std::string long_text(5000, 'x');
  const std::string cut = message_box_text_cut(long_text);
  // The ellipsis comes on top of the limit, so a cut text has 1201 characters. A text of exactly
  // 1200 is returned without one.
  EXPECT_EQ(cut, std::string(1200, 'x') + "\u2026");
  EXPECT_EQ(utf8_length(cut), 1201u);
  EXPECT_EQ(message_box_text_cut(std::string(1200, 'y')), std::string(1200, 'y'));
}

// LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty value counts as unset. The
// language part must be exactly "es": "es_MX.UTF-8" and "es@euro" match, "est_EE" does not, and
// "ca_ES.UTF-8" shows that the country plays no part.
TEST(Language, ComesFromTheLocaleEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Language expected;
  } cases[] = {
      {nullptr, nullptr, "es_MX.UTF-8", Language::Spanish},
      {nullptr, nullptr, "es_ES", Language::Spanish},
      {nullptr, nullptr, "es", Language::Spanish},
      {nullptr, nullptr, "ca_ES.UTF-8", Language::English},
      {nullptr, nullptr, "pt_BR.UTF-8", Language::English},
      {nullptr, nullptr, "en_US.UTF-8", Language::English},
      {nullptr, nullptr, nullptr, Language::English},
      {"", "es_AR.UTF-8", "en_GB.UTF-8", Language::Spanish},
      {"en_US.UTF-8", "es_AR.UTF-8", "es_ES", Language::English},
      {nullptr, nullptr, "est_EE", Language::English},
      {nullptr, nullptr, "es@euro", Language::Spanish},
  };
  for (const Case& c : cases) {
    const platform::EnvironmentLookup env = [&](const char* name) -> const char* {
      // A std::string makes the comparisons below go by content, not by pointer.
      std::string n = name;
      if (n == "LC_ALL") return c.lc_all;
      if (n == "LC_MESSAGES") return c.lc_messages;
      if (n == "LANG") return c.lang;
      return nullptr;
    };
    EXPECT_EQ(system_default_language(env), c.expected) << (c.lang ? c.lang : "(none)");
  }
  EXPECT_STREQ(language_own_name(Language::Spanish), "Español");
}

}  // namespace
}  // namespace morva::ui
