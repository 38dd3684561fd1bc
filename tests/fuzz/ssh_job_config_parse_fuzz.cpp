// The job file reader on arbitrary bytes: no crash, no leak, and a record that
// reads back is written, read again to an equal record, and written again to
// the same bytes (the bytes are the settings fingerprint's input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/ssh_job_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = morva::transfer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = t::ssh_job_config_parse(text);
  if (!config) return 0;
  (void)t::ssh_job_config_validate(*config);
  auto written = t::ssh_job_config_to_json(*config);
  // Forms the writer never produces (a plan given as an array, say) may write
  // longer than the reader's bound.
  if (!written || written->size() > t::kJobConfigMaxBytes) return 0;
  auto again = t::ssh_job_config_parse(*written);
  if (!again || !t::ssh_job_config_equal(*again, *config)) std::abort();
  auto rewritten = t::ssh_job_config_to_json(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
