// labels: unit
#include "helper_protocol/payload_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/strict_json.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper_protocol {
namespace {

const std::string kFingerprint(64, 'a');

RemoteDisk sample_disk() {
  RemoteDisk d;
  d.path = "/dev/sdb";
  d.size_bytes = 8'000'000'000;
  d.logical_sector_bytes = 512;
  d.model = "Fixture \"Disk\"";
  d.serial = "SER-1";
  d.source_id = "8:16:SER-1";
  d.prefix_fingerprint = kFingerprint;
  return d;
}

std::string entry_text(const RemoteDisk& d) {
  std::string out;
  JsonObjectWriter w(out);
  remote_disk_serialize_entry(w, "disk", d);
  EXPECT_TRUE(w.finish());
  return out;
}

Result<RemoteDisk> read_disk(std::string_view text) {
  auto v = MORVA_TRY(strict_json_parse(text));
  return remote_disk_deserialize(v);
}

TEST(PayloadJson, RemoteDiskIsWrittenInTableOrderAndReadsBack) {
  RemoteDisk plain = sample_disk();
  EXPECT_EQ(entry_text(plain),
            "{\"disk\":{\"path\":\"/dev/sdb\",\"size_bytes\":8000000000,\"logical_sector_bytes\":512,"
            "\"model\":\"Fixture \\\"Disk\\\"\",\"serial\":\"SER-1\",\"source_id\":\"8:16:SER-1\","
            "\"prefix_fingerprint\":\"" + kFingerprint + "\"}}");

  RemoteDisk no_model = plain;
  no_model.model.reset();
  RemoteDisk usb = plain;
  usb.connection = ConnectionInfo{ConnectionBus::Usb, 5'000'000, false, UsbTransport::Uas, 0x0781, 0x5581};
  RemoteDisk lower_bound = usb;
  lower_bound.connection->usb_speed_is_lower_bound = true;
  RemoteDisk empty_connection = plain;
  empty_connection.connection = ConnectionInfo{};

  EXPECT_NE(entry_text(no_model).find("\"model\":null,"), std::string::npos);
  EXPECT_NE(entry_text(usb).find(",\"connection\":{\"bus\":\"usb\",\"usb_speed_kbps\":5000000,"
                                 "\"active_transport\":\"uas\",\"vendor_id\":1921,\"product_id\":21889}}"),
            std::string::npos);
  EXPECT_NE(entry_text(lower_bound).find("\"usb_speed_kbps\":5000000,\"usb_speed_is_lower_bound\":true,"),
            std::string::npos);
  EXPECT_NE(entry_text(empty_connection).find("\"connection\":{\"bus\":null,\"usb_speed_kbps\":null,"
                                              "\"active_transport\":null,\"vendor_id\":null,\"product_id\":null}"),
            std::string::npos);

  for (const RemoteDisk& d : {plain, no_model, usb, lower_bound, empty_connection}) {
    std::string text = entry_text(d);
    auto outer = strict_json_parse(text);
    ASSERT_TRUE(outer) << outer.error().message();
    auto back = remote_disk_deserialize((*outer)["disk"]);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d) << text;
  }
}

