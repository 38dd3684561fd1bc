// labels: unit
// Every publication primitive flushes the folders whose entries it changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_handle.hpp"
#include "platform/file_output.hpp"
#include "support/temp_dir.hpp"

namespace morva::platform {
namespace {

namespace fs = std::filesystem;

// Shared by record and the test body. The body clears it before each case, so a case sees just its
// own flushes, in call order.
std::vector<fs::path> g_flushed;
void record(const fs::path& folder) { g_flushed.push_back(folder); }

TEST(FolderSync, PublicationPrimitivesFlushTheFoldersTheyChange) {
  test::TempDir tmp;
  const fs::path a = tmp / "a", b = tmp / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  struct Case {
    const char* name;
    std::function<Status()> run;
    // Order counts, since vectors compare element by element: a move from a to b flushes b first,
    // then a, and a move within a flushes it once.
    std::vector<fs::path> flushed;
  };
  test::write_file(a / "one", "1");
  test::write_file(a / "two", "2");
  test::write_file(a / "three", "3");
  test::write_file(a / "four", "4");
  // The cases share one tree and depend on their order: the replacing move overwrites the b/one
  // that the first case made, and the hard link then starts from it.
  const std::vector<Case> cases = {
      {"move without replacing, across folders", [&] { return file_move_no_replace(a / "one", b / "one"); }, {b, a}},
      {"move without replacing, same folder", [&] { return file_move_no_replace(a / "two", a / "two.new"); }, {a}},
      {"move by link", [&] { return detail::file_move_by_link(a / "three", b / "three"); }, {b, a}},
      {"replacing move", [&] { return file_move_replace(a / "four", b / "one"); }, {b, a}},
      {"hard link", [&] { return file_hard_link(b / "one", a / "link"); }, {a}},
      {"state file", [&] { return state_file_replace(b / "state.json", "{}"); }, {b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_flushed.clear();
    folder_sync_hook_set(record);
    Status r = c.run();
    // Removed before the assertion, because a failing ASSERT_TRUE returns at once and would leave
    // record installed for later tests.
    folder_sync_hook_set(nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(g_flushed, c.flushed);
  }
}

}  // namespace
}  // namespace morva::platform
