/*
 * Attaches a backing file as a loop device by running losetup and detaches it again when the
 * owning object goes away. The device path that losetup prints is the only state: the destructor
 * hands that path back to losetup, and an empty path marks an object that owns nothing. Both
 * directions retry, because other processes and udev use loop devices at the same time.
 */
#include "support/loop_device.hpp"

#include <sys/stat.h>

#include "support/process.hpp"

namespace morva::test {

std::optional<LoopDevice> LoopDevice::attach(const std::filesystem::path& backing,
                                             const LoopOptions& options, std::string* why) {
  std::vector<std::string> argv = {"losetup", "-f", "--show"};
  if (options.sector_size != 512) {
    argv.push_back("-b");
    argv.push_back(std::to_string(options.sector_size));
  }
  if (options.offset) {
    argv.push_back("-o");
    argv.push_back(std::to_string(options.offset));
  }
  if (options.size_limit) {
    argv.push_back("--sizelimit");
    argv.push_back(std::to_string(options.size_limit));
  }
  if (options.read_only) argv.push_back("-r");
  if (options.partition_scan) argv.push_back("-P");
  argv.push_back(backing.string());
  // losetup can race with another process taking the same free device; retry.
  ChildResult r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // r keeps the last attempt, so the error text below comes from the fifth try.
    r = run_child(argv);
    if (r.exit_code == 0) break;
    usleep(100000);
  }
  if (r.exit_code != 0) {
    if (why) *why = "losetup failed: " + r.err;
    return std::nullopt;
  }
  // losetup ends the path with a newline; it must go, since the path is later passed as an
  // argument and cut into a name.
  std::string dev = r.out;
  while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
  return LoopDevice(dev);
}

LoopDevice::~LoopDevice() {
  // A moved-from object has an empty path and must not detach the device its successor now owns.
  if (device_.empty()) return;
  // Twenty tries 0.1 s apart give about two seconds; after that the test is marked failed, without
  // throwing from the destructor.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto r = run_child({"losetup", "-d", device_});
    if (r.exit_code == 0) return;
    usleep(100000);  // udev may still hold the device for a moment
  }
  ADD_FAILURE() << "could not detach " << device_;
}

std::optional<std::string> root_unavailable_reason() {
  if (geteuid() != 0) return std::string("needs root (loop devices and mounts)");
  struct stat st;
  if (stat("/dev/loop-control", &st) != 0) return std::string("no /dev/loop-control on this machine");
  if (!have_program("losetup")) return std::string("losetup is not installed");
  return std::nullopt;
}

}  // namespace morva::test
