#include "ui/utf8_text.hpp"

namespace morva::ui {

std::string message_box_text_cut(std::string_view text) {
  constexpr std::size_t kMax = 1200;
  const std::string_view head = utf8_prefix(text, kMax);
  std::string out(head);
  if (head.size() < text.size()) out += "\u2026";
  return out;
}

}  // namespace morva::ui
