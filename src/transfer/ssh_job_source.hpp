// The entries the job file shares with the helper protocol: the remote source
// disk (`RemoteDisk`, with its connection facts) and the bus word of a local
// disk. The job file keeps them in the protocol's own JSON form, written and
// read by the protocol's entry functions (helper_protocol/payload_json), never
// by a copy of them.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/connection_info.hpp"
#include "core/error.hpp"
#include "helper_protocol/payloads.hpp"

namespace morva::transfer {

using helper_protocol::RemoteDisk;

// The protocol's form of the record, as a value of the job file's tree.
Result<nlohmann::ordered_json> job_source_to_json(const RemoteDisk& disk);
// The protocol's reader; any refusal is "SSH job config is malformed".
Result<RemoteDisk> job_source_from_json(const nlohmann::json& value);

// The bus word as the protocol writes it.
Result<nlohmann::ordered_json> job_connection_bus_to_json(ConnectionBus bus);
std::optional<ConnectionBus> job_connection_bus_from_word(std::string_view word);

}  // namespace morva::transfer
