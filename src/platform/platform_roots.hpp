// Where the Linux backends read the machine: sysfs, procfs, device nodes, and
// the folder that holds the stand-in state (the offline store). Each defaults to
// the real location; tests point them elsewhere or mount over them in a private
// mount namespace.
#pragma once

#include <string>

namespace morva::platform {

struct PlatformRoots {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";
  std::string state = "/var/lib/morva-clone";
};

// The roots in force for this process.
PlatformRoots platform_roots();
// Replaces them (tests only; not for use while other threads read disks).
void set_platform_roots(PlatformRoots roots);

}  // namespace morva::platform
