#include "disk/sleep_inhibitor.hpp"

#include <pthread.h>

#include <cerrno>
#include <future>

#include "platform/execution_state.hpp"

namespace morva {

void set_kernel_thread_name(const std::string& name) {
  std::string kernel = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), kernel.c_str());
}

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& o) noexcept {
  if (this != &o) {
    release();
    stop_ = std::move(o.stop_);
    worker_ = std::move(o.worker_);
  }
  return *this;
}

SleepInhibitor::~SleepInhibitor() { release(); }

void SleepInhibitor::release() {
  if (stop_) {
    {
      std::lock_guard lock(stop_->mutex);
      stop_->closed = true;
    }
    stop_->cv.notify_all();
    stop_.reset();
  }
  if (worker_.joinable()) worker_.join();
}

Result<SleepInhibitor> sleep_inhibitor_acquire() {
  auto stop = std::make_shared<SleepInhibitor::Stop>();
  auto ack = std::make_shared<std::promise<Status>>();
  std::future<Status> answer = ack->get_future();
  std::thread worker;
  try {
    worker = std::thread([stop, ack = std::move(ack)]() mutable {
      try {
        set_kernel_thread_name("morva-sleep-inhibitor");
        if (platform::set_thread_execution_state(platform::ES_CONTINUOUS | platform::ES_SYSTEM_REQUIRED) == 0) {
          ack->set_value(fail_errno(errno, "SetThreadExecutionState failed"));
          return;
        }
        ack->set_value({});
        ack.reset();
        {
          std::unique_lock lock(stop->mutex);
          stop->cv.wait(lock, [&] { return stop->closed; });
        }
        platform::set_thread_execution_state(platform::ES_CONTINUOUS);
      } catch (...) {
        // A failure of the worker is discarded; an unanswered acquisition sees
        // the acknowledgement channel close.
      }
    });
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Other, std::string("cannot start thread morva-sleep-inhibitor: ") + e.what());
  }
  Status status = fail(ErrorKind::Other, "sleep inhibitor worker exited during acquisition");
  try {
    status = answer.get();
  } catch (const std::future_error&) {
    // broken promise: the worker ended without answering
  }
  if (!status) {
    worker.detach();
    return fail(status.error());
  }
  return SleepInhibitor(std::move(stop), std::move(worker));
}

void sleep_inhibitor_release(SleepInhibitor guard) { guard.release(); }

}  // namespace morva
