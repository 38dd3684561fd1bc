// The entries the job file shares with the helper protocol: the remote source
// disk (`RemoteDisk`, with its connection facts) and the bus word of a local
// disk. The job file keeps them in the protocol's own JSON form, so they are
// read and written here by the protocol's functions, never by a copy of them.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::transfer {

using RemoteDisk = helper::RemoteDisk;

// The protocol's form of the record (keys in protocol order).
Result<nlohmann::ordered_json> job_source_to_json(const RemoteDisk& disk);
// The protocol's reader (unknown keys skipped); any refusal is "SSH job config
// is malformed".
Result<RemoteDisk> job_source_from_json(const nlohmann::json& value);

std::string_view job_connection_bus_word(ConnectionBus bus);
std::optional<ConnectionBus> job_connection_bus_from_word(std::string_view word);

}  // namespace morva::transfer
