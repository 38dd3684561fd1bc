/*
 * Gives tests a scratch folder tied to a value's lifetime and helpers that fill and read files in
 * it. Failures are reported as non-fatal test failures, so the calling test runs on after them.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace morva::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() writes the final name over the X's in this buffer.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/morva-test-XXXXXX";
  if (!mkdtemp(templ.data())) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code, remove_all() reports file system errors without throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void make_sparse_file(const std::filesystem::path& path, unsigned long long size) {
  { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
  if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) ADD_FAILURE() << "truncate " << path;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  size_t i = 0;
  // Whole 8-byte words first, then one draw per leftover byte: 13 bytes take 1 + 5 draws.
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

}  // namespace morva::test
