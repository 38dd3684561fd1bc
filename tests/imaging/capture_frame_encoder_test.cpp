// labels: unit
#include "imaging/capture_frame_encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/capture_pipeline.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

// Noise, text and zeros in 64 KiB stretches, shifted by `seed` so that
// consecutive frames differ.
std::vector<std::uint8_t> mixed_bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  const std::string noise = test::random_bytes(std::min<std::size_t>(n + 1, 1 << 20), seed);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t block = i / 65536 + seed;
    out[i] = block % 3 == 0 ? static_cast<std::uint8_t>(noise[i % noise.size()])
             : block % 3 == 1 ? static_cast<std::uint8_t>("morva clone image "[i % 18])
                              : 0;
  }
  return out;
}

// One encoder per codec, reused over frames of growing and shrinking length,
// writes exactly what a fresh image_frame_encode writes for each of them.
TEST(CaptureFrameEncoder, ReusedContextWritesTheSameBytesAsAFreshEncoder) {
  const std::vector<std::size_t> lengths{4'194'304, 0, 1, 60'000, 100'000, 4'194'303, 65'536, 262'145, 4'194'304, 17};
  for (ImageFormat codec : {ImageFormat::Gzip, ImageFormat::Zstandard, ImageFormat::Lz4}) {
    auto encoder = CaptureFrameEncoder::create(codec);
    ASSERT_TRUE(encoder) << encoder.error().message();
    EncodedFrame out;
    unsigned seed = 1;
    for (std::size_t len : lengths) {
      SCOPED_TRACE(std::string(image_format_word(codec)) + " frame of " + std::to_string(len));
      const std::vector<std::uint8_t> input = mixed_bytes(len, seed++);
      auto want = image_frame_encode(codec, input);
      ASSERT_TRUE(want) << want.error().message();
      ASSERT_TRUE(encoder->encode(input, out));
      const auto got = out.bytes();
      ASSERT_EQ(got.size(), want->size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want->begin()));
    }
  }
}

TEST(CaptureFrameEncoder, RawIsNotStoredInFrames) {
  auto encoder = CaptureFrameEncoder::create(ImageFormat::Raw);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().message(), "raw images are not stored in frames");
}

}  // namespace
}  // namespace morva::imaging
