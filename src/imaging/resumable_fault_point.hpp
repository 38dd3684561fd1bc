// Named fault points for crash tests of the durable-state code (image-set
// replacement, resumable image output).
//
// The code calls fault_point_reach("name") at each boundary between two
// durable steps. Normally nothing happens. A crash test forks a child, installs
// a hook there that ends the process (_exit) at one chosen name, runs the
// operation, and then inspects in the parent what the interruption left on
// disk. The hook is process-wide and is only ever set by tests.
#pragma once

namespace morva::imaging {

using FaultPointHook = void (*)(const char* name);

// Installs `hook` (nullptr removes it). Not thread-safe against concurrent
// reach calls; set it before the operation starts.
void fault_point_hook_set(FaultPointHook hook);

void fault_point_reach(const char* name);

}  // namespace morva::imaging
