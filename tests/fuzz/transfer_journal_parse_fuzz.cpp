// The resume journal reader on arbitrary bytes: no crash, no leak, and a
// journal that reads back is written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/transfer_journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto journal = morva::transfer::transfer_journal_from_json(text);
  if (!journal) return 0;
  (void)morva::transfer::transfer_journal_validate(*journal);
  // A journal that was read holds UTF-8 texts, so it can always be written.
  auto written = morva::transfer::transfer_journal_to_json(*journal);
  if (!written) std::abort();
  auto again = morva::transfer::transfer_journal_from_json(*written);
  if (!again || !(*again == *journal)) std::abort();
  return 0;
}
