// labels: unit
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "transfer/ssh_job_samples.hpp"
#include "transfer/ssh_endpoint_config.hpp"
#include "transfer/ssh_job_config.hpp"

namespace morva::transfer {
namespace {

namespace fs = std::filesystem;
using namespace test_samples;

// The root comes from the MORVA_SOURCE_DIR macro, so fixtures are read from the source tree and
// the tests do not depend on the working directory.
const fs::path kFixtures = fs::path(MORVA_SOURCE_DIR) / "tests" / "fixtures" / "transfer";

// The bytes come back without any trimming here. The golden tests compare whole strings, so a line
// break added to the end of a job_*.json fixture by an editor would make them fail.
std::string fixture(const std::string& name) { return test::read_file(kFixtures / name); }
// Fingerprint fixtures may end in a line break, unlike the JSON ones. Every trailing CR and LF is
// dropped, so "abc\r\n" compares as "abc"; other white space stays and would count as a
// difference.
std::string fixture_fingerprint(const std::string& name) {
  std::string text = fixture(name);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Edits the first occurrence only. The check on the search result keeps table rows honest: if a
// fixture changes and the sought text vanishes, the row fails with that text instead of quietly
// testing the unedited fixture. EXPECT is used because gtest's ASSERT macros return void and
// cannot be used in a function that returns a string.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Ties the sample jobs built in code to files on disk in both directions. A change to member
// order, spacing, number format or the fingerprint input shows up here as a difference from stored
// bytes.
TEST(SshJobConfigFormat, WritesTheGoldenBytesAndReadsThemBack) {
  struct Golden {
    const char* file;
    SshJobConfig config;
  };
  for (const Golden& g : {Golden{"job_image.json", image_job()}, Golden{"job_disk.json", disk_job()}}) {
    // Adds the file name to every failure inside the loop, since the assertions below are the same
    // for both jobs.
    SCOPED_TRACE(g.file);
    const std::string golden = fixture(g.file);
    // The sample must itself be a valid job. Otherwise the goldens would pin the written form of
    // something the validator refuses.
    ASSERT_TRUE(ssh_job_config_validate(g.config));
    auto written = ssh_job_config_to_json(g.config);
    // Fatal on purpose: the next line dereferences the result, which holds a value only on
    // success.
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, golden);

    auto read = ssh_job_config_parse(golden);
    ASSERT_TRUE(read) << read.error().message();
    // Compares the parsed job with the one built in code, so a member that is written but dropped
    // or altered on reading is noticed even though the text itself matched.
    EXPECT_TRUE(ssh_job_config_equal(*read, g.config));
    // Writing the parsed job again closes the loop: file to config to file must give back the same
    // bytes, whatever the equality function does or does not look at.
    auto again = ssh_job_config_to_json(*read);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, golden);

    // Cuts the five characters of ".json": "job_image.json" has 14 characters, the first 9 give
    // "job_image", and the fingerprint is then read from "job_image.fingerprint". A golden file
    // with a different extension length would break this.
    const std::string stem = std::string(g.file).substr(0, std::string(g.file).size() - 5);
    auto fingerprint = job_settings_fingerprint(g.config);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(*fingerprint, fixture_fingerprint(stem + ".fingerprint"));
  }
}

// Each row changes one setting of the same job and compares the new fingerprint with the unchanged
// job's. The identifier must not count, so two jobs that differ only in id share a fingerprint,
// while paths, cipher, source, plan and buffer sizes must count.
TEST(SshJobConfigFormat, FingerprintCoversEverythingButTheIdentifier) {
  const std::string base = *job_settings_fingerprint(image_job());
  struct Case {
    const char* what;
    std::function<void(SshJobConfig&)> change;
    // True when the change must give a different fingerprint, false when it must leave it as it
    // was.
    bool moves;
  };
  const std::vector<Case> cases = {
      {"another id", [](SshJobConfig& c) { c.id = "ffffffffffffffffffffffffffffffff"; }, false},
      {"empty id", [](SshJobConfig& c) { c.id.clear(); }, false},
      {"cipher", [](SshJobConfig& c) { c.endpoint.cipher = SshCipherPreference::Aes128Gcm; }, true},
      {"key path", [](SshJobConfig& c) { c.endpoint.auth = PrivateKeyAuth{"/home/op/.ssh/id_rsa"}; }, true},
      {"helper path", [](SshJobConfig& c) { c.helper_binary = "/opt/morva/other-helper"; }, true},
      {"source serial", [](SshJobConfig& c) { c.source.serial = "SER-43"; }, true},
      {"plan identity", [](SshJobConfig& c) {
         // Reaches through the optional plan without a check, so image_job() has to keep a
         // replacement plan. The row shows that settings nested this deep are still covered.
         std::get<ImageDestination>(c.destination).replacement_plan->stage_identity = "x";
       }, true},
      {"remote buffer", [](SshJobConfig& c) { c.image_checkpoint.remote_buffer_mib = 511; }, true},
  };
  for (const Case& row : cases) {
    // A fresh copy for each row keeps changes from adding up; otherwise every row after the first
    // moving one would differ from the base whatever it changed.
    SshJobConfig c = image_job();
    row.change(c);
    auto fingerprint = job_settings_fingerprint(c);
    ASSERT_TRUE(fingerprint) << row.what;
    // Both sides are booleans, so one line tests both directions: a row fails if the fingerprint
    // moved when it should not, or stayed when it should have moved.
    EXPECT_EQ(*fingerprint != base, row.moves) << row.what;
  }
}

TEST(SshJobConfigFormat, DefaultsAreLeftOutAndReadBack) {
  SshJobConfig c = disk_job();
  // These three assignments undo the places where the disk sample departs from the defaults: its
  // golden file has "force_bulk", hash_batches false and an lz4 transfer block. The checkpoint
  // options and the source preference are left alone because the sample already keeps their
  // defaults.
  c.destination_usb_transport = imaging::UsbTransportPreference::Auto;
  c.hash_batches = true;
  c.transfer = TransferOptions{};
  const std::string text = *ssh_job_config_to_json(c);
  EXPECT_EQ(text.find("image_checkpoint"), std::string::npos);
  // Searches for the shared tail of the name, not the full member name, so
  // "destination_usb_transport" is caught along with any other member ending the same way.
  EXPECT_EQ(text.find("usb_transport"), std::string::npos);

  // Changing one checkpoint member writes the object, with the two optional
  // members only when they differ from their defaults.
  c.image_checkpoint.interval_seconds = 31;
  // The closing brace directly after prefetch_ram_mib is what proves that the two optional members
  // are absent. The other two members appear with their default of 500 although only the seconds
  // changed from the default to 31.
  EXPECT_NE(ssh_job_config_to_json(c)->find(
                R"("image_checkpoint":{"interval_mib":500,"interval_seconds":31,"prefetch_ram_mib":500},)"),
            std::string::npos);

  // A file without the defaulted members reads with their defaults.
  std::string minimal = fixture("job_disk.json");
  // The fixture says false for both hash members. Dropping hash_image while it was false means
  // that the true read below can come only from the default. hash_batches is turned on because the
  // default transfer options, restored by the next edit, have to agree with it.
  minimal = replaced(minimal, R"("hash_batches":false,"hash_image":false,)", R"("hash_batches":true,)");
  // The removed text starts with its comma, so the remaining JSON stays well formed. All four
  // values go together, and the reader has to fill in a complete default TransferOptions.
  minimal = replaced(minimal,
                     R"(,"transfer":{"compression":"lz4","compression_level":0,"chunk_size":4194304,"checksum":false})",
                     "");
  minimal = replaced(minimal, R"(,"destination_usb_transport":"force_bulk")", "");
  auto read = ssh_job_config_parse(minimal);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->hash_image);
  EXPECT_EQ(read->transfer, TransferOptions{});
  // No edit removed this member: the disk fixture already lacks it, because the writer leaves out
  // checkpoint options that equal the defaults.
  EXPECT_EQ(read->image_checkpoint, imaging::ImageCheckpointOptions{});
  EXPECT_EQ(read->source_usb_transport, imaging::UsbTransportPreference::Auto);
  EXPECT_EQ(read->destination_usb_transport, imaging::UsbTransportPreference::Auto);
  EXPECT_TRUE(ssh_job_config_validate(*read));
  // The job was valid a line earlier with the default transfer options. Turning off batch hashes
  // alone makes it disagree with the transfer checksum, which shows that the default checksum
  // setting is on.
  read->hash_batches = false;
  EXPECT_FALSE(ssh_job_config_validate(*read));
}

