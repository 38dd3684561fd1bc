#include "platform/ui_language.hpp"

#include <cstdlib>

namespace morva::platform {

EnvironmentLookup process_environment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string ui_locale_name(const EnvironmentLookup& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = env ? env(name) : nullptr;
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string_view locale_language_part(std::string_view locale) {
  const std::size_t end = locale.find_first_of("_.@");
  return locale.substr(0, end);
}

bool ui_language_is_spanish(const EnvironmentLookup& env) {
  const std::string locale = ui_locale_name(env);
  return locale_language_part(locale) == "es";
}

}  // namespace morva::platform
