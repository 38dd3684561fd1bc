#include "transfer/ssh_job_source.hpp"

#include <span>

#include "transfer/job_json.hpp"

namespace morva::transfer {

Result<nlohmann::ordered_json> job_source_to_json(const RemoteDisk& disk) {
  const std::string text = MORVA_TRY(helper::remote_disk_json_write(disk));
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

Result<RemoteDisk> job_source_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail(job_config_malformed());
  const std::string text = value.dump();
  auto disk = helper::remote_disk_decode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!disk) return fail(job_config_malformed());
  return *std::move(disk);
}

std::string_view job_connection_bus_word(ConnectionBus bus) { return connection_bus_word(bus); }

std::optional<ConnectionBus> job_connection_bus_from_word(std::string_view word) {
  return connection_bus_from_word(word);
}

}  // namespace morva::transfer
