// Randomness from the operating system (stands in for ProcessPrng; Linux:
// getrandom(2) from the kernel's pool, blocking only before it is first
// seeded), behind a small interface so tests can inject their own bytes or a
// failing source.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace morva::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely; a failing generator gives an error of kind other.
  virtual Status fill(std::span<std::uint8_t> out) const = 0;
};

// The kernel's generator.
const RandomSource& system_random();

// Fills `out` from the kernel's generator.
Status random_fill(std::span<std::uint8_t> out);

// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> random_hex_id(const RandomSource& source = system_random());

}  // namespace morva::platform
