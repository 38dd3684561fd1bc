/*
 * Gives each language its own name and picks the starting language, with English for everything
 * not Spanish.
 */
#include "ui/language.hpp"

namespace morva::ui {

const char* language_own_name(Language language) { return language == Language::Spanish ? "Español" : "English"; }

Language system_default_language(const platform::EnvironmentLookup& env) {
  return platform::ui_language_is_spanish(env) ? Language::Spanish : Language::English;
}

}  // namespace morva::ui
