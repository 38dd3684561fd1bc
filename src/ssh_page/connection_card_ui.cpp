// "1  Remote connection": the form's grid, the host-key switch, the note, the
// validation message, the status row with its button and failure line, and
// the speed-test panel beside or below the form.
#include <imgui.h>

#include <algorithm>

#include "ssh_page/connection_form.hpp"
#include "ssh_page/page_ui.hpp"
#include "ui/text_field.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

constexpr ui::Rgb kCardFill{28, 35, 47};
constexpr ui::Rgb kDisconnected{230, 82, 82};
constexpr ui::Rgb kConnecting{245, 166, 35};
constexpr ui::Rgb kConnected{65, 190, 105};

// The width left in a column that started at `left` and is `width` wide.
float remaining(float left, float width) { return left + width - ImGui::GetCursorScreenPos().x; }

void row_label(std::string_view text) {
  ImGui::AlignTextToFramePadding();
  ui::label(text);
  ImGui::SameLine();
}

// The width of a label and the gap after it.
float label_width(const char* text) { return ImGui::CalcTextSize(text).x + ImGui::GetStyle().ItemSpacing.x; }

// Each item of a row follows the one before it where it fits, else it starts
// the next line, so a narrow column never cuts a field or a choice.
void form_grid(SshPage& page, ui::Language l, float width) {
  ConnectionForm& f = page.form;
  const float left = ImGui::GetCursorScreenPos().x;
  const char* port = tr(l, "Port", "Puerto");
  row_label(tr(l, "Host", "Servidor"));
  ui::text_field(
      "ssh-host", &f.host,
      {tr(l, "Hostname or address", "Nombre o dirección"), std::max(remaining(left, width) - 120.0f, 80.0f)});
  ui::same_line_if_fits(label_width(port) + 56.0f);
  row_label(port);
  ui::text_field("ssh-port", &f.port, {"22", 56.0f});

  row_label(tr(l, "User", "Usuario"));
  ui::text_field("ssh-user", &f.username, {tr(l, "Username", "Usuario"), 145.0f});
  const char* kinds[2] = {tr(l, "Password", "Contraseña"), tr(l, "Private key", "Clave privada")};
  const ImVec2 sizes[2] = {ImGui::CalcTextSize(kinds[0]), ImGui::CalcTextSize(kinds[1])};
  ui::same_line_if_fits(sizes[0].x + ImGui::GetStyle().ItemSpacing.x + sizes[1].x);
  for (std::uint8_t k = 0; k < 2; ++k) {
    if (k) ImGui::SameLine();
    const std::string id = k == 0 ? "ssh-auth-password" : "ssh-auth-key";
    if (ImGui::Selectable(ui::widget_label(kinds[k], id).c_str(), f.auth_kind == k, 0, sizes[k]) && ui::item_enabled())
      f.auth_kind = k;
    ui::record_item(ui::DrawnItem{id, "selectable", kinds[k], ui::item_enabled(), f.auth_kind == k,
                                  ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  }

  constexpr float kEyeWidth = 26.0f;
  if (f.auth_kind == 1) {
    const char* browse = tr(l, "Browse\u2026", "Examinar\u2026");
    row_label(tr(l, "Key", "Clave"));
    ui::text_field(
        "ssh-key-path", &f.key_path,
        {tr(l, "Private key file", "Archivo de clave privada"), std::max(remaining(left, width) - 90.0f, 80.0f)});
    ui::same_line_if_fits(ui::button_width(browse));
    if (ui::button(browse, "ssh-key-browse") && page.window.services.open_file_dialog) {
      auto picked = page.window.services.open_file_dialog(platform::FileDialogOptions{});
      if (picked && *picked) f.key_path = (*picked)->string();
    }
    row_label(tr(l, "Passphrase", "Frase de clave"));
    ui::text_field("ssh-passphrase", &f.passphrase,
                   {tr(l, "Optional", "Opcional"), std::min(220.0f, std::max(remaining(left, width) - 40.0f, 80.0f)),
                    true, true, f.show_passphrase});
    ui::same_line_if_fits(kEyeWidth);
    secret_visibility_toggle("ssh-passphrase-eye", l, &f.show_passphrase);
  } else {
    row_label(tr(l, "SSH password", "Contraseña SSH"));
    ui::text_field("ssh-password", &f.password,
                   {tr(l, "Password", "Contraseña"), std::min(220.0f, std::max(remaining(left, width) - 40.0f, 80.0f)),
                    true, true, f.show_password});
    ui::same_line_if_fits(kEyeWidth);
    secret_visibility_toggle("ssh-password-eye", l, &f.show_password);
  }
}

void failure_line(const SshPage& page, ui::Language l, float left, float width);

void status_row(SshPage& page, ui::Language l, float width) {
  const float left = ImGui::GetCursorScreenPos().x;
  const ConnectionStatus status = ssh_connection_status(page);
  const char* button = status == ConnectionStatus::Disconnected ? tr(l, "Connect", "Conectar")
                       : status == ConnectionStatus::Connecting ? tr(l, "Cancel connection", "Cancelar conexión")
                                                                : tr(l, "Disconnect", "Desconectar");
  const char* word = status == ConnectionStatus::Disconnected ? tr(l, "Disconnected", "Desconectado")
                     : status == ConnectionStatus::Connecting ? tr(l, "Connecting", "Conectando")
                                                              : tr(l, "Connected", "Conectado");
  const ui::Rgb colour = status == ConnectionStatus::Disconnected ? kDisconnected
                         : status == ConnectionStatus::Connecting ? kConnecting
                                                                  : kConnected;
  const bool enabled = ssh_status_button_enabled(page);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ui::cancel_button(button, "ssh-connect", ImVec2(120.0f, ImGui::GetFrameHeight()));
  ImGui::EndDisabled();
  if (clicked && enabled) ssh_status_button_clicked(page);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(colour.vec4(), "%s", word);
  ui::record_item(ui::DrawnItem{"ssh-status", "text", word, true, false, ImGui::GetItemRectMin(),
                                ImGui::GetItemRectMax(), std::nullopt, colour});
  if (page.connection_error) failure_line(page, l, left, width);
}

// The failure of the last connect or discovery: after the status on the same
// row when it fits there, else on lines of its own wrapped at the column's
// width, so no part of it is cut off; its hover text is the error alone.
void failure_line(const SshPage& page, ui::Language l, float left, float width) {
  const std::string& e = *page.connection_error;
  const std::string line = ssh_session_usable(page)
                               ? std::string(tr(l, "Disk discovery failed: ", "Falló la búsqueda de discos: ")) + e
                               : std::string(tr(l, "Connection failed: ", "Falló la conexión: ")) + e;
  ImGui::SameLine();
  const float room = remaining(left, width);
  if (ImGui::CalcTextSize(line.c_str()).x > room) ImGui::NewLine();
  ImGui::PushStyleColor(ImGuiCol_Text, ui::colour::kErrorText.vec4());
  ImGui::PushTextWrapPos(std::max(ImGui::GetCursorPosX() + 1.0f, ImGui::GetCursorPosX() + remaining(left, width)));
  ImGui::TextWrapped("%s", line.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ui::record_item(ui::DrawnItem{"ssh-failure", "text", line, true, false, ImGui::GetItemRectMin(),
                                ImGui::GetItemRectMax(), std::nullopt, ui::colour::kErrorText, e});
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", e.c_str());
}

void connection_form(SshPage& page, ui::Language l, float width) {
  const bool editable = ssh_form_editable(page);
  ImGui::BeginDisabled(!editable);
  form_grid(page, l, width);
  ui::checkbox(tr(l, "Ignore SSH host-key check", "Omitir comprobación de clave SSH"), "ssh-ignore-host-key",
               &page.form.ignore_host_key);
  ui::hover_text(
      tr(l, "Skips verification of the server's identity.", "Omite la verificación de identidad del servidor."));
  ImGui::EndDisabled();
  small_text(tr(l, "Connect once; actions reuse the SSH session until Disconnect.",
                "Conéctese una vez; las acciones reutilizan la sesión SSH hasta desconectar."));
  if (!ssh_worker_running(page, SshWorkerKind::Connect) && !ssh_session_usable(page))
    if (auto message = ssh_form_validate(page.form, l)) {
      ui::error_text(*message);
      if (auto* r = ui::current_record(); r && !r->items.empty()) r->items.back().id = "ssh-validation";
    }
  status_row(page, l, width);
}

}  // namespace

void secret_visibility_toggle(std::string_view id, ui::Language language, bool* shown) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(ui::widget_label("", id).c_str(), ImVec2(26, 24));
  const bool enabled = ui::item_enabled();
  if (clicked && enabled) *shown = !*shown;
  const ImU32 c = ImGui::GetColorU32(ImGuiCol_Text);
  ImDrawList* d = ImGui::GetWindowDrawList();
  const float x0 = min.x + 5, y0 = min.y + 5, x1 = min.x + 26 - 5, y1 = min.y + 24 - 5;
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const ImVec2 outline[] = {{x0, cy},         {cx - 4, y0 + 1}, {cx, y0},         {cx + 4, y0 + 1}, {x1, cy},
                            {cx + 4, y1 - 1}, {cx, y1},         {cx - 4, y1 - 1}, {x0, cy}};
  d->AddPolyline(outline, 9, c, 0, 1.4f);
  d->AddCircle(ImVec2(cx, cy), 2.0f, c, 12, 1.3f);
  if (!*shown) d->AddLine(ImVec2(x0 - 1, y1 + 1), ImVec2(x1 + 1, y0 - 1), c, 1.5f);
  ui::record_item(ui::DrawnItem{std::string(id), "button", "", enabled, *shown, min, ImVec2(min.x + 26, min.y + 24)});
  ui::hover_text(*shown ? tr(language, "Hide password", "Ocultar contraseña")
                        : tr(language, "Show password", "Mostrar contraseña"));
}

void ssh_connection_card(SshPage& page, ui::Language l, bool enabled, float width) {
  ImGui::BeginDisabled(!enabled);
  // The border colour is read before the content, under the same disabled state.
  ui::filled_frame(width, 8.0f, kCardFill.u32(), ImGui::GetColorU32(ImGuiCol_Border), [&](float w) {
    strong_label(tr(l, "1  Remote connection", "1  Conexión remota"));
    const bool busy = page.worker.has_value();
    bool side_by_side = false;
    if (w >= 560.0f) {
      const float c = std::min(std::max(220.0f, w / 3.0f), 245.0f);
      const float left = w - c - 8.0f;
      if (left > 0.0f) {
        side_by_side = true;
        ImGui::BeginGroup();
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + left);
        connection_form(page, l, left);
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
        ImGui::SameLine(0.0f, 8.0f);
        ImGui::BeginGroup();
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + c);
        speed_test_panel(page, l, busy, c);
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
      }
    }
    if (!side_by_side) {
      connection_form(page, l, w);
      ImGui::Dummy(ImVec2(0, 4));
      speed_test_panel(page, l, busy, w);
    }
    ui::record_item(ui::DrawnItem{"ssh-connection-layout", "layout", "", true, side_by_side});
  });
  ImGui::EndDisabled();
}

}  // namespace morva::ssh_page