TEST(PayloadJson, TheHelperWritesTheSameText) {
  // The helper's reply writer and the hand-written entry must agree byte for byte.
  RemoteDisk usb = sample_disk();
  usb.connection = ConnectionInfo{ConnectionBus::Usb, 480'000, true, UsbTransport::BulkOnly, 1, 65535};
  for (const RemoteDisk& d : {sample_disk(), usb}) {
    auto helper_text = helper::remote_disk_json_write(d);
    ASSERT_TRUE(helper_text);
    std::string ours = entry_text(d);
    EXPECT_EQ(ours, "{\"disk\":" + std::string(helper_text->begin(), helper_text->end()) + "}");
  }
}

TEST(PayloadJson, ReaderCases) {
  const std::string fp = "\"" + kFingerprint + "\"";
  const std::string base = "\"path\":\"/dev/sdb\",\"size_bytes\":1024,\"logical_sector_bytes\":512,\"serial\":\"S\","
                           "\"source_id\":\"id\",\"prefix_fingerprint\":" + fp;
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"minimal object", "{" + base + "}", ""},
      {"unknown keys ignored", "{" + base + ",\"extra\":[1,2],\"connection\":{\"x\":1}}", ""},
      {"null model and connection", "{" + base + ",\"model\":null,\"connection\":null}", ""},
      {"array in table order", "[\"/dev/sdb\",1024,512,null,\"S\",\"id\"," + fp + "]", ""},
      {"array with connection", "[\"/dev/sdb\",1024,512,\"M\",\"S\",\"id\"," + fp + ",[\"nvme\"]]", ""},
      {"whitespace around", "  {" + base + "}\n", ""},
      {"repeated key", "{" + base + ",\"serial\":\"T\"}", "duplicate key"},
      {"repeated key inside connection", "{" + base + ",\"connection\":{\"bus\":\"usb\",\"bus\":\"usb\"}}",
       "duplicate key"},
      {"missing serial", "{\"path\":\"/dev/sdb\",\"size_bytes\":1,\"logical_sector_bytes\":512,\"source_id\":\"i\","
                         "\"prefix_fingerprint\":" + fp + "}",
       "missing field `serial`"},
      {"record of wrong type", "\"disk\"", "struct RemoteDisk"},
      {"connection of wrong type", "{" + base + ",\"connection\":7}", "struct ConnectionInfo"},
      {"unknown bus word", "{" + base + ",\"connection\":{\"bus\":\"firewire\"}}",
       "unknown variant `firewire`, expected one of `usb`, `nvme`, `sata`, `scsi`, `other`, `unknown`"},
      {"unknown transport word", "{" + base + ",\"connection\":{\"active_transport\":\"uasp\"}}",
       "expected one of `bulk_only`, `uas`, `unknown`"},
      {"sector size above u32", "{\"path\":\"p\",\"size_bytes\":1,\"logical_sector_bytes\":4294967296,"
                                "\"serial\":\"S\",\"source_id\":\"i\",\"prefix_fingerprint\":" + fp + "}",
       "out of range"},
      {"vendor id above u16", "{" + base + ",\"connection\":{\"vendor_id\":65536}}", "out of range"},
      {"float size", "{\"path\":\"p\",\"size_bytes\":1.0,\"logical_sector_bytes\":512,\"serial\":\"S\","
                     "\"source_id\":\"i\",\"prefix_fingerprint\":" + fp + "}",
       "integer"},
      {"array too long", "[\"p\",1,512,null,\"S\",\"i\"," + fp + ",null,1]", "struct RemoteDisk with 8 elements"},
      {"text after the value", "{" + base + "} x", "syntax error"},
  };
  for (const auto& c : cases) {
    auto d = read_disk(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(d) << c.name << ": " << d.error().message();
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().kind(), ErrorKind::InvalidData) << c.name;
      EXPECT_NE(d.error().message().find(c.error), std::string::npos) << c.name << ": " << d.error().message();
    }
  }
}

TEST(PayloadJson, EmptyConnectionInfoIsAllAbsent) {
  auto v = strict_json_parse("{}");
  ASSERT_TRUE(v);
  auto c = connection_info_deserialize(*v);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ(**c, ConnectionInfo{});
  EXPECT_FALSE((*c)->usb_speed_is_lower_bound);
  auto none = connection_info_deserialize(nlohmann::json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(PayloadJson, BusAndTransportWordsAndTheirCodes) {
  const std::pair<std::string_view, uint8_t> buses[] = {{"usb", 0},   {"nvme", 1},  {"sata", 2},
                                                        {"scsi", 3},  {"other", 4}, {"unknown", 5}};
  for (auto [word, code] : buses) {
    std::string out;
    JsonObjectWriter w(out);
    connection_bus_serialize_entry(w, "connection_bus", static_cast<ConnectionBus>(code));
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(out, "{\"connection_bus\":\"" + std::string(word) + "\"}");
    auto back = connection_bus_from_name(word);
    ASSERT_TRUE(back);
    EXPECT_EQ(static_cast<uint8_t>(*back), code);
  }
  const std::pair<std::string_view, uint8_t> transports[] = {{"bulk_only", 0}, {"uas", 1}, {"unknown", 2}};
  for (auto [word, code] : transports) {
    std::string out;
    JsonObjectWriter w(out);
    usb_transport_serialize_entry(w, "observed_usb_transport", static_cast<UsbTransport>(code));
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(out, "{\"observed_usb_transport\":\"" + std::string(word) + "\"}");
    auto back = usb_transport_from_name(word);
    ASSERT_TRUE(back);
    EXPECT_EQ(static_cast<uint8_t>(*back), code);
  }
  std::string out;
  JsonObjectWriter w(out);
  connection_bus_serialize_entry(w, "connection_bus", std::nullopt);
  usb_transport_serialize_entry(w, "observed_usb_transport", std::nullopt);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, "{\"connection_bus\":null,\"observed_usb_transport\":null}");
  EXPECT_FALSE(connection_bus_from_name("USB"));
  EXPECT_FALSE(usb_transport_from_name(""));
}

TEST(PayloadJson, TextThatIsNotUtf8FailsTheWriter) {
  RemoteDisk d = sample_disk();
  d.serial = std::string("S\xff", 2);
  std::string out;
  JsonObjectWriter w(out);
  remote_disk_serialize_entry(w, "source", d);
  auto done = w.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace morva::helper_protocol
