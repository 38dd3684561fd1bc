// The window's two languages and the rule by which every text is chosen.
//
// Every text the window composes exists as an English and a Spanish literal at
// its point of use: tr(language, "English", "Español"). There is no catalogue;
// a language change shows in the next frame everywhere. Event-log entries and
// errors of the engine are English and shown as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ui_language.hpp"

namespace morva::ui {

// The language of the texts the window composes.
enum class Language : std::uint8_t { English = 0, Spanish = 1 };

constexpr const char* tr(Language language, const char* english, const char* spanish) {
  return language == Language::Spanish ? spanish : english;
}

// The language's own name, as the language menu shows it ("English", "Español").
const char* language_own_name(Language language);

// Spanish when the user's interface language is Spanish, otherwise English.
Language system_default_language(const platform::EnvironmentLookup& env);

}  // namespace morva::ui
