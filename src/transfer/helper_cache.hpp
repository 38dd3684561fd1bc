// The helper cache of this program: the folder "work/helpers" below the
// executable's folder, beside the saved transfers and under the same rules
// (the state root proven first, every folder private to the running user and
// real).
//
//   <executable folder>/work/helpers/<sha256 of the bytes>/morva-ssh-helper
//
// Not here: writing and verifying the cached file (ssh/helper_materialize.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.hpp"

namespace morva::transfer {

// The cached helper below a given executable folder, with given bytes.
Result<std::filesystem::path> helper_materialize_at(const std::filesystem::path& executable_folder,
                                                    std::span<const std::uint8_t> bytes);
// The same for this program: the executable folder from /proc/self/exe, the
// embedded bytes.
Result<std::filesystem::path> helper_materialize();

}  // namespace morva::transfer
