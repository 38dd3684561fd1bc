// Runs one local job on its worker, as the window starts it, and waits for
// its one completion; the sleep inhibitor is a stand-in that holds nothing.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "imaging/local_job.hpp"

namespace morva::test {

class NoInhibition final : public imaging::SleepInhibition {};

inline imaging::JobOutcome local_job_run(imaging::LocalJobRequest request, imaging::LocalJobHandles handles = {}) {
  handles.acquire_sleep_inhibitor = []() -> Result<std::unique_ptr<imaging::SleepInhibition>> {
    return std::unique_ptr<imaging::SleepInhibition>(std::make_unique<NoInhibition>());
  };
  imaging::LocalJobEnvironment env;
  env.capture = imaging::CaptureSettings{2};
  auto [tx, rx] = channel<imaging::JobOutcome>();
  auto worker = imaging::local_job_start(std::move(request), std::move(handles), std::move(tx), std::move(env));
  EXPECT_TRUE(worker);
  auto first = rx.recv();
  EXPECT_TRUE(first);
  (void)worker->join();
  return std::move(*first);
}

}  // namespace morva::test
