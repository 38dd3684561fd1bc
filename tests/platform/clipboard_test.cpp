// The clipboard platform's own pieces: file URIs, the open retries counted on
// a scripted backend, and the DROPFILES decoding the X11 owner serves from.
#include "platform/clipboard.hpp"

#include <gtest/gtest.h>

namespace morva::platform {
namespace {

TEST(FileUri, PercentEncodesAllButUnreservedBytesAndSlashes) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/tmp/a.txt", "file:///tmp/a.txt"},
      {"/tmp/a b.txt", "file:///tmp/a%20b.txt"},
      {"/tmp/\xC3\x84rger", "file:///tmp/%C3%84rger"},
      {"/x/100%#?;=&+~_-", "file:///x/100%25%23%3F%3B%3D%26%2B~_-"},
      {"/q/\"'\n", "file:///q/%22%27%0A"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

struct CountingBackend final : ClipboardBackend {
  int busy = 0;
  int opens = 0;
  Status open() override {
    ++opens;
    if (opens <= busy) return fail(ErrorKind::ResourceBusy, "busy " + std::to_string(opens));
    return {};
  }
  Status set_data(std::uint32_t, std::vector<std::uint8_t>) override { return {}; }
  Status close() override { return {}; }
};

TEST(ClipboardOpen, RetriesUpToSixAttemptsInAll) {
  struct Case {
    int busy;
    bool opened;
    int attempts;
  } cases[] = {{0, true, 1}, {5, true, 6}, {6, false, 6}, {20, false, 6}};
  for (const Case& c : cases) {
    CountingBackend backend;
    backend.busy = c.busy;
    auto r = clipboard_open_with_retries(backend, {6, std::chrono::milliseconds(0)});
    EXPECT_EQ(r.has_value(), c.opened) << c.busy;
    EXPECT_EQ(backend.opens, c.attempts) << c.busy;
    if (!r) {
      EXPECT_EQ(r.error().message(), "busy 6");  // the last failure as it is
    }
  }
}

TEST(DropFilesDecode, WideListsOnly) {
  // Two names, "/a" and "/é", the second with a two-byte UTF-8 form.
  std::vector<std::uint8_t> block(20, 0);
  block[0] = 20;
  block[16] = 1;
  for (char16_t u : std::u16string(u"/a\0/\u00e9\0\0", 7)) {
    block.push_back(static_cast<std::uint8_t>(u & 0xFF));
    block.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  auto paths = dropfiles_block_paths(block);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(*paths, (std::vector<std::string>{"/a", "/\xC3\xA9"}));
  block[16] = 0;
  EXPECT_EQ(dropfiles_block_paths(block).error().kind(), ErrorKind::Unsupported);
  block[16] = 1;
  block.resize(block.size() - 2);  // the list's closing NUL is missing
  EXPECT_EQ(dropfiles_block_paths(block).error().message(), "malformed DROPFILES block");
  // An unpaired surrogate is not a name.
  std::vector<std::uint8_t> lone(20, 0);
  lone[0] = 20;
  lone[16] = 1;
  for (std::uint8_t b : {0x00, 0xD8, 0x00, 0x00, 0x00, 0x00}) lone.push_back(b);
  EXPECT_FALSE(dropfiles_block_paths(lone));
}

}  // namespace
}  // namespace morva::platform
