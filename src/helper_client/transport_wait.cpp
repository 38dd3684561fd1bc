#include "helper_client/transport_wait.hpp"

#include <thread>

namespace morva::ssh {
namespace {

class ThreadSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Sleeper& system_sleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

Error io_error_rewrap(const Error& error) {
  if (error.os_code()) return error;
  return Error(error.kind(), error.to_string());
}

ErrorKind error_effective_kind(const Error& error) {
  if (auto code = error.os_code()) return error_kind_from_errno(*code);
  return error.kind();
}

}  // namespace morva::ssh
