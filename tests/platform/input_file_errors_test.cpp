// labels: unit
#include <gtest/gtest.h>

#include <string>

#include "imaging/format/seek_indexed_reader.hpp"
#include "platform/file_input.hpp"
#include "support/temp_dir.hpp"

namespace morva::platform {
namespace {

// A file the user typed that is not there: the error says which file, then the
// system's reason, and keeps the system error for callers that look at it.
TEST(InputFileErrors, MissingFileIsNamedInTheError) {
  test::TempDir tmp;
  auto missing = tmp / "no such image.dd.zstd";

  auto opened = input_file_open_regular(missing);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(opened.error().os_code(), std::optional<int>(2));
  EXPECT_EQ(opened.error().message(), missing.string() + ": No such file or directory (os error 2)");

  // The image reader reports it the same way.
  auto reader = imaging::SeekIndexedReader::open(missing);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message(), missing.string() + ": No such file or directory (os error 2)");
}

TEST(InputFileErrors, AFolderInPlaceOfTheFileIsNamed) {
  test::TempDir tmp;
  auto inner = tmp / "missing-folder" / "image.dd";
  auto opened = input_file_open_regular(inner);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message().rfind(inner.string() + ": ", 0), 0u) << opened.error().message();
}

}  // namespace
}  // namespace morva::platform
