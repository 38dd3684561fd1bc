// "Network speed": the heading, the Start/Stop row with the duration choice,
// the status line, the failure line and the live graph.
#include <imgui.h>

#include <cstdio>
#include <vector>

#include "ssh_page/page_ui.hpp"
#include "ssh_page/speed_control.hpp"
#include "ssh_page/speed_test_rows_ui.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

constexpr ui::Rgb kGraphLine{65, 220, 155};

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
      const ssh::GraphPoint p = ssh::speed_test_graph_point(s, min.x, min.y, max.x, max.y, duration, panel.scale);
      line.emplace_back(p.x, p.y);
    }
    points = line.size();
    if (line.size() >= 2)
      d->AddPolyline(line.data(), static_cast<int>(line.size()), kGraphLine.u32(), 0, 1.6f);
    else if (line.size() == 1)
      d->AddCircleFilled(line.front(), 2.0f, kGraphLine.u32());
  }
  ui::DrawnItem item{"speed-graph", "graph", "",           true,       false,
                     min,           max,     std::nullopt, kGraphLine, "Measured 100 ms samples; graph is autoscaled."};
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
  SpeedPanel& panel = page.speed;
  const bool running = speed_running(panel);
  // The duration stays as it is while a test runs.
  std::uint8_t duration = panel.duration;
  const SpeedTestControlAction action = speed_test_controls(running, speed_start_enabled(page, busy), duration, l);
  if (!running) panel.duration = duration;
  if (action == SpeedTestControlAction::Start) speed_test_start_clicked(page);
  if (action == SpeedTestControlAction::Stop) speed_test_stop(page);
  speed_test_status_row(panel.result, static_cast<ssh::SpeedTestPanelState>(panel.state), l);
  if (page.speed.error) ui::error_text(std::string(tr(l, "Test failed: ", "Falló la prueba: ")) + *page.speed.error);
  graph(page, width);
}

}  // namespace morva::ssh_page
