/*
 * Converts the source disk and the bus word between the job file's JSON tree and the helper
 * protocol's form by calling the protocol's own functions. Writing goes through a temporary text:
 * the entry writer fills a one-member object, which is parsed back and reduced to that member's
 * value. Reading calls the protocol's reader or name lookup directly.
 */
#include "transfer/ssh_job_source.hpp"

#include <functional>

#include "helper_protocol/payload_json.hpp"
#include "transfer/job_json.hpp"

namespace morva::transfer {
namespace {

// Runs one protocol entry writer inside a one-member object and returns the
// member's value.
Result<nlohmann::ordered_json> entry_value(
    const std::function<void(helper_protocol::JsonObjectWriter&, std::string_view)>& write) {
  std::string text;
  {
    // The inner block ends the writer's life before the text it writes into is parsed.
    helper_protocol::JsonObjectWriter writer(text);
    write(writer, "v");
    auto finished = writer.finish();
    if (!finished) return fail(ErrorKind::Other, finished.error().message());
  }
  // With exceptions switched off, a parse failure comes back as a discarded value, which the next
  // test turns into an error.
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("v"))
    return fail(ErrorKind::Other, "helper protocol entry did not write one member");
  return parsed["v"];
}

}  // namespace

Result<nlohmann::ordered_json> job_source_to_json(const RemoteDisk& disk) {
  return entry_value([&](helper_protocol::JsonObjectWriter& w, std::string_view key) {
    helper_protocol::remote_disk_serialize_entry(w, key, disk);
  });
}

Result<RemoteDisk> job_source_from_json(const nlohmann::json& value) {
  auto disk = helper_protocol::remote_disk_deserialize(value);
  // The protocol's own error is dropped here.
  if (!disk) return fail(job_config_malformed());
  return *std::move(disk);
}

Result<nlohmann::ordered_json> job_connection_bus_to_json(ConnectionBus bus) {
  return entry_value([&](helper_protocol::JsonObjectWriter& w, std::string_view key) {
    helper_protocol::connection_bus_serialize_entry(w, key, bus);
  });
}

std::optional<ConnectionBus> job_connection_bus_from_word(std::string_view word) {
  auto bus = helper_protocol::connection_bus_from_name(word);
  if (!bus) return std::nullopt;
  return *bus;
}

}  // namespace morva::transfer
