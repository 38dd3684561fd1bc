/*
 * Draws a one-line input bound to a std::string and records it, and on request overwrites the
 * toolkit's own buffers for such an input. Both functions build the label with the same helper,
 * because the overwrite finds the live edit by the ID hashed from that label.
 */
#include "ui/text_field.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <string.h>

namespace morva::ui {
namespace {

std::string field_label(std::string_view id) { return "##" + std::string(id); }

}  // namespace

bool text_field(std::string_view id, std::string* value, const TextFieldOptions& o) {
  const std::string label = field_label(id);
  if (!o.enabled) ImGui::BeginDisabled();
  if (o.width > 0.0f) ImGui::SetNextItemWidth(o.width);
  ImGuiInputTextFlags flags = 0;
  if (o.secret && !o.shown) flags |= ImGuiInputTextFlags_Password;
  // Depends on `secret` alone, so showing the text lifts the mask but not this flag.
  if (o.secret) flags |= ImGuiInputTextFlags_NoUndoRedo;
  const std::string hint(o.hint);
  const bool changed = ImGui::InputTextWithHint(label.c_str(), hint.c_str(), value, flags);
  // item_enabled also sees a disabled block opened by the caller, so either one marks the record
  // disabled.
  const bool enabled = item_enabled() && o.enabled;
  if (!o.enabled) ImGui::EndDisabled();
  DrawnItem item;
  item.id = std::string(id);
  item.kind = o.secret ? "secret-field" : "field";
  item.text = o.secret ? std::string() : *value;
  item.enabled = enabled;
  item.selected = o.secret && o.shown;
  item.min = ImGui::GetItemRectMin();
  item.max = ImGui::GetItemRectMax();
  item.hover = hint;
  record_item(std::move(item));
  return changed;
}

void text_field_forget(std::string_view window, std::string_view id) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return;
  const std::string window_name(window);
  ImGuiWindow* w = ImGui::FindWindowByName(window_name.c_str());
  if (!w) return;
  const std::string label = field_label(id);
  // The hash starts from the window's current ID stack, so it matches only when that stack is as
  // it was when the field was drawn.
  const ImGuiID widget = w->GetID(label.c_str());
  ImGuiInputTextState& state = g->InputTextState;
  // The toolkit has one edit state for all fields; another ID means it holds another field's text,
  // which must stay untouched.
  if (state.ID != widget) return;
  // TextW counts ImWchar elements, hence the multiplication; the two other buffers count bytes.
  if (state.TextW.Size > 0) explicit_bzero(state.TextW.Data, static_cast<size_t>(state.TextW.Size) * sizeof(ImWchar));
  if (state.TextA.Size > 0) explicit_bzero(state.TextA.Data, static_cast<size_t>(state.TextA.Size));
  if (state.InitialTextA.Size > 0)
    explicit_bzero(state.InitialTextA.Data, static_cast<size_t>(state.InitialTextA.Size));
  state.CurLenA = state.CurLenW = 0;
  // The edit state keeps its ID after the field loses focus, so another widget may be the active
  // one by now.
  if (g->ActiveId == widget) ImGui::ClearActiveID();
}

}  // namespace morva::ui
