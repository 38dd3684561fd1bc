// Loop devices as the disks of tests. A LoopDevice attaches a backing file with
// `losetup -f --show` and detaches exactly that device when it goes away, also
// when the test fails. It never assumes a device number: other processes may use
// loop devices at the same time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace morva::test {

struct LoopOptions {
  unsigned sector_size = 512;         // 4096 for a 4K-sector disk
  unsigned long long offset = 0;      // an offset loop presents one partition
  unsigned long long size_limit = 0;  // 0: to the end of the file
  bool read_only = false;
  bool partition_scan = false;        // -P: let the kernel create pN nodes
};

class LoopDevice {
 public:
  // Attaches `backing`; nullopt (with the reason in `why`) when it cannot.
  static std::optional<LoopDevice> attach(const std::filesystem::path& backing,
                                          const LoopOptions& options = {}, std::string* why = nullptr);
  LoopDevice(LoopDevice&& other) noexcept : device_(std::move(other.device_)) { other.device_.clear(); }
  LoopDevice& operator=(LoopDevice&&) = delete;
  LoopDevice(const LoopDevice&) = delete;
  ~LoopDevice();

  // "/dev/loopN".
  const std::string& device() const { return device_; }
  // "loopN".
  std::string name() const { return device_.substr(device_.rfind('/') + 1); }

 private:
  explicit LoopDevice(std::string device) : device_(std::move(device)) {}
  std::string device_;
};

// Why root-only tests cannot run here, or nullopt when they can.
std::optional<std::string> root_unavailable_reason();

}  // namespace morva::test

// Skips the current test with a clear reason unless it runs as root with loop
// devices available.
#define MORVA_REQUIRE_ROOT()                                           \
  do {                                                                 \
    if (auto why_ = ::morva::test::root_unavailable_reason())          \
      GTEST_SKIP() << *why_;                                           \
  } while (0)
