// The running process's id (stands in for GetCurrentProcessId; Linux: getpid).
#pragma once

#include <cstdint>

namespace morva {

std::uint32_t process_id();

}  // namespace morva
