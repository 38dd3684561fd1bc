// labels: unit
// The release helper is one static x86-64 executable: no interpreter, no
// NEEDED entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.hpp"

namespace morva::test {
namespace {

TEST(HelperBinary, ReleaseBuildIsStatic) {
  const char* dir = std::getenv("MORVA_RELEASE_DIR");
  if (!dir || !*dir)
    GTEST_SKIP() << "MORVA_RELEASE_DIR is not set (scripts/test.sh sets it to build/release)";
  std::filesystem::path helper = std::filesystem::path(dir) / "morva-ssh-helper";
  ASSERT_TRUE(std::filesystem::is_regular_file(helper)) << helper;
  auto header = run_child({"readelf", "-h", helper.string()});
  ASSERT_EQ(header.exit_code, 0) << header.err;
  EXPECT_NE(header.out.find("ELF64"), std::string::npos);
  EXPECT_NE(header.out.find("Advanced Micro Devices X86-64"), std::string::npos);
  // Class 2 and machine 62, straight from the identification bytes.
  auto bytes = run_child({"head", "-c", "20", helper.string()});
  ASSERT_EQ(bytes.out.size(), 20u);
  EXPECT_EQ(bytes.out.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(static_cast<uint8_t>(bytes.out[4]), 2);
  EXPECT_EQ(static_cast<uint8_t>(bytes.out[18]) | (static_cast<uint8_t>(bytes.out[19]) << 8), 62);

  auto programs = run_child({"readelf", "-lW", helper.string()});
  ASSERT_EQ(programs.exit_code, 0) << programs.err;
  EXPECT_EQ(programs.out.find("INTERP"), std::string::npos) << programs.out;
  auto dynamic = run_child({"readelf", "-dW", helper.string()});
  ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
  EXPECT_EQ(dynamic.out.find("NEEDED"), std::string::npos) << dynamic.out;

  // And it serves the protocol: an empty session ends with status 0.
  auto run = run_child({helper.string()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace morva::test
