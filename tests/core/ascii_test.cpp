// labels: unit
#include "core/ascii.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(Ascii, FoldsOnlyLatinLetters) {
  EXPECT_EQ(ascii_lower("IMAGE.ZST"), "image.zst");
  EXPECT_EQ(ascii_lower("Az@[`{09"), "az@[`{09");
  // UTF-8 bytes are never touched: "Ñ" stays "Ñ".
  EXPECT_EQ(ascii_lower("\xC3\x91X"), "\xC3\x91x");
  EXPECT_TRUE(ascii_iequals("UASPStor", "uaspstor"));
  EXPECT_FALSE(ascii_iequals("USB", "USBX"));
  EXPECT_FALSE(ascii_iequals("\xC3\x91", "\xC3\xB1"));
}

}  // namespace
}  // namespace morva
