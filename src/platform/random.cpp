#include "platform/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/sha256.hpp"

namespace morva::platform {
namespace {

class KernelRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        char buf[128];
        const char* text = strerror_r(errno, buf, sizeof buf);
        return fail(ErrorKind::Other, std::string("operating system random source failed: ") + text);
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

const RandomSource& system_random() {
  static const KernelRandom source;
  return source;
}

Status random_fill(std::span<std::uint8_t> out) { return system_random().fill(out); }

Result<std::string> random_hex_id(const RandomSource& source) {
  std::array<std::uint8_t, 16> bytes;
  MORVA_CHECK(source.fill(bytes));
  return hex_lower(bytes);
}

}  // namespace morva::platform