// Most rows make one small edit to a golden text that is known to read, so a refusal can be put
// down to that edit. Only the reader is under test: rows such as port 0 and an unknown bus read
// successfully here, although the validator refuses the same values later.
TEST(SshJobConfigFormat, ReaderRefusalTable) {
  const std::string image = fixture("job_image.json");
  const std::string disk = fixture("job_disk.json");
  struct Case {
    const char* what;
    std::string text;
    // Whether parsing succeeds, which says nothing about whether the job would pass validation.
    bool reads;
  };
  // The objects refuse unknown and repeated members, with one exception: an extra member beside
  // key_path is let through. Words are matched with exact case. Numbers must be whole and fit
  // their type: 65536 is one above the largest 16-bit port, and -2147483649 is one below the
  // smallest 32-bit level. White space after the object is accepted, but any other trailing text
  // is not.
  const std::vector<Case> cases = {
      {"unknown member at the top", replaced(image, R"({"id")", R"({"extra":1,"id")"), false},
      {"eighth endpoint member",
       replaced(image, R"("ignore_host_key_verification":false})", R"("ignore_host_key_verification":false,"x":1})"),
       false},
      {"endpoint without cipher", replaced(image, R"("cipher":"aes256_gcm",)", ""), false},
      {"unknown destination member", replaced(image, R"("kind":"image",)", R"("kind":"image","x":0,)"), false},
      {"unknown selection member",
       replaced(disk, R"("connection_bus":"usb"})", R"("connection_bus":"usb","x":1})"), false},
      {"unknown member of the disk alternative",
       replaced(disk, R"("kind":"disk",)", R"("kind":"disk","output_path":"/x",)"), false},
      {"unknown checkpoint member",
       replaced(image, R"("verify_decoded_contents":true})", R"("verify_decoded_contents":true,"x":1})"), false},
      {"unknown transfer member", replaced(image, R"("checksum":true})", R"("checksum":true,"x":1})"), false},
      {"repeated top member", replaced(image, R"("block_mib":8,)", R"("block_mib":8,"block_mib":8,)"), false},
      {"repeated endpoint member", replaced(image, R"("port":2222,)", R"("port":2222,"port":2222,)"), false},
      {"second kind", replaced(image, R"("kind":"image",)", R"("kind":"image","kind":"image",)"), false},
      {"missing kind", replaced(image, R"("kind":"image",)", ""), false},
      {"kind Disk", replaced(disk, R"("kind":"disk")", R"("kind":"Disk")"), false},
      {"kind at the end", replaced(disk, R"({"kind":"disk","selection":)", R"({"selection":)") , false},
      {"trailing text", image + "x", false},
      {"trailing second object", image + "{}", false},
      {"trailing white space", image + " \t\r\n", true},
      {"bare private_key", replaced(disk, R"("auth":"password")", R"("auth":"private_key")"), false},
      {"password as an object", replaced(disk, R"("auth":"password")", R"("auth":{"password":null})"), false},
      {"auth with two members",
       replaced(image, R"("/home/op/.ssh/id_ed25519"}})", R"("/home/op/.ssh/id_ed25519"},"password":null})"), false},
      {"key path as an array",
       replaced(image, R"({"key_path":"/home/op/.ssh/id_ed25519"})", R"(["/home/op/.ssh/id_ed25519"])"), false},
      {"extra member beside key_path",
       replaced(image, R"({"key_path":"/home/op/.ssh/id_ed25519"})",
                R"({"comment":"laptop","key_path":"/home/op/.ssh/id_ed25519"})"),
       true},
      {"cipher in upper case", replaced(image, R"("aes256_gcm")", R"("AES256_GCM")"), false},
      {"cipher Auto", replaced(disk, R"("cipher":"auto")", R"("cipher":"Auto")"), false},
      {"endpoint as an array",
       replaced(disk,
                R"({"host":"10.0.0.7","port":22,"username":"root","auth":"password","known_hosts_path":"/opt/morva/work/known_hosts.json","cipher":"auto","ignore_host_key_verification":true})",
                R"(["10.0.0.7",22,"root","password","/opt/morva/work/known_hosts.json","auto",true])"),
       false},
      {"port 65536", replaced(image, R"("port":2222)", R"("port":65536)"), false},
      {"port as text", replaced(image, R"("port":2222)", R"("port":"2222")"), false},
      {"port 0 reads", replaced(image, R"("port":2222)", R"("port":0)"), true},
      {"block size as a float", replaced(image, R"("block_mib":8)", R"("block_mib":8.0)"), false},
      {"negative chunk size", replaced(image, R"("chunk_size":8388608)", R"("chunk_size":-1)"), false},
      {"level beyond 32 bits",
       replaced(image, R"("compression_level":-3)", R"("compression_level":-2147483649)"), false},
      {"format word zstd", replaced(image, R"("format":"zstandard")", R"("format":"zstd")"), false},
      {"compression word Zstd", replaced(image, R"("compression":"zstd")", R"("compression":"Zstd")"), false},
      {"preference word", replaced(image, R"("force_bulk")", R"("bulk")"), false},
      {"bus word", replaced(disk, R"("connection_bus":"usb")", R"("connection_bus":"USB")"), false},
      {"bus unknown reads", replaced(disk, R"("connection_bus":"usb")", R"("connection_bus":"unknown")"), true},
      {"selection without bus", replaced(disk, R"(,"connection_bus":"usb")", ""), true},
      {"selection without serial", replaced(disk, R"(,"serial":"USB-77")", ""), false},
      {"hash_image null", replaced(image, R"("hash_image":true)", R"("hash_image":null)"), false},
      {"not an object", "[]", false},
      {"empty", "", false},
  };
  for (const Case& row : cases) {
    auto read = ssh_job_config_parse(row.text);
    EXPECT_EQ(read.has_value(), row.reads) << row.what;
    if (!read) {
      // Every refusal gives the same kind and text, so a caller cannot tell from the error which
      // member was at fault. The row name printed on failure is the only hint here.
      EXPECT_EQ(read.error().kind(), ErrorKind::InvalidInput) << row.what;
      EXPECT_EQ(read.error().message(), "SSH job config is malformed") << row.what;
    }
  }

  // A null plan reads as none.
  std::string without_plan = image;
  // Cuts out the whole plan without spelling out its contents. plan_at is the comma before the
  // plan and plan_end the comma before block_mib. The character just before plan_end is the brace
  // that closes the destination, hence the minus 1: with positions 100 and 300, characters 100 to
  // 298 go and the brace at 299 stays.
  const auto plan_at = without_plan.find(R"(,"replacement_plan":)");
  const auto plan_end = without_plan.find(R"(,"block_mib")");
  without_plan.replace(plan_at, plan_end - plan_at - 1, R"(,"replacement_plan":null)");
  auto read = ssh_job_config_parse(without_plan);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(std::get<ImageDestination>(read->destination).replacement_plan);
}

