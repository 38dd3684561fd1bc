#include "platform/platform_roots.hpp"

#include <mutex>

namespace morva::platform {
namespace {
std::mutex roots_mutex;
PlatformRoots& roots_storage() {
  static PlatformRoots roots;
  return roots;
}
}  // namespace

PlatformRoots platform_roots() {
  std::lock_guard lock(roots_mutex);
  return roots_storage();
}

void set_platform_roots(PlatformRoots roots) {
  std::lock_guard lock(roots_mutex);
  roots_storage() = std::move(roots);
}

}  // namespace morva::platform
