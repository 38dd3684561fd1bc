// Desktop entries and mimeinfo caches from the XDG data folders, as the
// image-open chooser reads them: no crash, and the Exec line of any accepted
// entry always yields a command that ends up naming the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/shell_open.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& id : morva::platform::mimeinfo_cache_ids(text, "text/plain"))
    if (id.empty() || id.find('/') != std::string::npos) std::abort();
  if (auto app = morva::platform::desktop_entry_parse(text, "fuzz.desktop")) {
    const std::string file = "/tmp/some file.txt";
    const auto args = morva::platform::desktop_exec_arguments(app->exec, file);
    if (args.empty()) std::abort();
    bool named = false;
    for (const std::string& a : args) named = named || a.find(file) != std::string::npos;
    if (!named) std::abort();
  }
  (void)morva::platform::desktop_exec_arguments(std::string(text), "/f");
  return 0;
}
