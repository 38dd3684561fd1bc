/*
 * Shows a translated warning where an unavailable page would have its steps.
 */
#include "app/unbuilt_page.hpp"

#include "ui/widgets.hpp"

namespace morva::app {

void unbuilt_page_ui(ui::Language l) {
  ui::warning_text(tr(l, "This operation is not available yet.", "Esta operación aún no está disponible."));
}

}  // namespace morva::app
