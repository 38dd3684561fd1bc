#include "page_parts/worker_slot.hpp"

#include <system_error>

#include "core/named_thread.hpp"

namespace morva::app {

ThreadSpawner default_thread_spawner() {
  return [](const std::string& name, std::function<void()> body) -> Result<std::thread> {
    try {
      std::thread t([name, body = std::move(body)]() {
        detail::ThreadNameScope scope(name);
        body();
      });
      return t;
    } catch (const std::system_error& e) {
      return fail(ErrorKind::Other, "could not start thread " + name + ": " + e.what());
    } catch (...) {
      return fail(ErrorKind::Other, "could not start thread " + name);
    }
  };
}

}  // namespace morva::app
