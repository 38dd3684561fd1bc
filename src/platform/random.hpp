// Randomness from the operating system (stands in for ProcessPrng; Linux:
// getrandom(2) from the kernel's pool, blocking only before it is first
// seeded).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace morva {

// Fills `out`; a failing generator gives an error of kind other.
Status random_fill(std::span<std::uint8_t> out);

// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> random_hex_id();

}  // namespace morva
