// The stand-in for a disk's persistent offline attribute. Windows keeps it in
// the disk's own configuration; here it is a marker file per disk in
// <state>/offline/, named by the SHA-256 of the disk's serial as the storage
// queries report it, owned by root and not writable by others. Setting a disk
// offline does not detach it from the kernel: the raw-disk layer refuses a
// destination unless its marker is present, and the inventory and the disk
// attribute query read it back.
#pragma once

#include <string>

#include "core/error.hpp"

namespace morva::platform {

// Whether the disk with this serial is marked offline. A store that cannot be
// read, or a marker that is not a root-owned regular file, counts as online.
bool offline_store_is_offline(const std::string& serial);
// Marks or clears the disk. Writes the marker through a temporary file and a
// rename, and syncs the folder.
Status offline_store_set(const std::string& serial, bool offline);

}  // namespace morva::platform
