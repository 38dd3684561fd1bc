/*
 * Wraps spawn_named as a ThreadSpawner, handing on the body and returning its result.
 */
#include "window/worker_slot.hpp"

namespace morva::page_parts {

ThreadSpawner default_thread_spawner() {
  return [](const std::string& name, std::function<void()> body) -> Result<WorkerThread> {
    return spawn_named(name, std::move(body));
  };
}

}  // namespace morva::page_parts
