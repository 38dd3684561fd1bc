// The language of the texts the window composes: English or Spanish.
#pragma once

#include <cstdint>

namespace morva {

enum class Language : uint8_t { English = 0, Spanish = 1 };

}  // namespace morva
