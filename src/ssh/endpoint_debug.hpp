// The debug text of an endpoint for logs: the type name and its fields in
// name-and-value form. It carries no secret: the endpoint holds none.
#pragma once

#include <string>

#include "ssh/ssh_endpoint.hpp"

namespace morva::ssh {

// SshEndpointConfig { host: "h", port: 22, username: "u", auth: Password,
// known_hosts_path: "p", cipher: Auto, ignore_host_key_verification: false }
std::string ssh_endpoint_config_debug(const SshEndpointConfig& endpoint);

}  // namespace morva::ssh
