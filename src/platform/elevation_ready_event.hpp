// The ready event of the elevation hand-off. Stands in for a named
// manual-reset event: CreateEventW on the starting side, OpenEventW and
// SetEvent on the elevated side, WaitForMultipleObjects on the event and the
// started process.
//
// Linux backend: an abstract-namespace Unix datagram socket bound to the
// event's name by the starting side, with SO_PASSCRED so the kernel attaches
// the sender's real process and user ids to every datagram. Unlike a Windows
// event in the session's Local namespace, an abstract socket is open to every
// user of the machine, so a datagram counts as the signal only when it comes
// from the started process or from user 0; any other is read and ignored. A
// name already bound by someone else is refused (kind already exists).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "platform/elevation_process.hpp"
#include "platform/file_handle.hpp"

namespace morva::platform {

// Binds the event's socket; an address in use gives kind already exists.
Result<FileHandle> ready_event_create(const std::string& name);

enum class ReadyWaitEnd { Signalled, ProcessEnded, TimedOut };

// Waits until an accepted datagram arrives, the process ends, or `timeout`
// passes. The time runs from the moment the process no longer runs the
// program it was started as (the launcher has answered its prompt and started
// the program); while the prompt is open the wait has no end but the other
// two. A datagram and the end of the process seen together count as the
// signal. A poll failure is an error.
Result<ReadyWaitEnd> ready_event_wait(const FileHandle& event, const LaunchedProcess& process,
                                      std::chrono::milliseconds timeout);

// Sends one datagram to the event's name; every failure is ignored (an event
// that cannot be opened is not an error on the elevated side).
void ready_event_signal(const std::string& name);

}  // namespace morva::platform
