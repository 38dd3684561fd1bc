// Publishing a staged copy as a file drop: the DROPFILES block the
// publication builds, the open retries and the failure texts against a
// scripted clipboard, and the X11 owner under Xvfb read back by xclip.
// labels: unit gui
#include "browse/clipboard_publication.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "platform/device_tree.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads four bytes, low byte first: 14 00 00 00 (hex) gives 20. The top byte is cast before its
// shift because a promoted int would shift a value of 128 or more into the sign bit. Nothing
// checks the bounds, so callers establish the block size first.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(DropFilesBlock, LayoutAndSizes) {
  struct Case {
    std::vector<fs::path> paths;
    std::size_t units;  // UTF-16 units of all paths, NULs not counted
  } cases[] = {
      {{"/tmp/a.txt"}, 10},
      {{"/tmp/\xC3\x84rger \xF0\x9D\x84\x9E.txt"}, 17},  // Ä is one unit, U+1D11E two
      {{"/a", "/bc"}, 5},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? std::string("none") : c.paths[0].string());
    const Bytes block = dropfiles_block_build(c.paths);
    // The size is the 20-byte header, two bytes per unit with one NUL unit for each path, and a
    // final NUL unit. "/tmp/a.txt" gives 20 + 2 * (10 + 1) + 2 = 44, and no paths at all give 22.
    // This must be an ASSERT, as the indexing below relies on the size.
    ASSERT_EQ(block.size(), 20 + 2 * (c.units + c.paths.size()) + 2);
    EXPECT_EQ(u32_at(block, 0), 20u);   // offset of the list
    EXPECT_EQ(u32_at(block, 4), 0u);    // pt.x
    EXPECT_EQ(u32_at(block, 8), 0u);    // pt.y
    EXPECT_EQ(u32_at(block, 12), 0u);   // fNC
    EXPECT_EQ(u32_at(block, 16), 1u);   // wide names
    EXPECT_EQ(block[block.size() - 1], 0);
    EXPECT_EQ(block[block.size() - 2], 0);
    // The checks below use paths[0], which an empty list does not have.
    if (c.paths.empty()) continue;
    // Each path in UTF-16LE, then its NUL unit.
    const std::u16string first = platform::utf16_from_utf8(c.paths[0].string());
    // The low byte comes first: Ä (U+00C4) is stored as C4 00. Only the first path is compared
    // byte by byte; later ones are covered by the decoding below.
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(block[20 + 2 * i], first[i] & 0xFF);
      EXPECT_EQ(block[21 + 2 * i], first[i] >> 8);
    }
    auto decoded = platform::dropfiles_block_paths(block);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->size(), c.paths.size());
    for (std::size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ((*decoded)[i], c.paths[i].string());
  }
  // The one-path block of n units: 20 + 2(n + 1) + 2.
  EXPECT_EQ(dropfiles_block_build({"/x"}).size(), 20u + 2 * (2 + 1) + 2);
}

TEST(DropFilesBlock, MalformedBlocksAreRefusedByTheBackendDecoder) {
  Bytes good = dropfiles_block_build({"/a"});
  // Drops the NUL unit that ends the list and keeps the one that ends the path: 28 bytes become
  // 26.
  Bytes unterminated(good.begin(), good.end() - 2);
  Bytes narrow = good;
  // Byte 16 is the low byte of the wide-names field, so the 1 becomes 0.
  narrow[16] = 0;
  Bytes bad_offset = good;
  // An offset of 200 points past the end of the 28-byte block.
  bad_offset[0] = 200;
  for (const Bytes* b : {&unterminated, &narrow, &bad_offset}) EXPECT_FALSE(platform::dropfiles_block_paths(*b));
  // Ten bytes cannot hold even the 20-byte header.
  EXPECT_FALSE(platform::dropfiles_block_paths(Bytes(10, 0)));
}

// A clipboard that is busy a given number of times.
struct ScriptedClipboard final : platform::ClipboardBackend {
  // Opens still to be refused. Each refusal counts down by one and is logged in calls too, so the
  // log shows every attempt.
  int busy = 0;
  // When set, set_data logs its call and fails with this text, leaving block as it was.
  std::optional<std::string> set_error;
  std::vector<std::string> calls;
  Bytes block;
  Status open() override {
    calls.push_back("open");
    if (busy > 0) {
      --busy;
      return fail(ErrorKind::ResourceBusy, "Access is denied. (os error 5)");
    }
    return {};
  }
  Status set_data(std::uint32_t format, Bytes b) override {
    calls.push_back("set " + std::to_string(format));
    if (set_error) return fail(ErrorKind::Other, *set_error);
    block = std::move(b);
    return {};
  }
  Status close() override {
    calls.push_back("close");
    return {};
  }
};

struct Publication : ::testing::Test {
  morva::test::TempDir dir;
  // Borrowed from context.backend, which owns the object; it dangles once that backend is replaced
  // or reset.
  ScriptedClipboard* clipboard = nullptr;
  ClipboardContext context;
  fs::path file;
  void SetUp() override {
    file = dir / "staged \xC3\xA9t\xC3\xA9.txt";
    morva::test::write_file(file, "x");
    auto owned = std::make_unique<ScriptedClipboard>();
    // The raw pointer has to be taken before the move below empties owned.
    clipboard = owned.get();
    context.backend = std::move(owned);
    // Six attempts in all: five refusals still end in a publication, a sixth ends in failure.
    context.retry = {6, std::chrono::milliseconds(1)};
  }
};

