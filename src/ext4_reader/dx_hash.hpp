// The directory-name hashes of ext4's hashed directory index: half-MD4 and TEA,
// with name bytes taken as signed or unsigned characters as the superblock's
// hash flags say. The lowest bit of the result is always clear.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace morva::ext4_reader {

enum class Ext4HashAlgorithm { HalfMd4, Tea };

// `seed` all zero means the default seed.
std::uint32_t ext4_dx_hash(Ext4HashAlgorithm algorithm, bool unsigned_chars, const std::array<std::uint32_t, 4>& seed,
                           std::span<const std::uint8_t> name);

}  // namespace morva::ext4_reader
