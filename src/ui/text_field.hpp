// One-line text fields over a std::string, recorded like the other widgets:
// a plain field records its text; a secret field records no text at all
// (masked or not), so a typed secret never reaches a recording.
#pragma once

#include <string>
#include <string_view>

#include "ui/widgets.hpp"

namespace morva::ui {

struct TextFieldOptions {
  std::string_view hint;
  float width = 0.0f;  // 0: the toolkit's default
  bool enabled = true;
  bool secret = false;  // masked unless `shown`; never recorded
  bool shown = false;
};

// True when the text changed this frame.
bool text_field(std::string_view id, std::string* value, const TextFieldOptions& options);

// Overwrites the toolkit's edit buffers of the field `id` drawn in the window
// named `window` (while a field is edited the toolkit keeps its own copy of
// the text, also after its window went) and ends the edit.
void text_field_forget(std::string_view window, std::string_view id);

}  // namespace morva::ui
