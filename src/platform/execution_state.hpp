// The per-thread "keep the system awake" requirement, shaped like
// SetThreadExecutionState.
//
// Linux backend: ES_CONTINUOUS | ES_SYSTEM_REQUIRED on a thread takes a sleep
// inhibitor from the machine's sleep manager (logind, through
// "systemd-inhibit --what=sleep ... sleep infinity" started from an argument
// vector) and keeps it for that thread; ES_CONTINUOUS alone releases it. A
// machine without a sleep manager has nothing that
// could suspend it on its own: the call succeeds without an inhibitor. A
// display requirement does not exist here. logind counts as present when
// /run/systemd/seats and the system bus socket exist.
#pragma once

#include <cstdint>

namespace morva::platform {

inline constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001u;
inline constexpr uint32_t ES_CONTINUOUS = 0x80000000u;

// The previous state, or 0 on failure with errno set.
uint32_t set_thread_execution_state(uint32_t flags);

}  // namespace morva::platform
