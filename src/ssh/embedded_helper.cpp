#include "ssh/helper_materialize.hpp"

// The two ends of the helper bytes, from the generated assembler source.
extern "C" const uint8_t morva_embedded_helper_begin[];
extern "C" const uint8_t morva_embedded_helper_end[];

namespace morva::ssh {

std::span<const uint8_t> embedded_helper_bytes() {
  return {morva_embedded_helper_begin, static_cast<size_t>(morva_embedded_helper_end - morva_embedded_helper_begin)};
}

}  // namespace morva::ssh
