#include "core/named_thread.hpp"

#include <pthread.h>

#include <map>
#include <system_error>

namespace morva {
namespace {

// Never destroyed: a worker left to end by itself (a preview still running
// when the window closes) may leave its name scope after the program's static
// objects are gone.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::thread::id, std::string>& registry() {
  static auto* names = new std::map<std::thread::id, std::string>;
  return *names;
}

}  // namespace

std::string kernel_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t end = kMax;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

std::optional<std::string> thread_full_name(std::thread::id id) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(id);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

std::string current_thread_name() {
  return thread_full_name(std::this_thread::get_id()).value_or(std::string());
}

Result<std::thread> named_thread_start(const std::string& name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)]() noexcept {
      detail::ThreadNameScope scope(name);
      try {
        body();
      } catch (...) {
      }
    });
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Other, "could not start thread " + name + ": " + e.what());
  } catch (...) {
    return fail(ErrorKind::Other, "could not start thread " + name);
  }
}

namespace detail {

ThreadNameScope::ThreadNameScope(const std::string& name) {
  {
    std::lock_guard lock(registry_mutex());
    registry()[std::this_thread::get_id()] = name;
  }
  // A refused kernel name changes nothing but what ps shows.
  (void)pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
}

ThreadNameScope::~ThreadNameScope() {
  std::lock_guard lock(registry_mutex());
  registry().erase(std::this_thread::get_id());
}

Error worker_panicked_error(std::string_view name) {
  return Error(ErrorKind::Other, std::string(name) + " worker panicked");
}

Error thread_start_error(std::string_view name, std::string_view reason) {
  return Error(ErrorKind::Other,
               "could not start the " + std::string(name) + " thread: " + std::string(reason));
}

}  // namespace detail
}  // namespace morva
