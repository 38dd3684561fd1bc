/*
 * Runs a worker thread that sets the execution state, reports the outcome over a one-slot channel,
 * then blocks on a stop channel until the guard lets go. The guard owns the sending end of the
 * stop channel and the worker handle. Releasing it drops the sender and then joins, so the state
 * has been cleared by the time release returns.
 */
#include "disk/sleep_inhibitor.hpp"

#include <cerrno>

#include "platform/execution_state.hpp"

namespace morva::disk {

SleepInhibitor::SleepInhibitor(SleepInhibitor&& o) noexcept : stop_(std::move(o.stop_)), worker_(std::move(o.worker_)) {
  // A moved-from optional stays engaged, so both members are emptied by hand; otherwise the
  // source's destructor would still try to join a worker it gave away.
  o.stop_.reset();
  o.worker_.reset();
}

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& o) noexcept {
  if (this != &o) {
    release();
    stop_ = std::move(o.stop_);
    worker_ = std::move(o.worker_);
    o.stop_.reset();
    o.worker_.reset();
  }
  return *this;
}

SleepInhibitor::~SleepInhibitor() { release(); }

void SleepInhibitor::release() {
  // Has to come before the join: the worker sits in recv until this sender is gone, so joining
  // first would wait forever.
  stop_.reset();  // closes the stop channel and wakes the worker
  if (worker_) {
    (void)worker_->join();  // a worker that ended abnormally is ignored
    worker_.reset();
  }
}

Result<SleepInhibitor> sleep_inhibitor_acquire() {
  auto [stop_tx, stop_rx] = channel<bool>();
  auto [ack_tx, ack_rx] = channel<Status>(1);
  auto worker = spawn_named("morva-sleep-inhibitor",
                            [stop_rx = std::move(stop_rx), ack_tx = std::move(ack_tx)]() mutable -> Status {
                              if (platform::set_thread_execution_state(platform::ES_CONTINUOUS |
                                                                       platform::ES_SYSTEM_REQUIRED) == 0) {
                                ack_tx.send(fail_errno(errno, "SetThreadExecutionState failed"));
                                return {};
                              }
                              ack_tx.send(Status{});
                              (void)stop_rx.recv();  // a message or the closed channel
                              platform::set_thread_execution_state(platform::ES_CONTINUOUS);
                              return {};
                            });
  if (!worker) return fail(worker.error());
  // Blocks until the worker has tried to set the state, so a returned guard means the state is
  // already in force.
  auto answer = ack_rx.recv();
  if (!answer) return fail(ErrorKind::Other, "sleep inhibitor worker exited during acquisition");
  if (!*answer) return fail(answer->error());  // the worker handle is dropped without joining
  return SleepInhibitor(std::move(stop_tx), std::move(*worker));
}

void sleep_inhibitor_release(SleepInhibitor guard) { guard.release(); }

}  // namespace morva::disk
