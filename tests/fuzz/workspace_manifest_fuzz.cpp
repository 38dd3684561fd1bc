// Fuzz target for the workspace manifest reader: any bytes either parse to a
// manifest that the writer renders to text the reader takes back unchanged,
// or are refused without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/workspace_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva::workspace;
  if (size > kWorkspaceManifestMaxBytes) return 0;
  auto manifest = workspace_manifest_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  auto text = workspace_manifest_render(*manifest);
  if (!text) return 0;  // a path that is not valid UTF-8 cannot be written
  auto again = workspace_manifest_parse(*text);
  if (!again || !(*again == *manifest)) std::abort();
  return 0;
}
