// The running process's id (stands in for GetCurrentProcessId; Linux: getpid).
#pragma once

#include <cstdint>

namespace morva::platform {

std::uint32_t process_id();

}  // namespace morva::platform
