// The replacement transaction record and the replacement plan's JSON, from
// arbitrary bytes: no crash, no leak; an accepted record is rewritten to the
// same state and path; an accepted plan survives its own writer and reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imaging/image_set_replace_commit.hpp"
#include "imaging/image_set_replace_plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto record = morva::imaging::replacement_transaction_parse_bytes(bytes)) {
    const std::string text = morva::imaging::replacement_transaction_text(record->state, record->image);
    auto again = morva::imaging::replacement_transaction_parse_bytes(text);
    if (text.size() <= morva::imaging::kReplacementTransactionMaxBytes &&
        (!again || again->state != record->state || again->image != record->image))
      std::abort();
  }
  if (auto plan = morva::imaging::replacement_plan_parse(bytes)) {
    auto again = morva::imaging::replacement_plan_parse(morva::imaging::replacement_plan_to_text(*plan));
    if (!again || !(*again == *plan)) std::abort();
  }
  return 0;
}
