// Share modes of an open file (stands in for the share mode of CreateFileW).
//
// Linux backend: flock(2) with LOCK_NB on the open file description. A shared
// lock stands for "others may only read", an exclusive one for "no sharing at
// all". Unlike Windows the lock is advisory: it binds the program's own
// openers (every input_file_open_regular takes the shared lock), not other
// programs. A lock that is held elsewhere fails at once, never waits. On a
// file system that cannot hold flock locks the call succeeds without a lock.
#pragma once

#include "core/error.hpp"
#include "platform/file_handle.hpp"

namespace morva::platform {

enum class FileShareMode { ReadOnly, Exclusive };

// Failures: "file is in use by another opener: ..." (kind would block) when a
// conflicting lock is held; other flock errors as they are.
Status file_share_lock(const FileHandle& file, FileShareMode mode);

}  // namespace morva::platform
