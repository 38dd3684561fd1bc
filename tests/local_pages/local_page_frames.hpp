// The local operation pages alone, as the window holds them: a window context
// over the services a test gives (the fakes of support/fake_window_services.hpp,
// say), the pages on it with the start values the window gives them (the
// system language, the event log, the pages' own start), and headless frames
// that poll the pages and draw the step the context names with the pages'
// dialogs over it. No shell: the step indicator, the operation cards and the
// navigation row under the progress are the window's (tests/app/).
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#include "local_pages/local_pages.hpp"
#include "support/headless_frames.hpp"
#include "ui/language.hpp"
#include "window/window_context.hpp"

namespace morva::test {

// The pages and their window context, with the window's start values.
struct LocalPagesAlone {
  explicit LocalPagesAlone(page_parts::AppServices services) : window{.services = std::move(services)} {
    window.language = ui::system_default_language(window.services.environment);
    window.event_log = page_parts::event_log_create(window.services.filetime);
    local_pages::local_pages_init(page);
  }
  LocalPagesAlone(const LocalPagesAlone&) = delete;
  LocalPagesAlone& operator=(const LocalPagesAlone&) = delete;

  page_parts::WindowContext window;
  local_pages::LocalPages page{window};
};

// The pages drawn headless.
class LocalPageFrames : public LocalPagesAlone {
 public:
  explicit LocalPageFrames(page_parts::AppServices services, float width = 780, float height = 620)
      : LocalPagesAlone(std::move(services)),
        ui([this] { local_pages::local_pages_poll(page); }, [this](float w) { draw(w); }, width, height) {}

  // Enters the setup of `kind` as the wizard does and lets the first disk
  // inventory finish, drawing nothing.
  bool setup_open(ui::OperationKind kind) {
    window.operation = kind;
    window.step = ui::WizardStep::Setup;
    local_pages::local_pages_setup_entered(page);
    return frames_until([&] { return !page.local_inventory_worker.running(); });
  }
  // The same, and two frames after it.
  bool enter(ui::OperationKind kind) {
    if (!setup_open(kind)) return false;
    ui.frames(2);
    return true;
  }

  // Polls the pages until `done` holds (workers finish on real threads), for
  // at most 20 s of wall time: a loaded machine may starve a worker for a while.
  template <typename Pred>
  bool frames_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      local_pages::local_pages_poll(page);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  morva::test::PageFrames ui;

 private:
  void draw(float width) {
    if (window.step == ui::WizardStep::Progress)
      local_pages::local_pages_progress_ui(page, width);
    else if (window.step == ui::WizardStep::Setup)
      local_pages::local_pages_setup_ui(page, width);
    local_pages::local_pages_dialogs_ui(page);
  }
};

}  // namespace morva::test