// Makes a string of exactly n bytes, used to stand on either side of a length limit.
std::string bytes(std::size_t n, char c = 'h') { return std::string(n, c); }
// The slash counts towards the length: abs_path(4096) is "/" and 4095 letters. n must be at least
// 1, because n - 1 is unsigned and would wrap at 0.
std::string abs_path(std::size_t n) { return "/" + std::string(n - 1, 'p'); }

// Checks the validator's limits, its exact messages and which rule speaks first. Rows named "x
// before y" break two rules at once and expect the text of the earlier one, so reordering the
// checks fails here even if each check is still right. The order pinned this way is chunk size,
// general fields, key path, checkpoint, block size.
TEST(SshJobConfigValidation, RulesInOrderWithTheirTexts) {
  // One text covers the identifier, endpoint, helper path and source, so it does not say which
  // field failed. An identifier may be empty; otherwise it needs 32 hex digits in either case. A
  // host may hold an inner space but none at its ends, and the Unicode spaces U+00A0 and U+3000
  // count as well.
  const std::string fields = "SSH job config contains invalid or oversized fields";
  const std::string key = "private-key path must be absolute and bounded";
  const std::string checkpoint =
      "image checkpoint interval must be 1\u20134096 MiB and 1\u20133600 seconds; local buffer must be 64\u2013500 MiB; "
      "remote buffer must be 64\u2013512 MiB";
  const std::string chunk = "chunk size must be 1, 2, 4, 8, or 16 MiB";
  const std::string level = "compression level is out of range for selected codec";
  const std::string block = "SSH job block size must be 1, 2, 4, 8 or 16 MiB";
  // The disk selection has stricter rules than the source. A sector size of 2048 is accepted for
  // the source but refused here, and an empty serial, a missing bus or an unknown bus is refused
  // too, although the reader lets the bus cases through.
  const std::string selection = "local disk selection is invalid";
  const std::string output = "image output path must be absolute and bounded";
  const std::string plan = "replacement plan does not match image output path";
  const std::string hashes = "transfer checksum setting must match the batch-hash setting";

  using Change = std::function<void(SshJobConfig&)>;
  // The loop below starts every row from the image job, so this wrapper first replaces the whole
  // config with the disk job and then hands its selection to the row's change. Without that step
  // std::get would throw, since the variant would hold an image destination. The inner lambda
  // keeps its own copy of f because it outlives this call.
  auto disk = [](std::function<void(LocalDiskSelection&)> f) -> Change {
    return [f](SshJobConfig& c) {
      c = disk_job();
      f(std::get<DiskDestination>(c.destination).selection);
    };
  };
  // Sets only the codec and level, leaving the valid chunk size alone so that the chunk rule
  // cannot answer first. The rows using it pin -7 to 22 for zstd, the same upper limit for auto, 9
  // as the highest for gzip, and no level 1 for lz4 or none.
  auto level_of = [](TransferCompression codec, int value) -> Change {
    return [=](SshJobConfig& c) { c.transfer.compression = codec, c.transfer.compression_level = value; };
  };
  struct Case {
    const char* what;
    Change change;
    std::string error;  // empty: passes
    // Most rules report InvalidInput, so rows name a kind only when it differs: InvalidData for
    // checkpoint options and Other for a path that cannot be written.
    ErrorKind kind = ErrorKind::InvalidInput;
  };
  // Limits are mostly tested in pairs, the last accepted value and the first refused one. Strings
  // with an embedded NUL are built with an explicit length, since a plain literal would end at the
  // NUL and the row would test a harmless path. 8589934593 is 2^33 + 1, so it leaves a remainder
  // of 1 for any power-of-two sector size above 1. Adding 512 to the disk size breaks alignment
  // only because the disk sample's sectors are larger than 512 bytes.
  const std::vector<Case> cases = {
      {"golden image job", [](SshJobConfig&) {}, ""},
      // transfer options
      {"chunk 3 MiB", [](SshJobConfig& c) { c.transfer.chunk_size = 3145728; }, chunk},
      {"chunk 16 MiB", [](SshJobConfig& c) { c.transfer.chunk_size = 16u << 20; }, ""},
      {"chunk 32 MiB", [](SshJobConfig& c) { c.transfer.chunk_size = 32u << 20; }, chunk},
      {"zstd -7", level_of(TransferCompression::Zstd, -7), ""},
      {"zstd 22", level_of(TransferCompression::Zstd, 22), ""},
      {"zstd -8", level_of(TransferCompression::Zstd, -8), level},
      {"zstd 23", level_of(TransferCompression::Zstd, 23), level},
      {"auto -7", level_of(TransferCompression::Auto, -7), ""},
      {"auto 23", level_of(TransferCompression::Auto, 23), level},
      {"gzip 9", level_of(TransferCompression::Gzip, 9), ""},
      {"gzip 10", level_of(TransferCompression::Gzip, 10), level},
      {"gzip -1", level_of(TransferCompression::Gzip, -1), level},
      {"lz4 1", level_of(TransferCompression::Lz4, 1), level},
      {"none 1", level_of(TransferCompression::None, 1), level},
      {"none 0", level_of(TransferCompression::None, 0), ""},
      {"chunk before level", [](SshJobConfig& c) { c.transfer = {TransferCompression::Lz4, 5, 1, true}; }, chunk},
      {"batch hash differs", [](SshJobConfig& c) { c.hash_batches = false; }, hashes},
      // identifier
      {"empty id", [](SshJobConfig& c) { c.id.clear(); }, ""},
      {"upper-case id", [](SshJobConfig& c) { c.id = "0123456789ABCDEF0123456789ABCDEF"; }, ""},
      {"id of 31", [](SshJobConfig& c) { c.id.pop_back(); }, fields},
      {"id of 33", [](SshJobConfig& c) { c.id += "0"; }, fields},
      {"id with g", [](SshJobConfig& c) { c.id[5] = 'g'; }, fields},
      {"options before id", [](SshJobConfig& c) { c.id = "x", c.transfer.chunk_size = 5; }, chunk},
      // endpoint rules 1 to 6
      {"host 255", [](SshJobConfig& c) { c.endpoint.host = bytes(255); }, ""},
      {"host 256", [](SshJobConfig& c) { c.endpoint.host = bytes(256); }, fields},
      {"empty host", [](SshJobConfig& c) { c.endpoint.host.clear(); }, fields},
      {"leading space", [](SshJobConfig& c) { c.endpoint.host = " host"; }, fields},
      {"trailing line feed", [](SshJobConfig& c) { c.endpoint.host = "host\n"; }, fields},
      {"trailing no-break space", [](SshJobConfig& c) { c.endpoint.host = "host\xC2\xA0"; }, fields},
      {"leading ideographic space", [](SshJobConfig& c) { c.endpoint.host = "\xE3\x80\x80host"; }, fields},
      {"inner space", [](SshJobConfig& c) { c.endpoint.host = "ho st"; }, ""},
      {"tab in host", [](SshJobConfig& c) { c.endpoint.host = "ho\tst"; }, fields},
      {"0x7F in host", [](SshJobConfig& c) { c.endpoint.host = "ho\x7Fst"; }, fields},
      {"port 0", [](SshJobConfig& c) { c.endpoint.port = 0; }, fields},
      {"user 255", [](SshJobConfig& c) { c.endpoint.username = bytes(255, 'u'); }, ""},
      {"user 256", [](SshJobConfig& c) { c.endpoint.username = bytes(256, 'u'); }, fields},
      {"empty user", [](SshJobConfig& c) { c.endpoint.username.clear(); }, fields},
      {"user with outer space", [](SshJobConfig& c) { c.endpoint.username = " op "; }, ""},
      {"tab in user", [](SshJobConfig& c) { c.endpoint.username = "op\tx"; }, fields},
      {"0x7F in user", [](SshJobConfig& c) { c.endpoint.username = "op\x7F"; }, fields},
      {"empty known hosts", [](SshJobConfig& c) { c.endpoint.known_hosts_path.clear(); }, fields},
      {"relative known hosts", [](SshJobConfig& c) { c.endpoint.known_hosts_path = "work/known_hosts.json"; }, fields},
      // helper path
      {"helper 4096", [](SshJobConfig& c) { c.helper_binary = abs_path(4096); }, ""},
      {"helper 4097", [](SshJobConfig& c) { c.helper_binary = abs_path(4097); }, fields},
      {"relative helper", [](SshJobConfig& c) { c.helper_binary = "helpers/morva-ssh-helper"; }, fields},
      {"empty helper", [](SshJobConfig& c) { c.helper_binary.clear(); }, fields},
      // source
      {"empty source path", [](SshJobConfig& c) { c.source.path.clear(); }, fields},
      {"NUL in source path", [](SshJobConfig& c) { c.source.path = std::string("/dev/s\0b", 8); }, fields},
      {"source serial 257", [](SshJobConfig& c) { c.source.serial = bytes(257); }, fields},
      {"source model 256", [](SshJobConfig& c) { c.source.model = bytes(256); }, ""},
      {"source model 257", [](SshJobConfig& c) { c.source.model = bytes(257); }, fields},
      {"source id 512", [](SshJobConfig& c) { c.source.source_id = bytes(512); }, ""},
      {"source id 513", [](SshJobConfig& c) { c.source.source_id = bytes(513); }, fields},
      {"fingerprint 63", [](SshJobConfig& c) { c.source.prefix_fingerprint.pop_back(); }, fields},
      {"fingerprint not hex", [](SshJobConfig& c) { c.source.prefix_fingerprint[0] = 'z'; }, fields},
      {"source size 0", [](SshJobConfig& c) { c.source.size_bytes = 0; }, fields},
      {"source sector 0", [](SshJobConfig& c) { c.source.logical_sector_bytes = 0; }, fields},
      {"source sector 1536", [](SshJobConfig& c) { c.source.logical_sector_bytes = 1536; }, fields},
      {"source sector 2048", [](SshJobConfig& c) { c.source.logical_sector_bytes = 2048; }, ""},
      {"source size not whole sectors", [](SshJobConfig& c) { c.source.size_bytes = 8589934593ull; }, fields},
      // private-key path
      {"key 4096", [](SshJobConfig& c) { c.endpoint.auth = PrivateKeyAuth{abs_path(4096)}; }, ""},
      {"key 4097", [](SshJobConfig& c) { c.endpoint.auth = PrivateKeyAuth{abs_path(4097)}; }, key},
      {"empty key", [](SshJobConfig& c) { c.endpoint.auth = PrivateKeyAuth{""}; }, key},
      {"relative key", [](SshJobConfig& c) { c.endpoint.auth = PrivateKeyAuth{".ssh/id_ed25519"}; }, key},
      {"source before key",
       [](SshJobConfig& c) { c.endpoint.auth = PrivateKeyAuth{""}, c.source.size_bytes = 0; }, fields},
      // checkpoint options
      {"seconds 3600", [](SshJobConfig& c) { c.image_checkpoint.interval_seconds = 3600; }, ""},
      {"seconds 3601", [](SshJobConfig& c) { c.image_checkpoint.interval_seconds = 3601; }, checkpoint,
       ErrorKind::InvalidData},
      {"interval 4097 MiB", [](SshJobConfig& c) { c.image_checkpoint.interval_mib = 4097; }, checkpoint,
       ErrorKind::InvalidData},
      {"local buffer 500", [](SshJobConfig& c) { c.image_checkpoint.prefetch_ram_mib = 500; }, ""},
      {"local buffer 501", [](SshJobConfig& c) { c.image_checkpoint.prefetch_ram_mib = 501; }, checkpoint,
       ErrorKind::InvalidData},
      {"local buffer 63", [](SshJobConfig& c) { c.image_checkpoint.prefetch_ram_mib = 63; }, checkpoint,
       ErrorKind::InvalidData},
      {"remote buffer 63", [](SshJobConfig& c) { c.image_checkpoint.remote_buffer_mib = 63; }, checkpoint,
       ErrorKind::InvalidData},
      {"remote buffer 513", [](SshJobConfig& c) { c.image_checkpoint.remote_buffer_mib = 513; }, checkpoint,
       ErrorKind::InvalidData},
      {"key before checkpoint",
       [](SshJobConfig& c) { c.endpoint.auth = PrivateKeyAuth{"x"}, c.image_checkpoint.interval_mib = 0; }, key},
      // block size
      {"block 0", [](SshJobConfig& c) { c.block_mib = 0; }, block},
      {"block 3", [](SshJobConfig& c) { c.block_mib = 3; }, block},
      {"block 32", [](SshJobConfig& c) { c.block_mib = 32; }, block},
      {"block 16", [](SshJobConfig& c) { c.block_mib = 16; }, ""},
      {"checkpoint before block",
       [](SshJobConfig& c) { c.block_mib = 3, c.image_checkpoint.interval_mib = 0; }, checkpoint,
       ErrorKind::InvalidData},
      // disk destination
      {"golden disk job", disk([](LocalDiskSelection&) {}), ""},
      {"sector 2048", disk([](LocalDiskSelection& s) { s.logical_sector_bytes = 2048; }), selection},
      {"sector 512", disk([](LocalDiskSelection& s) { s.logical_sector_bytes = 512; }), ""},
      {"bus unknown", disk([](LocalDiskSelection& s) { s.connection_bus = ConnectionBus::Unknown; }), selection},
      {"no bus", disk([](LocalDiskSelection& s) { s.connection_bus.reset(); }), selection},
      {"serial 257", disk([](LocalDiskSelection& s) { s.serial = bytes(257); }), selection},
      {"empty serial", disk([](LocalDiskSelection& s) { s.serial.clear(); }), selection},
      {"model 256", disk([](LocalDiskSelection& s) { s.model = bytes(256); }), ""},
      {"model 257", disk([](LocalDiskSelection& s) { s.model = bytes(257); }), selection},
      {"size 0", disk([](LocalDiskSelection& s) { s.size_bytes = 0; }), selection},
      {"size not whole sectors", disk([](LocalDiskSelection& s) { s.size_bytes += 512; }), selection},
      {"NUL in disk path", disk([](LocalDiskSelection& s) { s.path = std::string("/dev/\0c", 7); }), selection},
      {"disk path 4097", disk([](LocalDiskSelection& s) { s.path = abs_path(4097); }), selection},
      // image destination
      {"relative output",
       [](SshJobConfig& c) { std::get<ImageDestination>(c.destination).output_path = "images/a.img"; }, output},
      {"output 4097",
       [](SshJobConfig& c) {
         auto& d = std::get<ImageDestination>(c.destination);
         d.output_path = abs_path(4097);
         // Dropping the plan leaves the path length as the only broken rule. The relative-output
         // row above keeps its plan and still expects the output text, which shows that the output
         // path is checked before it is compared with the plan.
         d.replacement_plan.reset();
       },
       output},
      {"plan names another file",
       [](SshJobConfig& c) {
         // Here the plan's side of the pair changes while the output path stays valid, so only the
         // match between the two can fail.
         std::get<ImageDestination>(c.destination).replacement_plan->consent.image = kFolder + "/other.img.zst";
       },
       plan},
      {"plan image equal as a path",
       [](SshJobConfig& c) {
         // The doubled slash makes this a different string but the same path, and it must still
         // match the plan, so the comparison works on path elements and not on text. A trailing
         // separator, as in the next row, adds an empty last element and therefore does not match.
         std::get<ImageDestination>(c.destination).output_path = "/srv/back\tups//day\x01one\x7F/\xC3\xA9.img.zst";
       },
       ""},
      {"plan image with a trailing separator",
       [](SshJobConfig& c) { std::get<ImageDestination>(c.destination).output_path = kImage + "/"; }, plan},
      // the written form
      {"plan path not UTF-8",
       [](SshJobConfig& c) {
         // The byte 0xFF never occurs in UTF-8. No earlier rule looks at this field, so the error
         // comes from producing the JSON, which validation does as one of its steps.
         std::get<ImageDestination>(c.destination).replacement_plan->stage_dir = "/srv/\xFF";
       },
       "path contains invalid UTF-8 characters", ErrorKind::Other},
  };
  // Starts each row from the valid image job, so an expected error can come only from the row's
  // own change.
  for (const Case& row : cases) {
    SshJobConfig c = image_job();
    row.change(c);
    auto checked = ssh_job_config_validate(c);
    if (row.error.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is asked for
      // only when there is an error.
      EXPECT_TRUE(checked) << row.what << ": " << checked.error().message();
      continue;
    }
    // Ends the whole test when a job passes unexpectedly, because the lines below read an error
    // that would not exist. Rows after it are then not run.
    ASSERT_FALSE(checked) << row.what;
    EXPECT_EQ(checked.error().message(), row.error) << row.what;
    EXPECT_EQ(checked.error().kind(), row.kind) << row.what;
  }
}

