// For the tests that run a job of the local pages: polls the page as the
// window's frames do until its job leaves Running.
#pragma once

#include <chrono>
#include <thread>

#include "local_pages/local_pages.hpp"

namespace morva::test {

// Whether the page's job left Running within about 3 minutes (a hung job ends
// the wait).
inline bool local_job_ended(local_pages::LocalPages& page) {
  for (int i = 0; i < 18'000; ++i) {
    local_pages::local_pages_poll(page);
    if (page.local_job.state != local_pages::LocalJobState::Running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace morva::test
