// labels: unit
// The directory hashes against debugfs dx_hash: about 200 names (ASCII, bytes
// of 0x80 and above, lengths 1 to 255) under half-MD4 and TEA, signed and
// unsigned, with the default and a given seed.
#include "ext4_reader/dx_hash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ext4_reader/ext4_image.hpp"

namespace morva::test::ext4 {
namespace {

std::vector<std::string> names() {
  static const std::string ascii = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+=,";
  std::mt19937 rng(7);
  std::vector<std::string> out = {"a", "hello", ".hidden", "\xe9", "caf\xe9", "\xff\xfe\x80", "x\x80y"};
  const int lengths[] = {1, 2, 3, 4, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 200, 254, 255};
  for (int round = 0; out.size() < 200; ++round) {
    const int length = lengths[round % std::size(lengths)];
    std::string name;
    const bool high = round % 3 != 0;
    for (int i = 0; i < length; ++i) {
      if (high && rng() % 4 == 0)
        name.push_back(static_cast<char>(0x80 + rng() % 0x80));
      else
        name.push_back(ascii[rng() % ascii.size()]);
    }
    if (name[0] == '-') name[0] = 'a';  // debugfs would take it for an option
    out.push_back(name);
  }
  return out;
}

// debugfs's hashes of every name, in order.
std::vector<std::uint32_t> debugfs_hashes(const fs::path& dir, const std::string& algorithm, const std::string& seed,
                                          const std::vector<std::string>& names) {
  std::string script;
  for (const auto& n : names) script += "dx_hash -h " + algorithm + (seed.empty() ? "" : " -s " + seed) + " " + n + "\n";
  const fs::path file = dir / "hash.cmds";
  write_file(file, script);
  auto out = tool({"debugfs", "-f", file.string()});
  std::vector<std::uint32_t> hashes;
  if (!out) return hashes;
  for (std::size_t at = out->find("Hash of "); at != std::string::npos; at = out->find("Hash of ", at + 1)) {
    const std::size_t is = out->find(" is 0x", at);
    hashes.push_back(static_cast<std::uint32_t>(std::stoul(out->substr(is + 6), nullptr, 16)));
  }
  return hashes;
}

TEST(Ext4DxHash, MatchesDebugfs) {
  TempDir dir;
  const auto all = names();
  struct Seed {
    std::string text;
    std::array<std::uint32_t, 4> words;
  };
  const Seed seeds[] = {
      {"", {0, 0, 0, 0}},
      // The words are the UUID's bytes read as little-endian 32-bit values.
      {"01234567-89ab-cdef-0123-456789abcdef", {0x67452301, 0xefcdab89, 0x67452301, 0xefcdab89}},
  };
  // debugfs knows the unsigned variants only by number (4 and 5); their names
  // would silently select the legacy hash.
  struct Algorithm {
    const char* name;
    Ext4HashAlgorithm algorithm;
    bool unsigned_chars;
  };
  const Algorithm algorithms[] = {
      {"half_md4", Ext4HashAlgorithm::HalfMd4, false},
      {"4", Ext4HashAlgorithm::HalfMd4, true},
      {"tea", Ext4HashAlgorithm::Tea, false},
      {"5", Ext4HashAlgorithm::Tea, true},
  };
  for (const Seed& seed : seeds) {
    for (const Algorithm& a : algorithms) {
      const auto expected = debugfs_hashes(dir.path(), a.name, seed.text, all);
      ASSERT_EQ(expected.size(), all.size()) << a.name;
      int differing_signedness = 0;
      for (std::size_t i = 0; i < all.size(); ++i) {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(all[i].data()), all[i].size());
        EXPECT_EQ(ext4_dx_hash(a.algorithm, a.unsigned_chars, seed.words, bytes), expected[i])
            << a.name << " seed '" << seed.text << "' name #" << i << " length " << all[i].size();
        if (ext4_dx_hash(a.algorithm, !a.unsigned_chars, seed.words, bytes) != expected[i]) ++differing_signedness;
      }
      // Names with high bytes hash differently under the other signedness.
      EXPECT_GT(differing_signedness, 100) << a.name;
    }
  }
}

}  // namespace
}  // namespace morva::test::ext4
