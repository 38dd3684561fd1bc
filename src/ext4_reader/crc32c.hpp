// CRC-32C (Castagnoli) as ext4 and its journal use it for metadata: a raw
// register that starts at the caller's seed, takes the bytes in order and is
// returned without the final inversion. Pieces of one checksum continue the
// same register: crc32c(crc32c(seed, a), b) == crc32c(seed, a + b).
//
// The standard CRC-32C of a buffer is ~crc32c(0xFFFFFFFF, buffer).
// Uses the SSE4.2 instruction where the processor has it, a table otherwise.
#pragma once

#include <cstdint>
#include <span>

namespace morva::ext4_reader {

std::uint32_t crc32c(std::uint32_t seed, std::span<const std::uint8_t> bytes);

// Continues the register over `count` zero bytes (a checksum field taken as zero).
std::uint32_t crc32c_zeros(std::uint32_t seed, std::size_t count);

// Continues the register over `value` as four little-endian bytes.
std::uint32_t crc32c_le32(std::uint32_t seed, std::uint32_t value);
// Continues the register over `value` as four big-endian bytes.
std::uint32_t crc32c_be32(std::uint32_t seed, std::uint32_t value);

}  // namespace morva::ext4_reader
