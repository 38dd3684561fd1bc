// A temporary folder for one test, removed with everything in it when the
// value goes out of scope.
#pragma once

#include <filesystem>
#include <string>

namespace morva::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing it.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Reads a whole file; fails the test if it cannot.
std::string read_file(const std::filesystem::path& path);
// A sparse file of `size` bytes.
void make_sparse_file(const std::filesystem::path& path, unsigned long long size);
// Deterministic pseudo-random bytes.
std::string random_bytes(size_t n, unsigned seed = 1);

}  // namespace morva::test
