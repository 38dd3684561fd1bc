// labels: unit
// workspace.json as written and as read back: the layout, and a table of
// texts the reader takes or refuses.
#include <gtest/gtest.h>

#include "workspace/workspace_manifest.hpp"

namespace morva::workspace {
namespace {

// Pins down workspace.json as text. One test renders a filled-in ImageWorkspace, compares the
// result character by character and parses it back to an equal value. The other gives handwritten
// texts to the parser and checks which it takes and which part of the message names the cause of a
// refusal.
ImageWorkspace sample() {
  ImageWorkspace w;
  // The quotes in the name make the renderer escape them, and the round trip then has to undo
  // that.
  w.source = "/images/disk \"one\".dd.zstd";
  w.directory = "/work/morva-image-work-00112233445566778899aabbccddeeff";
  w.decoded_bytes = 41943040;
  w.source_identity = "0a1b2c3d:00000000000004d2";
  w.source_sha256 = std::string(64, 'a');
  w.raw_identity = "0a1b2c3d:00000000000004d3";
  return w;
}

TEST(WorkspaceManifest, RendersTheLayoutAndReadsItBack) {
  ImageWorkspace w = sample();
  auto text = workspace_manifest_render(w);
  ASSERT_TRUE(text);
  // The order of the keys, the indent of two spaces, the null for an unset sector size and the
  // missing final newline are all part of the expected text.
  EXPECT_EQ(*text,
            "{\n  \"version\": 1,\n  \"source\": \"/images/disk \\\"one\\\".dd.zstd\",\n  \"directory\": "
            "\"/work/morva-image-work-00112233445566778899aabbccddeeff\",\n  \"decoded_bytes\": 41943040,\n  "
            "\"sector_bytes\": null,\n  \"source_identity\": \"0a1b2c3d:00000000000004d2\",\n  \"source_sha256\": \"" +
                std::string(64, 'a') + "\",\n  \"raw_identity\": \"0a1b2c3d:00000000000004d3\"\n}");
  auto back = workspace_manifest_parse(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, w);
  w.sector_bytes = 4096;
  back = workspace_manifest_parse(*workspace_manifest_render(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sector_bytes, 4096u);
  // The byte 0xFF occurs nowhere in valid UTF-8. Rendering must fail instead of writing a path
  // that differs from the real one.
  w.source = std::string("/images/\xff.dd");
  EXPECT_FALSE(workspace_manifest_render(w));
}

TEST(WorkspaceManifest, ReaderRules) {
  const std::string sha(64, 'b');
  const std::string tail = R"("source_identity":"a:b","source_sha256":")" + sha + R"(","raw_identity":"c:d")";
  // head ends in a comma and tail has none, so a row can put further members between them or after
  // them.
  const std::string head = R"("version":1,"source":"/s","directory":"/d","decoded_bytes":10,)";
  // 4294967296 is 2^32, one above the largest 32-bit value. The version 1.0 is refused although it
  // equals 1, because it is not written as an integer. The short array has seven values where
  // eight are needed: the hash is left out.
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted; otherwise a part of the message
  } rows[] = {
      {"object", "{" + head + R"("sector_bytes":512,)" + tail + "}", ""},
      {"without sector_bytes", "{" + head + tail + "}", ""},
      {"array form", R"([1,"/s","/d",10,null,"a:b",")" + sha + R"(","c:d"])", ""},
      {"extra key", "{" + head + tail + R"(,"extra":1})", "unknown field `extra`"},
      {"repeated key", "{" + head + R"("version":1,)" + tail + "}", "duplicate key"},
      {"missing key", R"({"version":1,"source":"/s","decoded_bytes":10,)" + tail + "}", "missing field `directory`"},
      {"negative size", R"({"version":1,"source":"/s","directory":"/d","decoded_bytes":-1,)" + tail + "}",
       "decoded_bytes"},
      {"float version", R"({"version":1.0,"source":"/s","directory":"/d","decoded_bytes":1,)" + tail + "}",
       "version"},
      {"sector above u32", "{" + head + R"("sector_bytes":4294967296,)" + tail + "}", "sector_bytes"},
      {"string size", R"({"version":1,"source":"/s","directory":"/d","decoded_bytes":"10",)" + tail + "}",
       "decoded_bytes"},
      {"short array", R"([1,"/s","/d",10,null,"a:b","c:d"])", "expected struct ImageWorkspace"},
      {"top-level string", R"("workspace")", "expected struct ImageWorkspace"},
      {"trailing text", "{" + head + tail + "} x", "JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = workspace_manifest_parse(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // Syntax errors and wrong fields share one kind, so only the message tells them apart.
      EXPECT_EQ(r.error().kind(), ErrorKind::Other);
      EXPECT_NE(r.error().message().find(row.error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace morva::workspace
