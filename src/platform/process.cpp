#include "platform/process.hpp"

#include <unistd.h>

namespace morva::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace morva::platform
