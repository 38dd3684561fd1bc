// Small helpers for the partition-table tests: an in-memory PartitionSource,
// little-endian pokes into sector buffers, positioned reads and writes of
// files and devices, and an error matcher.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "disk/partition_source.hpp"
#include "support/process.hpp"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>
#include <filesystem>

namespace morva::test {

class MemorySource final : public disk::PartitionSource {
 public:
  explicit MemorySource(disk::Bytes bytes) : bytes_(std::move(bytes)) {}
  Result<std::uint64_t> size() override { return bytes_.size(); }
  Status seek(std::uint64_t offset) override {
    position_ = offset;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (interrupt_next_) {
      interrupt_next_ = false;
      return fail_errno(EINTR, "interrupted once");
    }
    if (position_ >= bytes_.size()) return std::size_t{0};
    // Short reads on purpose, so exact reads must loop.
    std::size_t n = std::min<std::size_t>({buffer.size(), bytes_.size() - position_, 1000});
    std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += n;
    interrupt_next_ = interrupt_every_;
    return n;
  }
  disk::Bytes& bytes() { return bytes_; }
  void interrupt_reads(bool on) { interrupt_every_ = interrupt_next_ = on; }

 private:
  disk::Bytes bytes_;
  std::uint64_t position_ = 0;
  bool interrupt_every_ = false;
  bool interrupt_next_ = false;
};

inline void put_le(disk::Bytes& b, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint64_t get_le(const disk::Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// Writes an MBR entry at slot `i` of the sector starting at byte `base`.
inline void put_mbr_entry(disk::Bytes& b, std::size_t base, int i, std::uint8_t status, std::uint8_t type,
                          std::uint32_t first, std::uint32_t count) {
  std::size_t at = base + 446 + 16 * i;
  std::memset(b.data() + at, 0, 16);
  b[at] = status;
  b[at + 4] = type;
  put_le(b, at + 8, first, 4);
  put_le(b, at + 12, count, 4);
}
inline void put_signature(disk::Bytes& b, std::size_t base) {
  b[base + 510] = 0x55;
  b[base + 511] = 0xAA;
}

// `length` bytes of a file or device from `offset`; a short read fails the test.
inline disk::Bytes pread_bytes(const std::filesystem::path& path, std::uint64_t offset, std::size_t length) {
  disk::Bytes out(length);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  ::close(fd);
  return out;
}

// Writes `bytes` into a file or device at `offset` and syncs it; a short write fails the test.
inline void pwrite_bytes(const std::filesystem::path& path, std::uint64_t offset, const disk::Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::fsync(fd);
  ::close(fd);
}

template <typename R>
::testing::AssertionResult fails_with(const R& result, ErrorKind kind, const std::string& message) {
  if (result) return ::testing::AssertionFailure() << "succeeded, expected \"" << message << "\"";
  if (result.error().kind() != kind || result.error().message() != message)
    return ::testing::AssertionFailure()
           << "got " << error_kind_name(result.error().kind()) << " \"" << result.error().message()
           << "\", expected " << error_kind_name(kind) << " \"" << message << "\"";
  return ::testing::AssertionSuccess();
}

// What `sgdisk -p` prints about a GPT.
struct SgdiskTable {
  std::uint64_t sectors = 0, sector_size = 0, entries = 0, first_usable = 0, last_usable = 0;
  std::string disk_guid;
  struct Row {
    std::uint64_t number, start, end;
  };
  std::vector<Row> rows;
};

inline std::optional<SgdiskTable> sgdisk_print(const std::filesystem::path& target) {
  auto out = run_child({"sgdisk", "-p", target.string()});
  if (out.exit_code != 0) {
    ADD_FAILURE() << "sgdisk -p failed: " << out.out << out.err;
    return std::nullopt;
  }
  SgdiskTable t;
  const std::string& o = out.out;
  // The number after the first occurrence of `key`, or 0.
  auto number_after = [&](const std::string& key) -> std::uint64_t {
    auto at = o.find(key);
    if (at == std::string::npos) return 0;
    at += key.size();
    while (at < o.size() && !std::isdigit(static_cast<unsigned char>(o[at]))) ++at;
    return std::strtoull(o.c_str() + at, nullptr, 10);
  };
  t.sectors = number_after(": ");
  t.sector_size = number_after("Sector size (logical");
  t.entries = number_after("holds up to");
  t.first_usable = number_after("First usable sector is");
  t.last_usable = number_after("last usable sector is");
  if (auto at = o.find("Disk identifier (GUID): "); at != std::string::npos) t.disk_guid = o.substr(at + 24, 36);
  if (auto at = o.find("Number  Start"); at != std::string::npos) {
    std::istringstream rows(o.substr(o.find('\n', at) + 1));
    std::string line;
    while (std::getline(rows, line)) {
      std::istringstream fields(line);
      SgdiskTable::Row r{};
      if (fields >> r.number >> r.start >> r.end) t.rows.push_back(r);
    }
  }
  return t;
}

// True when `sgdisk -v` finds nothing wrong with the table on `target`.
inline ::testing::AssertionResult sgdisk_verify_clean(const std::filesystem::path& target) {
  auto out = run_child({"sgdisk", "-v", target.string()});
  if (out.exit_code == 0 && out.out.find("No problems found") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sgdisk -v: " << out.out << out.err;
}

}  // namespace morva::test
