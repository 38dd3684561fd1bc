// SshJobConfig: everything a remote transfer job needs to run, to be resumed
// and to be recognised again, with the exact bytes of its job file, the strict
// reader, the validation in its fixed order, the settings fingerprint and the
// equality of the write-once store.
//
// The bytes written by ssh_job_config_to_json are the content of "job.json"
// and, with the identifier left empty, the input of the settings fingerprint:
// changing the writer makes every saved job unresumable.
//
// Not here: reading and storing the file (transfer_state_store), running a job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/connection_info.hpp"
#include "core/error.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/image_checkpoint_options.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "imaging/local_job.hpp"
#include "transfer/ssh_endpoint_config.hpp"
#include "transfer/ssh_job_source.hpp"

namespace morva::transfer {

inline constexpr std::size_t kJobConfigMaxBytes = 65536;

struct LocalDiskSelection {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t logical_sector_bytes = 0;
  std::optional<std::string> model;
  std::string serial;
  std::optional<ConnectionBus> connection_bus;
  bool operator==(const LocalDiskSelection&) const = default;
};

struct DiskDestination {
  LocalDiskSelection selection;
  bool operator==(const DiskDestination&) const = default;
};

struct ImageDestination {
  std::string output_path;
  imaging::ImageFormat format = imaging::ImageFormat::Zstandard;
  std::optional<imaging::ReplacementPlan> replacement_plan;
};

using Destination = std::variant<DiskDestination, ImageDestination>;

using ssh::TransferCompression;
using ssh::TransferOptions;

struct SshJobConfig {
  std::string id;
  SshEndpointConfig endpoint;
  std::string helper_binary;
  RemoteDisk source;
  Destination destination = DiskDestination{};
  std::uint32_t block_mib = 4;
  imaging::ImageCheckpointOptions image_checkpoint;
  bool repair_gpt = true;
  bool hash_batches = true;
  bool hash_image = true;
  TransferOptions transfer;
  imaging::UsbTransportPreference source_usb_transport = imaging::UsbTransportPreference::Auto;
  imaging::UsbTransportPreference destination_usb_transport = imaging::UsbTransportPreference::Auto;
};

// "auto", "none", "gzip", "zstd", "lz4".
std::string_view transfer_compression_word(TransferCompression compression);
std::optional<TransferCompression> transfer_compression_from_word(std::string_view word);

// "force_bulk" for ForceBulk, "auto" otherwise; the reader takes exactly
// "auto" and "force_bulk" (anything else is an error of the caller's document).
// The elevation hand-off reads and writes its per-disk preferences with these.
std::string_view usb_transport_preference_serialize(imaging::UsbTransportPreference preference);
std::optional<imaging::UsbTransportPreference> usb_transport_preference_deserialize(std::string_view word);

// The compact bytes of the job file. Failure (other): "path contains invalid
// UTF-8 characters" for a replacement-plan path, the writer's message for any
// other text that is not UTF-8.
Result<std::string> ssh_job_config_to_json(const SshJobConfig& config);
// The same bytes (the serialisation the fingerprint hashes).
Result<std::string> ssh_job_config_serialize(const SshJobConfig& config);

// One object filling the text (JSON white space after it only), every level
// strict about its members, defaults where the format has them. Every refusal:
// "SSH job config is malformed" (invalid input). Does not validate.
Result<SshJobConfig> ssh_job_config_parse(std::string_view text);

// The rules in their order; the first failure is returned.
Status ssh_job_config_validate(const SshJobConfig& config);

// Failures (invalid input): "chunk size must be 1, 2, 4, 8, or 16 MiB";
// "compression level is out of range for selected codec".
using ssh::transfer_options_validate;

// SHA-256 of the job file's bytes written with an empty `id`, as 64 lower-case
// hexadecimal digits.
Result<std::string> job_settings_fingerprint(const SshJobConfig& config);

// The equality of the write-once store: texts byte for byte, alternatives
// matched, the replacement plan's paths compared component by component.
bool ssh_job_config_equal(const SshJobConfig& a, const SshJobConfig& b);

}  // namespace morva::transfer