// The size limit applies to the written JSON, not to any single field, and includes its upper end:
// 65536 bytes pass and 65537 do not.
TEST(SshJobConfigValidation, WrittenFormUpTo65536Bytes) {
  for (std::size_t target : {std::size_t{65536}, std::size_t{65537}}) {
    SshJobConfig c = image_job();
    // A reference into c, so the padding added below changes the config that is then written and
    // validated.
    auto& plan = *std::get<ImageDestination>(c.destination).replacement_plan;
    const std::size_t base = ssh_job_config_to_json(c)->size();
    // The letter i needs no escaping in JSON, so each one adds exactly one byte. If the unpadded
    // form took 1500 bytes, 64036 letters would bring it to 65536. The sample must stay smaller
    // than the target, since the subtraction is unsigned.
    plan.stage_identity += std::string(target - base, 'i');
    // Confirms the padding arithmetic before the limit is tested; if escaping or layout changed,
    // the failure would appear here and not as a wrong verdict below.
    ASSERT_EQ(ssh_job_config_to_json(c)->size(), target);
    auto checked = ssh_job_config_validate(c);
    if (target == 65536) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), "SSH job config exceeds size limit");
      EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

// A resumed job's endpoint goes through a separate check that is mostly looser than the one for
// new jobs: a host may have 1024 bytes instead of 255 and a user name 256 instead of 255, outer
// spaces and control bytes in the host pass, and known hosts may be empty. A key path may be
// relative, but it must not be empty or exceed 4096 bytes.
TEST(SshEndpointConfig, ResumeCheckHasItsOwnLimits) {
  const std::string endpoint = "resume SSH endpoint is invalid or exceeds limits";
  const std::string key = "resume SSH key path is invalid or exceeds limits";
  struct Case {
    const char* what;
    std::function<void(SshEndpointConfig&)> change;
    std::string error;  // empty: passes
  };
  // A host or user made up only of white space counts as empty, and for the host that includes the
  // no-break space. The row that breaks both port and key expects the endpoint text, which fixes
  // the order of the two checks.
  const std::vector<Case> cases = {
      {"saved endpoint", [](SshEndpointConfig&) {}, ""},
      {"host with outer spaces", [](SshEndpointConfig& e) { e.host = "  host\t"; }, ""},
      {"host of white space", [](SshEndpointConfig& e) { e.host = " \t\xC2\xA0"; }, endpoint},
      {"host 1024", [](SshEndpointConfig& e) { e.host = bytes(1024); }, ""},
      {"host 1025", [](SshEndpointConfig& e) { e.host = bytes(1025); }, endpoint},
      {"host with a control byte", [](SshEndpointConfig& e) { e.host = "ho\x7Fst"; }, ""},
      {"user 256", [](SshEndpointConfig& e) { e.username = bytes(256, 'u'); }, ""},
      {"user 257", [](SshEndpointConfig& e) { e.username = bytes(257, 'u'); }, endpoint},
      {"user of white space", [](SshEndpointConfig& e) { e.username = "  "; }, endpoint},
      {"port 0", [](SshEndpointConfig& e) { e.port = 0; }, endpoint},
      {"empty known hosts", [](SshEndpointConfig& e) { e.known_hosts_path.clear(); }, ""},
      {"known hosts 4096", [](SshEndpointConfig& e) { e.known_hosts_path = abs_path(4096); }, ""},
      {"known hosts 4097", [](SshEndpointConfig& e) { e.known_hosts_path = abs_path(4097); }, endpoint},
      {"relative key", [](SshEndpointConfig& e) { e.auth = PrivateKeyAuth{"id_ed25519"}; }, ""},
      {"key 4096", [](SshEndpointConfig& e) { e.auth = PrivateKeyAuth{abs_path(4096)}; }, ""},
      {"key 4097", [](SshEndpointConfig& e) { e.auth = PrivateKeyAuth{abs_path(4097)}; }, key},
      {"empty key", [](SshEndpointConfig& e) { e.auth = PrivateKeyAuth{""}; }, key},
      {"endpoint before key",
       [](SshEndpointConfig& e) { e.port = 0, e.auth = PrivateKeyAuth{""}; }, endpoint},
      {"password", [](SshEndpointConfig& e) { e.auth = PasswordAuth{}; }, ""},
  };
  for (const Case& row : cases) {
    // Uses the endpoint of the image job, which already passes, as the starting point for every
    // row.
    SshEndpointConfig e = image_job().endpoint;
    row.change(e);
    auto checked = resume_endpoint_validate(e);
    if (row.error.empty()) {
      EXPECT_TRUE(checked) << row.what;
      continue;
    }
    ASSERT_FALSE(checked) << row.what;
    EXPECT_EQ(checked.error().message(), row.error) << row.what;
    // Both messages share one kind, which is why this table has no kind column.
    EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput) << row.what;
  }
}

