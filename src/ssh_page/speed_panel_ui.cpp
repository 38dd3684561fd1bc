// "Network speed": the heading, the Start/Stop row with the duration choice,
// the status line, the failure line and the live graph.
#include <imgui.h>

#include <cstdio>
#include <vector>

#include "ssh_page/page_ui.hpp"
#include "ssh_page/speed_control.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

constexpr ui::Rgb kGraphLine{65, 220, 155};

std::string one_decimal(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

const char* state_word(SpeedState s, ui::Language l) {
  switch (s) {
    case SpeedState::Idle: return tr(l, "Ready", "Listo");
    case SpeedState::Running: return tr(l, "Running", "En curso");
    case SpeedState::Stopped: return tr(l, "Stopped", "Detenida");
    case SpeedState::Completed: return tr(l, "Done", "Finalizada");
    case SpeedState::Failed: return "Error";
    case SpeedState::Invalidated: return tr(l, "Previous endpoint", "Conexión anterior");
  }
  return "";
}

void text_at(ImFont* font, float size, std::string_view text, const char* id) {
  if (font) ImGui::PushFont(font);
  ImGui::SetWindowFontScale(font ? size / font->FontSize : 1.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::SetWindowFontScale(1.0f);
  if (font) ImGui::PopFont();
  ui::record_item(ui::DrawnItem{id, "text", std::string(text), true, false, ImGui::GetItemRectMin(),
                                ImGui::GetItemRectMax()});
}

void buttons_row(SshPage& page, ui::Language l, bool busy) {
  SpeedPanel& panel = page.speed;
  if (!speed_running(panel)) {
    const bool enabled = speed_start_enabled(page, busy);
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ui::button(tr(l, "Start", "Iniciar"), "speed-start");
    ImGui::EndDisabled();
    if (clicked && enabled) speed_test_start_clicked(page);
  } else if (ui::cancel_button(tr(l, "Stop", "Detener"), "speed-stop")) {
    speed_test_stop(page);
  }
  ImGui::SameLine();
  static const char* kDurations[3] = {"5 s", "10 s", "30 s"};
  ImGui::BeginDisabled(speed_running(panel));
  if (ui::combo_begin("speed-test-duration", kDurations[panel.duration % 3], 70.0f)) {
    for (std::uint8_t i = 0; i < 3; ++i)
      if (ui::combo_entry("speed-test-duration-" + std::to_string(i), kDurations[i], panel.duration == i))
        panel.duration = i;
    ImGui::EndCombo();
  }
  ImGui::EndDisabled();
}

void status_line(const SpeedPanel& panel, ui::Language l) {
  const bool have = panel.result.has_value();
  const std::string mbs = have ? one_decimal(*panel.result / 1e6) + " MB/s" : std::string("\u2014 MB/s");
  const std::string mbps = have ? one_decimal(*panel.result * 8.0 / 1e6) + " Mbps" : std::string("\u2014 Mbps");
  text_at(ui::fonts().large, 20.0f, mbs, "speed-rate");
  ImGui::SameLine();
  ImGui::TextUnformatted("\u00b7");
  ImGui::SameLine();
  text_at(ui::fonts().body, 15.0f, mbps, "speed-rate-bits");
  ImGui::SameLine();
  text_at(ui::fonts().small, 12.5f, state_word(panel.state, l), "speed-state");
}

void graph(SshPage& page, float width) {
  SpeedPanel& panel = page.speed;
  const float w = std::max(1.0f, width), h = 30.0f;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##speed-graph", ImVec2(w, h));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Measured 100 ms samples; graph is autoscaled.");
  ImDrawList* d = ImGui::GetWindowDrawList();
  const ImVec2 max(min.x + w, min.y + h);
  d->AddRectFilled(min, max, IM_COL32(12, 19, 28, 255), 4.0f);
  for (float f : {0.25f, 0.5f, 0.75f})
    d->AddLine(ImVec2(min.x, max.y - f * h), ImVec2(max.x, max.y - f * h), IM_COL32(42, 53, 67, 255), 0.5f);
  speed_scale_update(page);
  std::size_t points = 0;
  if (panel.scale > 0.0) {
    std::vector<ImVec2> line;
    line.reserve(panel.samples.size());
    const double duration = speed_duration_seconds(panel.duration);
    for (const auto& s : panel.samples) {
      const GraphPoint p = speed_graph_point(s, duration, panel.scale, min.x, min.y, w, h);
      line.emplace_back(p.x, p.y);
    }
    points = line.size();
    if (line.size() >= 2)
      d->AddPolyline(line.data(), static_cast<int>(line.size()), kGraphLine.u32(), 0, 1.6f);
    else if (line.size() == 1)
      d->AddCircleFilled(line.front(), 2.0f, kGraphLine.u32());
  }
  ui::DrawnItem item{"speed-graph", "graph", "", true, false, min, max, std::nullopt, kGraphLine,
                     "Measured 100 ms samples; graph is autoscaled."};
  item.scroll_y = static_cast<float>(points);  // the number of points drawn
  ui::record_item(std::move(item));
}

}  // namespace

void speed_test_panel(SshPage& page, ui::Language l, bool busy, float width) {
  strong_label(tr(l, "Network speed", "Velocidad de red"));
  ui::hover_text(tr(l,
                    "Not guaranteed clone throughput. Generated remote data; no disk reads or writes; SSH compression "
                    "is disabled.",
                    "No garantiza la velocidad de clonación. Datos remotos generados; sin leer ni escribir discos; "
                    "compresión SSH desactivada."));
  buttons_row(page, l, busy);
  status_line(page.speed, l);
  if (page.speed.error)
    ui::error_text(std::string(tr(l, "Test failed: ", "Falló la prueba: ")) + *page.speed.error);
  graph(page, width);
}

}  // namespace morva::ssh_page
