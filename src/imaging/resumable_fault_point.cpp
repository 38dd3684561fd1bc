/*
 * Holds one process-wide atomic hook pointer, null at first, and calls it with each fault point
 * name reached.
 */
#include "imaging/resumable_fault_point.hpp"

#include <atomic>

namespace morva::imaging {
namespace {
std::atomic<FaultPointHook> g_hook{nullptr};
}  // namespace

void fault_point_hook_set(FaultPointHook hook) { g_hook.store(hook); }

void fault_point_reach(const char* name) {
  if (FaultPointHook hook = g_hook.load()) hook(name);
}

}  // namespace morva::imaging
