// Fuzz target for the hand-off request reader and its validation: any bytes
// either parse to a request that the writer turns back into text the reader
// takes again unchanged, or are refused without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "elevation/handoff_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva::elevation;
  if (size > kHandoffMaxBytes) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = elevation_request_from_json(bytes);
  if (!request) return 0;
  (void)elevation_request_validate(*request);
  auto text = elevation_request_write_json(*request);
  if (!text) std::abort();  // a request the reader made is always writable
  auto again = elevation_request_from_json(*text);
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
