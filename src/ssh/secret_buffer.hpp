// A secret (password or passphrase) held in memory only: not copyable by
// accident, its bytes overwritten with zeros when it is released or replaced.
// It has no stream or debug output, so it cannot reach a log.
#pragma once

#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace morva::ssh {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view text) : bytes_(text) {}
  ~SecretBuffer() { wipe(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.wipe();
    }
    return *this;
  }

  // An explicit copy, for the places that must hand a secret on.
  SecretBuffer clone() const { return SecretBuffer(bytes_); }
  std::string_view view() const { return bytes_; }
  const char* c_str() const { return bytes_.c_str(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const SecretBuffer& other) const { return bytes_ == other.bytes_; }

  // Overwrites the whole storage (capacity included) and empties the buffer.
  void wipe() {
    if (bytes_.capacity() > 0) explicit_bzero(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

 private:
  std::string bytes_;
};

}  // namespace morva::ssh
