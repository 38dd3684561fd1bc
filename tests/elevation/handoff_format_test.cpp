// labels: unit
#include "elevation/handoff_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::elevation {
namespace {

// Exercises the JSON form of an elevation request in both directions, then the checks that follow
// parsing. The reader refuses wrong structure, wrong types and numbers too wide for their field,
// while elevation_request_validate refuses values that fit their type but break a rule, so the two
// have separate tables. Further tables cover the rule for single text fields and the step from a
// connection form to an endpoint hint. full_request supplies the round trip with quotes,
// backslashes, non-ASCII text and a mix of set and empty members.
ElevationRequest full_request() {
  ElevationRequest r;
  r.operation = ElevationOperation::DiskToImage;
  r.source_path = std::filesystem::path("/data/source \"one\".img");
  r.image_path = std::filesystem::path("images/2026-12-26 image.dd.zstd");
  r.source_identity = "WD-1234";
  DiskSelectionHint hint;
  hint.path_hint = "\\\\.\\PhysicalDrive2";
  hint.model = "Model \xC3\xA9";
  // The outer blanks are part of the value: the round trip fails if either side trims text.
  hint.serial = " SER1 ";
  // This is 1099511627776, more than 32 bits can hold, so a narrowed capacity would not compare
  // equal after the round trip.
  hint.capacity_bytes = 1ull << 40;
  hint.logical_sector_bytes = 4096;
  // The hint stores bus and transport as raw codes, hence the casts from the enums.
  hint.connection_bus = static_cast<std::uint8_t>(ConnectionBus::Usb);
  hint.observed_usb_transport = static_cast<std::uint8_t>(UsbTransport::Uas);
  r.source_disk = hint;
  ElevationSetup s;
  s.language = ui::Language::Spanish;
  s.show_all_source_disks = true;
  s.read_mode = HandoffCopyMode::Full;
  // 4194304 bytes, inside the 64 MiB limit, so that this request also passes validation.
  s.block_size_bytes = 4u << 20;
  s.image_format = HandoffImageFormat::Lz4;
  s.source_usb_transport_preference = HandoffUsbPreference::ForceBulk;
  // The missing user name checks that an empty member inside the endpoint comes back empty and
  // does not turn into empty text.
  s.remote_endpoint = RemoteEndpointHint{"host.example", 2222, std::nullopt};
  r.setup = s;
  return r;
}

// The output is compared as text, so member order, spacing and the choice between leaving a member
// out and writing null are all part of the format.
TEST(HandoffFormat, WriterOrderAndRoundTrip) {
  ElevationRequest minimal;
  // Empty members at the top level are left out altogether; only version and operation are always
  // there.
  EXPECT_EQ(*elevation_request_write_json(minimal), R"({"version":1,"operation":"disk_to_disk"})");

  ElevationRequest r;
  r.operation = ElevationOperation::ImageToDisk;
  // The path is the three characters a, backslash, b. In the raw string below, the two backslashes
  // are the JSON escape of that single one.
  r.image_path = std::filesystem::path("a\\b");
  r.destination_disk =
      DiskSelectionHint{std::nullopt, std::nullopt, std::nullopt, 512, 512, kHintUnknownCode, kHintUnknownCode};
  // A setup that is present but empty is written with every member as null, unlike the top level
  // and the disk hint, where empty members are left out.
  r.setup = ElevationSetup{};
  EXPECT_EQ(*elevation_request_write_json(r),
            R"({"version":1,"operation":"image_to_disk","image_path":"a\\b",)"
            R"("destination_disk":{"capacity_bytes":512,"logical_sector_bytes":512},)"
            R"("setup":{"language":null,"show_all_source_disks":null,"show_all_destination_disks":null,)"
            R"("read_mode":null,"write_mode":null,"block_size_bytes":null,"image_format":null,"repair_gpt":null,)"
            R"("verify_destination":null,"validate_image":null,"verify_image_hash":null,)"
            R"("source_usb_transport_preference":null,"destination_usb_transport_preference":null,)"
            R"("remote_endpoint":null}})");

  // An unknown bus or transport travels as no member and comes back unknown;
  // the words "unknown" are codes of their own.
  auto unknown = elevation_request_from_json(*elevation_request_write_json(r));
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(*unknown, r);
  auto words = elevation_request_from_json(
      R"({"version":1,"operation":"disk_to_disk","source_disk":{"capacity_bytes":1,"logical_sector_bytes":512,)"
      R"("connection_bus":"unknown","observed_usb_transport":"unknown"}})");
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(words->source_disk->connection_bus, static_cast<std::uint8_t>(ConnectionBus::Unknown));
  EXPECT_EQ(words->source_disk->observed_usb_transport, static_cast<std::uint8_t>(UsbTransport::Unknown));

  const ElevationRequest full = full_request();
  const std::string json = *elevation_request_write_json(full);
  auto back = elevation_request_from_json(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
  // Reading back does not check the bounds, so validation is called on its own.
  EXPECT_TRUE(elevation_request_validate(full));
}

TEST(HandoffFormat, WriterRefusesPathThatIsNotText) {
  ElevationRequest r;
  // On Linux a path holds raw bytes, so ff reaches the writer unchanged. That byte cannot occur in
  // UTF-8, and the writer returns an error instead of altering the path.
  r.image_path = std::filesystem::path(std::string("/x/\xff.img"));
  auto json = elevation_request_write_json(r);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "path is not valid UTF-8 text");
}

TEST(HandoffFormat, ControlCharactersAreEscaped) {
  ElevationRequest r;
  // The length counts the characters after C++ escaping: a, 01, tab, quote, backslash and b make
  // 6.
  r.source_identity = std::string("a\x01\t\"\\b", 6);
  const std::string json = *elevation_request_write_json(r);
  EXPECT_NE(json.find(R"("a\u0001\t\"\\b")"), std::string::npos) << json;
  // The writer and reader carry control characters faithfully; refusing them is the job of
  // handoff_text_field_check, which turns down a tab.
  EXPECT_EQ(elevation_request_from_json(json)->source_identity, r.source_identity);
}

// Each text is meant to break one rule, and only the refusal is checked, not its message. A new
// member in the format needs its name known to the reader, since unknown members are refused at
// each level: top, setup, endpoint and disk hint.
TEST(HandoffFormat, ReaderRefusals) {
  // The width cases sit one above the largest value of their type: 65536 for 16 bits and
  // 4294967296 for 32 bits. A null is refused where a member is required, as for operation and
  // capacity_bytes, though optional members may be null. Repeating a member is refused even when
  // both values agree, as with the two repair_gpt entries.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing version", R"({"operation":"disk_to_disk"})"},
      {"missing operation", R"({"version":1})"},
      {"null operation", R"({"version":1,"operation":null})"},
      {"unknown member", R"({"version":1,"operation":"disk_to_disk","password":"x"})"},
      {"unknown setup member", R"({"version":1,"operation":"disk_to_disk","setup":{"passphrase":null}})"},
      {"unknown endpoint member",
       R"({"version":1,"operation":"disk_to_disk","setup":{"remote_endpoint":{"password":"x"}}})"},
      {"unknown hint member",
       R"({"version":1,"operation":"disk_to_disk","source_disk":{"capacity_bytes":1,"logical_sector_bytes":512,"x":1}})"},
      {"duplicate member", R"({"version":1,"version":1,"operation":"disk_to_disk"})"},
      {"duplicate in setup", R"({"version":1,"operation":"disk_to_disk","setup":{"repair_gpt":true,"repair_gpt":true}})"},
      {"trailing text", R"({"version":1,"operation":"disk_to_disk"} x)"},
      {"two objects", R"({"version":1,"operation":"disk_to_disk"}{})"},
      {"trailing comma", R"({"version":1,"operation":"disk_to_disk",})"},
      {"truncated", R"({"version":1,"operation":"disk_to_di)"},
      {"not an object", R"([1])"},
      {"operation in capitals", R"({"version":1,"operation":"DISK_TO_DISK"})"},
      {"operation mixed case", R"({"version":1,"operation":"Disk_To_Disk"})"},
      {"version too wide", R"({"version":65536,"operation":"disk_to_disk"})"},
      {"version negative", R"({"version":-1,"operation":"disk_to_disk"})"},
      {"version float", R"({"version":1.0,"operation":"disk_to_disk"})"},
      {"block size too wide", R"({"version":1,"operation":"disk_to_disk","block_size_bytes":4294967296})"},
      {"port too wide",
       R"({"version":1,"operation":"disk_to_disk","setup":{"remote_endpoint":{"port":65536}}})"},
      {"sector too wide",
       R"({"version":1,"operation":"disk_to_disk","source_disk":{"capacity_bytes":1,"logical_sector_bytes":4294967296}})"},
      {"capacity missing", R"({"version":1,"operation":"disk_to_disk","source_disk":{"logical_sector_bytes":512}})"},
      {"capacity null",
       R"({"version":1,"operation":"disk_to_disk","source_disk":{"capacity_bytes":null,"logical_sector_bytes":512}})"},
      {"sector missing", R"({"version":1,"operation":"disk_to_disk","destination_disk":{"capacity_bytes":1}})"},
      {"unknown word", R"({"version":1,"operation":"disk_to_disk","setup":{"image_format":"Zstandard"}})"},
      {"unknown bus",
       R"({"version":1,"operation":"disk_to_disk","source_disk":{"capacity_bytes":1,"logical_sector_bytes":512,"connection_bus":"firewire"}})"},
      {"text not string", R"({"version":1,"operation":"disk_to_disk","image_path":7})"},
      {"bool not bool", R"({"version":1,"operation":"disk_to_disk","setup":{"repair_gpt":1}})"},
      {"setup not object", R"({"version":1,"operation":"disk_to_disk","setup":[]})"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(elevation_request_from_json(text)) << name;
}

TEST(HandoffFormat, ReaderAcceptsNullsAndWhitespace) {
  // Blanks before and after the object are accepted, while ReaderRefusals turns down any other
  // trailing text. Members may also come in another order than the writer's: setup stands before
  // source_disk here.
  auto r = elevation_request_from_json(
      " {\"version\":1,\"operation\":\"remote_to_disk\",\"source_path\":null,\"setup\":{\"language\":null,"
      "\"remote_endpoint\":{\"host\":null}},\"source_disk\":null}\n\t ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->operation, ElevationOperation::RemoteToDisk);
  EXPECT_FALSE(r->source_path);
  // An endpoint object whose only member is null still counts as present, just with nothing in it.
  ASSERT_TRUE(r->setup && r->setup->remote_endpoint);
  EXPECT_FALSE(r->setup->remote_endpoint->host);
  // Validation does not ask for paths or disks, so a request with none of them passes.
  EXPECT_TRUE(elevation_request_validate(*r));
}

// Nullopt means the request is valid, which matches the expected column of the table below.
std::optional<ElevationError> validate_error(const ElevationRequest& r) {
  auto v = elevation_request_validate(r);
  if (v) return std::nullopt;
  return v.error();
}

// Values are set directly on the struct, so a case tests validation alone, without the reader's
// own refusals in the way. Most limits are tested from both sides, with the last accepted value
// next to the first refused one.
TEST(HandoffFormat, ValidationBounds) {
  const auto invalid = [](const char* text) { return ElevationError::invalid_setup(text); };
  struct Case {
    const char* name;
    // Some of these lambdas hold path_max and hint by reference, so both must be declared before
    // the table and live as long as it does.
    std::function<void(ElevationRequest&)> change;
    std::optional<ElevationError> expected;
  };
  // The longest accepted path; adding one "p" makes 32761 and is refused.
  const std::string path_max(32760, 'p');
  // Fills in the geometry only. Cases that test a text field assign the hint first and set the
  // field afterwards, because the assignment replaces the whole hint.
  const auto hint = [](std::uint64_t capacity, std::uint32_t sector) {
    return DiskSelectionHint{std::nullopt, std::nullopt, std::nullopt, capacity, sector, kHintUnknownCode,
                             kHintUnknownCode};
  };
  // Where two things are wrong, the order of checks shows: version 0 together with RestoreFile
  // reports the version. A path that is not UTF-8 shares the text for a bad length, and the block
  // size inside the setup has a text of its own. The block limit is 64 * 1048576 = 67108864, and
  // zero is refused as well.
  const std::vector<Case> cases = {
      {"minimal", [](ElevationRequest&) {}, std::nullopt},
      {"version 2", [](ElevationRequest& r) { r.version = 2; }, invalid("unsupported version")},
      {"version before operation", [](ElevationRequest& r) { r.version = 0; r.operation = ElevationOperation::RestoreFile; },
       invalid("unsupported version")},
      {"remote to disk", [](ElevationRequest& r) { r.operation = ElevationOperation::RemoteToDisk; }, std::nullopt},
      {"remote to image", [](ElevationRequest& r) { r.operation = ElevationOperation::RemoteToImage; },
       ElevationError::not_required()},
      {"browse image", [](ElevationRequest& r) { r.operation = ElevationOperation::BrowseImage; },
       ElevationError::not_required()},
      {"create image", [](ElevationRequest& r) { r.operation = ElevationOperation::CreateImage; },
       ElevationError::not_required()},
      {"restore file", [](ElevationRequest& r) { r.operation = ElevationOperation::RestoreFile; },
       ElevationError::not_required()},
      {"path 32760", [&](ElevationRequest& r) { r.image_path = path_max; }, std::nullopt},
      {"path 32761", [&](ElevationRequest& r) { r.image_path = path_max + "p"; }, invalid("invalid path length")},
      {"empty path", [](ElevationRequest& r) { r.destination_path = std::filesystem::path(); },
       invalid("invalid path length")},
      {"path not UTF-8", [](ElevationRequest& r) { r.source_path = std::string("\xc3"); }, invalid("invalid path length")},
      {"identity empty", [](ElevationRequest& r) { r.source_identity = ""; }, invalid("invalid setup value")},
      {"image format text tab", [](ElevationRequest& r) { r.image_format = "a\tb"; }, invalid("invalid setup value")},
      {"block 64 MiB", [](ElevationRequest& r) { r.block_size_bytes = 67108864; }, std::nullopt},
      {"block 64 MiB + 1", [](ElevationRequest& r) { r.block_size_bytes = 67108865; }, invalid("invalid block size")},
      {"block 0", [](ElevationRequest& r) { r.block_size_bytes = 0; }, invalid("invalid block size")},
      {"setup block 64 MiB", [](ElevationRequest& r) { r.setup = ElevationSetup{}; r.setup->block_size_bytes = 67108864; },
       std::nullopt},
      {"setup block 64 MiB + 1",
       [](ElevationRequest& r) { r.setup = ElevationSetup{}; r.setup->block_size_bytes = 67108865; },
       invalid("invalid setup block size")},
      {"setup block 4294967295",
       [](ElevationRequest& r) { r.setup = ElevationSetup{}; r.setup->block_size_bytes = 4294967295u; },
       invalid("invalid setup block size")},
      {"setup block 0", [](ElevationRequest& r) { r.setup = ElevationSetup{}; r.setup->block_size_bytes = 0; },
       invalid("invalid setup block size")},
      {"sector 4096", [&](ElevationRequest& r) { r.source_disk = hint(1, 4096); }, std::nullopt},
      {"sector 0", [&](ElevationRequest& r) { r.source_disk = hint(1, 0); }, invalid("invalid disk geometry")},
      {"sector 520", [&](ElevationRequest& r) { r.destination_disk = hint(1, 520); }, invalid("invalid disk geometry")},
      {"capacity 0", [&](ElevationRequest& r) { r.source_disk = hint(0, 512); }, invalid("invalid disk geometry")},
      {"path hint empty", [&](ElevationRequest& r) { r.source_disk = hint(1, 512); r.source_disk->path_hint = ""; },
       invalid("invalid disk path hint")},
      {"serial with line feed",
       [&](ElevationRequest& r) { r.source_disk = hint(1, 512); r.source_disk->serial = "a\nb"; },
       invalid("invalid setup value")},
      {"endpoint host control",
       [](ElevationRequest& r) { r.setup = ElevationSetup{}; r.setup->remote_endpoint = RemoteEndpointHint{"h\x7f", {}, {}}; },
       invalid("invalid setup value")},
      {"endpoint user empty",
       [](ElevationRequest& r) { r.setup = ElevationSetup{}; r.setup->remote_endpoint = RemoteEndpointHint{{}, {}, ""}; },
       invalid("invalid setup value")},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh default request, which is valid by itself as the "minimal"
    // case shows, so no change leaks into the next case.
    ElevationRequest r;
    c.change(r);
    EXPECT_EQ(validate_error(r), c.expected) << c.name;
  }
}

TEST(HandoffFormat, TextRule) {
  // The upper limit of 512 is inclusive. Control characters are refused in both ranges, including
  // the two-byte ones up to U+009F, and U+00A0 right after them is accepted. The last three are
  // malformed UTF-8: c0 af spells "/" in two bytes where one is required, ed a0 80 is the
  // surrogate U+D800, and e2 80 lacks its third byte.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(512, 'm'), true},
      {std::string(513, 'm'), false},
      {"", false},
      {"a\tb", false},
      {"a\nb", false},
      {"\xC2\x85", false},            // U+0085
      {"\xC2\x9F", false},            // U+009F
      {"\x7F", false},
      {"\xC2\xA0", true},             // U+00A0
      {"\xE2\x80\xA6 ok", true},      // U+2026
      {"\xF0\x9F\x98\x80", true},     // U+1F600
      {"\xC0\xAF", false},            // overlong
      {"\xED\xA0\x80", false},        // surrogate
      {"\xE2\x80", false},            // truncated
  };
  // The message gives the length and not the text, as several cases hold bytes that cannot be
  // printed.
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(handoff_text_field_check(text).has_value(), ok) << "text of " << text.size() << " bytes";
}

TEST(HandoffFormat, EndpointHintFromForm) {
  struct Case {
    // The braces in the table fill host, port and user name in that order, all as text the way a
    // form holds them.
    RemoteConnectionForm form;
    std::optional<RemoteEndpointHint> expected;
  };
  // Host and user name are trimmed, and blank ones count as missing; a port with a blank on either
  // side is dropped instead. The port may have a plus sign and leading zeros, so "+22" and "022"
  // both give 22, while 0 and 70000 are out of range. A bad port costs only the port, not the rest
  // of the hint. Without host and user name there is no hint at all, even when the port is good.
  const std::vector<Case> cases = {
      {{"  host.example  ", "22", ""}, RemoteEndpointHint{"host.example", 22, std::nullopt}},
      {{"", "22", " \t"}, std::nullopt},
      {{"h", "0", "u"}, RemoteEndpointHint{"h", std::nullopt, "u"}},
      {{"h", "022 ", "u"}, RemoteEndpointHint{"h", std::nullopt, "u"}},
      {{"h", " 22", "u"}, RemoteEndpointHint{"h", std::nullopt, "u"}},
      {{"h", "70000", "u"}, RemoteEndpointHint{"h", std::nullopt, "u"}},
      {{"h", "+22", "u"}, RemoteEndpointHint{"h", 22, "u"}},
      {{"h", "+", "u"}, RemoteEndpointHint{"h", std::nullopt, "u"}},
      {{"h", "-22", "u"}, RemoteEndpointHint{"h", std::nullopt, "u"}},
      {{"h", "", ""}, RemoteEndpointHint{"h", std::nullopt, std::nullopt}},
      {{"", "65535", "root"}, RemoteEndpointHint{std::nullopt, 65535, "root"}},
      {{"h", "022", ""}, RemoteEndpointHint{"h", 22, std::nullopt}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(remote_endpoint_hint_from_form(c.form), c.expected) << c.form.host << "|" << c.form.port;
}

}  // namespace
}  // namespace morva::elevation
