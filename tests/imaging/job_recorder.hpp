// Records the progress samples an image job reports and holds the cancel and
// stop-checksum flags the test flips.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "imaging/image_create.hpp"
#include "imaging/job_progress.hpp"

namespace morva::test {

struct JobRecorder {
  std::vector<imaging::JobSample> samples;
  std::function<void(const imaging::JobSample&)> on_sample;
  std::atomic<bool> cancel{false}, stop_checksum{false};
  imaging::ImageJobContext context() {
    imaging::ImageJobContext c;
    c.flags = {&cancel, &stop_checksum};
    c.report = [this](const imaging::JobSample& s) {
      samples.push_back(s);
      if (on_sample) on_sample(s);
    };
    return c;
  }
  int count(imaging::JobPhase p) const {
    int n = 0;
    for (auto& s : samples) n += s.phase == p;
    return n;
  }
};

}  // namespace morva::test
