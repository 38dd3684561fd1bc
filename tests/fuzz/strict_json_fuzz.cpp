// Strict JSON reading of arbitrary bytes: no crash, no leak, and every accepted
// document survives a dump and a second strict parse unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  morva::StrictJsonLimits limits{.max_bytes = 1u << 20, .max_depth = 32};
  auto parsed = morva::strict_json_parse(text, limits);
  if (!parsed) return 0;
  std::string again = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  auto reparsed = morva::strict_json_parse(again, morva::StrictJsonLimits{.max_bytes = 1u << 24, .max_depth = 32});
  if (!reparsed || *reparsed != *parsed) std::abort();
  (void)morva::json_u64(*parsed, "v");
  (void)morva::json_i64(*parsed, "v");
  (void)morva::json_u32(*parsed, "v");
  return 0;
}