TEST_F(Publication, BusyFiveTimesThenPublished) {
  clipboard->busy = 5;
  ASSERT_TRUE(clipboard_file_drop_publish(context, file));
  EXPECT_EQ(clipboard->calls, (std::vector<std::string>{"open", "open", "open", "open", "open", "open", "set 15",
                                                        "close"}));
  auto paths = platform::dropfiles_block_paths(clipboard->block);
  ASSERT_TRUE(paths);
  // The block carries the resolved path, so the expectation is resolved too, in case the temporary
  // folder is reached through a symlink.
  EXPECT_EQ(*paths, (std::vector<std::string>{fs::canonical(file).string()}));
}

TEST_F(Publication, BusySixTimesGivesTheSystemText) {
  clipboard->busy = 6;
  auto r = clipboard_file_drop_publish(context, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Access is denied. (os error 5)");
  // No set and no close follow, because the clipboard was never opened.
  EXPECT_EQ(clipboard->calls, std::vector<std::string>(6, "open"));
}

TEST_F(Publication, RefusedDataStillClosesTheClipboard) {
  clipboard->set_error = "The parameter is incorrect. (os error 87)";
  auto r = clipboard_file_drop_publish(context, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SetClipboardData failed with error: The parameter is incorrect. (os error 87)");
  // One open only: a refused set_data is not retried, yet the opened clipboard is closed before
  // the error is returned.
  EXPECT_EQ(clipboard->calls, (std::vector<std::string>{"open", "set 15", "close"}));
}

TEST_F(Publication, TheContextIsMadeOnceAndReused) {
  ClipboardContext lazy;
  int made = 0;
  // Starts without a backend: the first publication calls make and keeps the result in the
  // context, and the second finds it there.
  lazy.make = [&]() -> Result<std::unique_ptr<platform::ClipboardBackend>> {
    ++made;
    return std::unique_ptr<platform::ClipboardBackend>(std::make_unique<ScriptedClipboard>());
  };
  ASSERT_TRUE(clipboard_file_drop_publish(lazy, file));
  ASSERT_TRUE(clipboard_file_drop_publish(lazy, file));
  EXPECT_EQ(made, 1);
  ClipboardContext failing;
  failing.make = []() -> Result<std::unique_ptr<platform::ClipboardBackend>> {
    return fail(ErrorKind::NotConnected, "could not open the X display");
  };
  // An error from make reaches the caller with its text unchanged.
  EXPECT_EQ(clipboard_file_drop_publish(failing, file).error().message(), "could not open the X display");
}

// A failed read comes back as marked text instead of stopping the test, so a mismatch shows
// xclip's own error and an unserved target can be recognized by the prefix.
std::string xclip_out(const std::string& display, const std::string& target) {
  auto r = morva::test::run_child({"xclip", "-selection", "clipboard", "-t", target, "-o"}, {}, {{"DISPLAY", display}});
  return r.exit_code == 0 ? r.out : "<xclip failed: " + r.err + ">";
}

TEST(X11Clipboard, AFileManagerSeesTheStagedCopy) {
  if (!morva::test::have_program("Xvfb") || !morva::test::have_program("xclip")) GTEST_SKIP() << "Xvfb and xclip";
  morva::test::XvfbDisplay xvfb;
  const std::string display = xvfb.start();
  ASSERT_FALSE(display.empty());
  morva::test::TempDir dir;
  const fs::path file = dir / "\xC3\x84rger copy.txt";
  morva::test::write_file(file, "staged");
  const std::string real = fs::canonical(file).string();
  // The file name is escaped by its UTF-8 bytes: Ä is C3 84, hence %C3%84, and the space is %20.
  // The folder part is inserted as it stands, so it must need no escaping.
  const std::string uri = "file://" + fs::canonical(dir.path()).string() + "/%C3%84rger%20copy.txt";

  ClipboardContext context;
  context.make = [&] { return platform::x11_clipboard_owner_start(display); };
  ASSERT_TRUE(clipboard_file_drop_publish(context, file));
  const std::string targets = xclip_out(display, "TARGETS");
  for (const char* t : {"TARGETS", "TIMESTAMP", "text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  // The URI list ends its line with CR LF, while the GNOME form puts "copy" on a line before the
  // URI and has no line end after it.
  EXPECT_EQ(xclip_out(display, "text/uri-list"), uri + "\r\n");
  EXPECT_EQ(xclip_out(display, "x-special/gnome-copied-files"), "copy\n" + uri);
  EXPECT_EQ(xclip_out(display, "UTF8_STRING"), real);
  EXPECT_TRUE(xclip_out(display, "image/png").starts_with("<xclip failed"));  // not served

  // Another client takes the clipboard; publishing again takes it back.
  // (xclip in the foreground, serving two requests, so that no copy of it outlives the test.)
  auto other = morva::test::spawn_piped({"xclip", "-selection", "clipboard", "-i", "-quiet", "-loops", "2"},
                                        {{"DISPLAY", display}});
  ASSERT_GT(other.pid, 0) << other.error;
  (void)!::write(other.in, "other text", 10);
  ::close(other.in);
  std::string seen;
  // The other xclip takes the selection at some moment after its start, so this polls up to 200
  // times, 10 ms apart, until the answer is no longer the staged path. Polls still answered by the
  // first owner use up none of the two requests the other xclip serves.
  for (int i = 0; i < 200 && (seen = xclip_out(display, "UTF8_STRING")) == real; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen, "other text");
  // The same context is used after its owner has lost the selection, so this covers regaining it
  // without a new backend.
  ASSERT_TRUE(clipboard_file_drop_publish(context, file));
  int status = 0;
  ::kill(other.pid, SIGTERM);
  ::waitpid(other.pid, &status, 0);
  ::close(other.out);
  ::close(other.err);
  // The other client has been ended and reaped by now, so this answer cannot come from it.
  EXPECT_EQ(xclip_out(display, "text/uri-list"), uri + "\r\n");
  context.backend.reset();  // stops and joins the owner thread
}

}  // namespace
}  // namespace morva::browse
