#include "ui/language.hpp"

namespace morva::app {

const char* language_own_name(Language language) {
  return language == Language::Spanish ? "Español" : "English";
}

const char* language_json_word(Language language) {
  return language == Language::Spanish ? "spanish" : "english";
}

std::optional<Language> language_from_json_word(std::string_view word) {
  if (word == "english") return Language::English;
  if (word == "spanish") return Language::Spanish;
  return std::nullopt;
}

Language system_default_language(const platform::EnvironmentLookup& env) {
  return platform::ui_language_is_spanish(env) ? Language::Spanish : Language::English;
}

}  // namespace morva::app