// The lookup needs the full negotiated name in exact case, including the "@openssh.com" suffix. A
// cipher outside the three listed gives nullopt, not the raw name, so a caller has to handle the
// case without a display name.
TEST(SshEndpointConfig, DisplayNamesOfNegotiatedCiphers) {
  EXPECT_EQ(ssh_cipher_display_name("chacha20-poly1305@openssh.com"), "ChaCha20-Poly1305");
  EXPECT_EQ(ssh_cipher_display_name("aes128-gcm@openssh.com"), "AES-128-GCM");
  EXPECT_EQ(ssh_cipher_display_name("aes256-gcm@openssh.com"), "AES-256-GCM");
  for (const char* other : {"aes256-ctr", "AES256-GCM@openssh.com", "aes256-gcm", ""})
    EXPECT_EQ(ssh_cipher_display_name(other), std::nullopt) << other;
}

// Pins both directions of the mapping, since these words are stored in job files. Near misses in
// case or punctuation, and the empty string, give nullopt and do not fall back to Auto, so a
// mistyped preference cannot pass as the default.
TEST(SshJobConfigFormat, UsbPreferenceWords) {
  EXPECT_EQ(usb_transport_preference_serialize(imaging::UsbTransportPreference::Auto), "auto");
  EXPECT_EQ(usb_transport_preference_serialize(imaging::UsbTransportPreference::ForceBulk), "force_bulk");
  EXPECT_EQ(usb_transport_preference_deserialize("auto"), imaging::UsbTransportPreference::Auto);
  EXPECT_EQ(usb_transport_preference_deserialize("force_bulk"), imaging::UsbTransportPreference::ForceBulk);
  for (const char* other : {"Auto", "force-bulk", "bulk_only", ""})
    EXPECT_EQ(usb_transport_preference_deserialize(other), std::nullopt) << other;
}

}  // namespace
}  // namespace morva::transfer
