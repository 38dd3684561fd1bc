// Crash injection for the ways forward of an interrupted job: the fault points
// an uninterrupted run passes (recorded in order), a child process that ends
// at one of them, and the contents of a folder as a comparable snapshot.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "support/temp_dir.hpp"

namespace morva::crash_ways {

namespace fs = std::filesystem;

inline constexpr int kCrashed = 77;

struct FaultPoint {
  std::string name;
  int occurrence = 1;
  std::string label() const {
    std::string n = name + "_" + std::to_string(occurrence);
    for (char& c : n)
      if (c == '.') c = '_';
    return n;
  }
};

namespace detail {
inline std::vector<std::string>& recorded() {
  static std::vector<std::string> names;
  return names;
}
inline void record(const char* name) { recorded().emplace_back(name); }

inline const char*& crash_point() {
  static const char* point = nullptr;
  return point;
}
inline int& crash_left() {
  static int left = 0;
  return left;
}
inline void crash(const char* name) {
  if (crash_point() && std::string_view(name) == crash_point() && --crash_left() == 0) ::_exit(kCrashed);
}
}  // namespace detail

// Every point the body passes, once at its first and once at its last
// occurrence, in the order first reached.
inline std::vector<FaultPoint> fault_points_of(const std::function<void()>& body) {
  detail::recorded().clear();
  imaging::fault_point_hook_set(detail::record);
  body();
  imaging::fault_point_hook_set(nullptr);
  std::map<std::string, int> count;
  std::vector<std::string> order;
  for (const std::string& n : detail::recorded())
    if (count[n]++ == 0) order.push_back(n);
  std::vector<FaultPoint> points;
  for (const std::string& n : order) {
    points.push_back({n, 1});
    if (count[n] > 1) points.push_back({n, count[n]});
  }
  return points;
}

// Makes this process end (status kCrashed) when it reaches the point; for a
// child that was forked already.
inline void crash_at(const FaultPoint& point) {
  static std::string name;
  name = point.name;
  detail::crash_point() = name.c_str();
  detail::crash_left() = point.occurrence;
  imaging::fault_point_hook_set(detail::crash);
}

// Runs the body in a child that ends at the point; kCrashed when it got there.
inline int run_until(const FaultPoint& point, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    crash_at(point);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every entry below a folder, hidden ones too: a file's digest, "dir" for a
// folder.
using Snapshot = std::map<std::string, std::string>;
inline Snapshot snapshot_of(const fs::path& folder) {
  Snapshot s;
  if (!fs::exists(folder)) return s;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    if (it->is_directory() && !it->is_symlink())
      s[rel] = "dir";
    else
      s[rel] = sha256_hex_of_text(morva::test::read_file(it->path()));
  }
  return s;
}

inline std::string snapshot_text(const Snapshot& s) {
  std::string out;
  for (const auto& [path, what] : s) out += path + " " + what.substr(0, 12) + "\n";
  return out;
}

}  // namespace morva::crash_ways
