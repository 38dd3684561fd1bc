// The user's interface language.
//
// Windows asks GetUserDefaultUILanguage and compares the primary language (the
// low 10 bits) with 0x0A. Here the language comes from the locale environment:
// the first non-empty of LC_ALL, LC_MESSAGES and LANG, whose language part (the
// letters before "_", "." or "@") is compared with "es".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace morva::platform {

using EnvironmentLookup = std::function<const char*(const char* name)>;

// The process environment (getenv).
EnvironmentLookup process_environment();

// The locale name the interface language is taken from, or "" when none is set.
std::string ui_locale_name(const EnvironmentLookup& env);

// The primary-language part of a locale name ("es" for "es_MX.UTF-8").
std::string_view locale_language_part(std::string_view locale);

// True when the user's interface language is Spanish (any region).
bool ui_language_is_spanish(const EnvironmentLookup& env);

}  // namespace morva::platform
