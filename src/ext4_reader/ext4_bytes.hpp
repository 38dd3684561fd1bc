// Little- and big-endian field reads from byte spans, for the on-disk structures
// of ext4 (little-endian) and its journal (big-endian). The caller bounds the
// offset; nothing here checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/byte_order.hpp"

namespace morva::ext4_reader {

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) { return load_le_u16(b.data() + at); }
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return load_le_u32(b.data() + at); }
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) { return load_be_u32(b.data() + at); }
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) { return load_be_u64(b.data() + at); }

}  // namespace morva::ext4_reader
