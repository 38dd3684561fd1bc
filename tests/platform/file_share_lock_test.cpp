// labels: unit
// Share modes between the program's own openers: readers share, a writer
// excludes everyone, and an input open meets the writer's lock.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/file_input.hpp"
#include "platform/file_share_lock.hpp"
#include "support/temp_dir.hpp"

namespace morva::platform {
namespace {

TEST(FileShareLock, ReadersShareAndAWriterExcludes) {
  test::TempDir dir;
  const auto path = dir / "copy.raw";
  test::write_file(path, "bytes");
  auto first = input_file_open_regular(path);
  auto second = input_file_open_regular(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  FileHandle writer(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  auto refused = file_share_lock(writer, FileShareMode::Exclusive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::WouldBlock);
  first->reset();
  second->reset();
  ASSERT_TRUE(file_share_lock(writer, FileShareMode::Exclusive));
  auto input = input_file_open_regular(path);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().kind(), ErrorKind::WouldBlock);
  writer.reset();
  EXPECT_TRUE(input_file_open_regular(path));
}

}  // namespace
}  // namespace morva::platform
