// labels: unit
#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva {
namespace {

// Checks SHA-256 against published digests, then checks that hashing in pieces equals hashing in
// one call, and that digests survive conversion to hex and back. The known values anchor the
// one-call form, which in turn serves as the reference for the incremental one.
TEST(Sha256, KnownDigestsAndIncrementalUpdatesAgree) {
  EXPECT_EQ(sha256_hex_of_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex_of_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  Sha256 h;
  // 4097 is one more than a multiple of the 64-byte hash block, so each piece starts one byte
  // further into a block and leftover bytes must be carried over. The last piece is shorter, 3841
  // bytes.
  for (std::size_t off = 0; off < data.size(); off += 4097)
    h.update(std::span(data).subspan(off, std::min<std::size_t>(4097, data.size() - off)));
  EXPECT_EQ(h.finish(), sha256(data));
}

TEST(Sha256, HexRoundTripAndRefusals) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(hex_lower({}), "");
  auto d = sha256("abc");
  auto text = sha256_digest_hex(d);
  EXPECT_EQ(sha256_digest_from_hex(text), d);
  std::string upper = text;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(sha256_digest_from_hex(upper), d);
  // The refusals cover 63 digits, 65 digits, and the right length with one character that is not
  // hex.
  EXPECT_FALSE(sha256_digest_from_hex(text.substr(1)));
  EXPECT_FALSE(sha256_digest_from_hex(text + "0"));
  EXPECT_FALSE(sha256_digest_from_hex(std::string(63, '0') + "g"));
}

}  // namespace
}  // namespace morva
