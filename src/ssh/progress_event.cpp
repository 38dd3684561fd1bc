#include "ssh/progress_event.hpp"

namespace morva::ssh {

SshProgressEvent recovery_cause_event(std::string_view text) {
  // Cut after 4,096 UTF-8 characters (lead bytes), never inside one.
  size_t chars = 0, end = 0;
  while (end < text.size()) {
    if ((static_cast<unsigned char>(text[end]) & 0xc0) != 0x80) {
      if (chars == kRecoveryCauseMaxChars) break;
      ++chars;
    }
    ++end;
  }
  return progress::RecoveryCause{std::make_shared<const std::string>(text.substr(0, end))};
}

}  // namespace morva::ssh
