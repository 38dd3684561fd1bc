#include "transfer/ssh_job_config.hpp"

#include <algorithm>
#include <array>

#include "core/sha256.hpp"
#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "transfer/job_json.hpp"
#include "transfer/job_path_text.hpp"

namespace morva::transfer {
namespace {

constexpr std::array<std::string_view, 5> kCompressionWords = {"auto", "none", "gzip", "zstd", "lz4"};
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kSerialMax = 256;
constexpr std::size_t kModelMax = 256;
constexpr std::size_t kSourceIdMax = 512;
constexpr std::uint64_t kMiB = 1u << 20;

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Error invalid_input(std::string_view message) { return Error(ErrorKind::InvalidInput, std::string(message)); }

// ---- writing ----

Result<OJson> selection_to_json(const LocalDiskSelection& s) {
  OJson o = OJson::object();
  o["path"] = s.path;
  o["size_bytes"] = s.size_bytes;
  o["logical_sector_bytes"] = s.logical_sector_bytes;
  o["model"] = s.model ? OJson(*s.model) : OJson(nullptr);
  o["serial"] = s.serial;
  if (s.connection_bus) o["connection_bus"] = MORVA_TRY(job_connection_bus_to_json(*s.connection_bus));
  return o;
}

Status plan_paths_check(const imaging::ReplacementPlan& plan) {
  for (const auto* p : {&plan.consent.parent, &plan.consent.image, &plan.stage_dir, &plan.stage_image,
                        &plan.backup_dir})
    if (!utf8_is_valid(p->native())) return fail(ErrorKind::Other, "path contains invalid UTF-8 characters");
  return {};
}

Result<OJson> destination_to_json(const Destination& destination) {
  OJson o = OJson::object();
  if (const auto* disk = std::get_if<DiskDestination>(&destination)) {
    o["kind"] = "disk";
    o["selection"] = MORVA_TRY(selection_to_json(disk->selection));
    return o;
  }
  const auto& image = std::get<ImageDestination>(destination);
  o["kind"] = "image";
  o["output_path"] = image.output_path;
  o["format"] = std::string(imaging::image_format_word(image.format));
  if (image.replacement_plan) {
    MORVA_CHECK(plan_paths_check(*image.replacement_plan));
    o["replacement_plan"] = imaging::replacement_plan_to_json(*image.replacement_plan);
  }
  return o;
}

OJson checkpoint_to_json(const imaging::ImageCheckpointOptions& c) {
  OJson o = OJson::object();
  o["interval_mib"] = c.interval_mib;
  o["interval_seconds"] = c.interval_seconds;
  o["prefetch_ram_mib"] = c.prefetch_ram_mib;
  if (c.remote_buffer_mib != imaging::ImageCheckpointOptions{}.remote_buffer_mib)
    o["remote_buffer_mib"] = c.remote_buffer_mib;
  if (c.verify_decoded_contents) o["verify_decoded_contents"] = true;
  return o;
}

OJson transfer_to_json(const TransferOptions& t) {
  OJson o = OJson::object();
  o["compression"] = std::string(transfer_compression_word(t.compression));
  o["compression_level"] = t.compression_level;
  o["chunk_size"] = t.chunk_size;
  o["checksum"] = t.checksum;
  return o;
}

Result<OJson> config_to_json(const SshJobConfig& c) {
  OJson o = OJson::object();
  o["id"] = c.id;
  o["endpoint"] = ssh_endpoint_to_json(c.endpoint);
  o["helper_binary"] = c.helper_binary;
  o["source"] = MORVA_TRY(job_source_to_json(c.source));
  o["destination"] = MORVA_TRY(destination_to_json(c.destination));
  o["block_mib"] = c.block_mib;
  if (!(c.image_checkpoint == imaging::ImageCheckpointOptions{}))
    o["image_checkpoint"] = checkpoint_to_json(c.image_checkpoint);
  o["repair_gpt"] = c.repair_gpt;
  o["hash_batches"] = c.hash_batches;
  o["hash_image"] = c.hash_image;
  o["transfer"] = transfer_to_json(c.transfer);
  if (c.source_usb_transport != imaging::UsbTransportPreference::Auto)
    o["source_usb_transport"] = std::string(usb_transport_preference_serialize(c.source_usb_transport));
  if (c.destination_usb_transport != imaging::UsbTransportPreference::Auto)
    o["destination_usb_transport"] = std::string(usb_transport_preference_serialize(c.destination_usb_transport));
  return o;
}

// ---- reading ----

Result<LocalDiskSelection> selection_from_json(const Json& value) {
  auto o = MORVA_TRY(JobJsonObject::open(
      value, {"path", "size_bytes", "logical_sector_bytes", "model", "serial", "connection_bus"}));
  LocalDiskSelection s;
  s.path = MORVA_TRY(o.text("path"));
  s.size_bytes = MORVA_TRY(o.u64("size_bytes"));
  s.logical_sector_bytes = MORVA_TRY(o.u64("logical_sector_bytes"));
  s.model = MORVA_TRY(o.optional_text("model"));
  s.serial = MORVA_TRY(o.text("serial"));
  if (auto bus = MORVA_TRY(o.optional_text("connection_bus"))) {
    s.connection_bus = job_connection_bus_from_word(*bus);
    if (!s.connection_bus) return fail(job_config_malformed());
  }
  return s;
}

Result<Destination> destination_from_json(const Json& value) {
  if (!value.is_object()) return fail(job_config_malformed());
  auto kind = value.find("kind");
  if (kind == value.end()) return fail(job_config_malformed());
  const std::string word = MORVA_TRY(job_json_string(*kind));
  if (word == "disk") {
    auto o = MORVA_TRY(JobJsonObject::open(value, {"kind", "selection"}));
    return Destination(DiskDestination{MORVA_TRY(selection_from_json(*MORVA_TRY(o.require("selection"))))});
  }
  if (word != "image") return fail(job_config_malformed());
  auto o = MORVA_TRY(JobJsonObject::open(value, {"kind", "output_path", "format", "replacement_plan"}));
  ImageDestination image;
  image.output_path = MORVA_TRY(o.text("output_path"));
  auto format = imaging::image_format_from_word(MORVA_TRY(o.text("format")));
  if (!format) return fail(job_config_malformed());
  image.format = *format;
  if (const Json* plan = o.find("replacement_plan"); plan != nullptr && !plan->is_null()) {
    auto read = imaging::replacement_plan_from_json(*plan);
    if (!read) return fail(job_config_malformed());
    image.replacement_plan = *std::move(read);
  }
  return Destination(std::move(image));
}

Result<imaging::ImageCheckpointOptions> checkpoint_from_json(const Json& value) {
  auto o = MORVA_TRY(JobJsonObject::open(value, {"interval_mib", "interval_seconds", "prefetch_ram_mib",
                                                 "remote_buffer_mib", "verify_decoded_contents"}));
  imaging::ImageCheckpointOptions c;
  if (o.find("interval_mib")) c.interval_mib = MORVA_TRY(o.u32("interval_mib"));
  if (o.find("interval_seconds")) c.interval_seconds = MORVA_TRY(o.u32("interval_seconds"));
  if (o.find("prefetch_ram_mib")) c.prefetch_ram_mib = MORVA_TRY(o.u32("prefetch_ram_mib"));
  if (o.find("remote_buffer_mib")) c.remote_buffer_mib = MORVA_TRY(o.u32("remote_buffer_mib"));
  if (o.find("verify_decoded_contents")) c.verify_decoded_contents = MORVA_TRY(o.boolean("verify_decoded_contents"));
  return c;
}

Result<TransferOptions> transfer_from_json(const Json& value) {
  auto o = MORVA_TRY(JobJsonObject::open(value, {"compression", "compression_level", "chunk_size", "checksum"}));
  TransferOptions t;
  auto compression = transfer_compression_from_word(MORVA_TRY(o.text("compression")));
  if (!compression) return fail(job_config_malformed());
  t.compression = *compression;
  t.compression_level = MORVA_TRY(o.i32("compression_level"));
  t.chunk_size = MORVA_TRY(o.u64("chunk_size"));
  t.checksum = MORVA_TRY(o.boolean("checksum"));
  return t;
}

Result<imaging::UsbTransportPreference> preference_from_json(const JobJsonObject& o, std::string_view key) {
  if (!o.find(key)) return imaging::UsbTransportPreference::Auto;
  auto preference = usb_transport_preference_deserialize(MORVA_TRY(o.text(key)));
  if (!preference) return fail(job_config_malformed());
  return *preference;
}

Result<SshJobConfig> config_from_json(const Json& value) {
  auto o = MORVA_TRY(JobJsonObject::open(
      value, {"id", "endpoint", "helper_binary", "source", "destination", "block_mib", "image_checkpoint",
              "repair_gpt", "hash_batches", "hash_image", "transfer", "source_usb_transport",
              "destination_usb_transport"}));
  SshJobConfig c;
  c.id = MORVA_TRY(o.text("id"));
  c.endpoint = MORVA_TRY(ssh_endpoint_from_json(*MORVA_TRY(o.require("endpoint"))));
  c.helper_binary = MORVA_TRY(o.text("helper_binary"));
  c.source = MORVA_TRY(job_source_from_json(*MORVA_TRY(o.require("source"))));
  c.destination = MORVA_TRY(destination_from_json(*MORVA_TRY(o.require("destination"))));
  c.block_mib = MORVA_TRY(o.u32("block_mib"));
  if (const Json* checkpoint = o.find("image_checkpoint")) c.image_checkpoint = MORVA_TRY(checkpoint_from_json(*checkpoint));
  c.repair_gpt = MORVA_TRY(o.boolean("repair_gpt"));
  c.hash_batches = MORVA_TRY(o.boolean("hash_batches"));
  c.hash_image = o.find("hash_image") ? MORVA_TRY(o.boolean("hash_image")) : true;
  if (const Json* transfer = o.find("transfer")) c.transfer = MORVA_TRY(transfer_from_json(*transfer));
  c.source_usb_transport = MORVA_TRY(preference_from_json(o, "source_usb_transport"));
  c.destination_usb_transport = MORVA_TRY(preference_from_json(o, "destination_usb_transport"));
  return c;
}

// ---- validation ----

Status source_check(const RemoteDisk& s) {
  const bool ok = !s.path.empty() && s.path.size() <= kPathMax && !has_nul(s.path) && !s.serial.empty() &&
                  s.serial.size() <= kSerialMax && (!s.model || s.model->size() <= kModelMax) &&
                  !s.source_id.empty() && s.source_id.size() <= kSourceIdMax && s.prefix_fingerprint.size() == 64 &&
                  is_hex(s.prefix_fingerprint) && s.size_bytes != 0 && is_power_of_two(s.logical_sector_bytes) &&
                  s.size_bytes % s.logical_sector_bytes == 0;
  if (!ok) return fail(invalid_input(kSavedEndpointInvalidText));
  return {};
}

Status selection_check(const LocalDiskSelection& s) {
  const bool ok = !s.path.empty() && s.path.size() <= kPathMax && !has_nul(s.path) && s.size_bytes != 0 &&
                  !s.serial.empty() && s.serial.size() <= kSerialMax && s.connection_bus &&
                  *s.connection_bus != ConnectionBus::Unknown && (!s.model || s.model->size() <= kModelMax) &&
                  (s.logical_sector_bytes == 4096 || s.logical_sector_bytes == 512) &&
                  s.size_bytes % s.logical_sector_bytes == 0;
  if (!ok) return fail(invalid_input("local disk selection is invalid"));
  return {};
}

Status destination_check(const Destination& destination) {
  if (const auto* disk = std::get_if<DiskDestination>(&destination)) return selection_check(disk->selection);
  const auto& image = std::get<ImageDestination>(destination);
  if (image.output_path.empty() || image.output_path.size() > kPathMax || !job_path_is_absolute(image.output_path))
    return fail(invalid_input("image output path must be absolute and bounded"));
  if (image.replacement_plan && !job_paths_equal(image.replacement_plan->consent.image.native(), image.output_path))
    return fail(invalid_input("replacement plan does not match image output path"));
  return {};
}

bool plans_equal(const imaging::ReplacementPlan& a, const imaging::ReplacementPlan& b) {
  auto same_path = [](const std::filesystem::path& x, const std::filesystem::path& y) {
    return job_paths_equal(x.native(), y.native());
  };
  return same_path(a.consent.parent, b.consent.parent) && same_path(a.consent.image, b.consent.image) &&
         same_path(a.stage_dir, b.stage_dir) && same_path(a.stage_image, b.stage_image) &&
         same_path(a.backup_dir, b.backup_dir) && a.stage_identity == b.stage_identity &&
         a.backup_identity == b.backup_identity && a.consent.entries == b.consent.entries;
}

bool destinations_equal(const Destination& a, const Destination& b) {
  if (a.index() != b.index()) return false;
  if (const auto* disk = std::get_if<DiskDestination>(&a)) return *disk == std::get<DiskDestination>(b);
  const auto& x = std::get<ImageDestination>(a);
  const auto& y = std::get<ImageDestination>(b);
  if (x.output_path != y.output_path || x.format != y.format) return false;
  if (x.replacement_plan.has_value() != y.replacement_plan.has_value()) return false;
  return !x.replacement_plan || plans_equal(*x.replacement_plan, *y.replacement_plan);
}

}  // namespace

std::string_view transfer_compression_word(TransferCompression compression) {
  return kCompressionWords[static_cast<std::size_t>(compression) % kCompressionWords.size()];
}

std::optional<TransferCompression> transfer_compression_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kCompressionWords.size(); ++i)
    if (kCompressionWords[i] == word) return static_cast<TransferCompression>(i);
  return std::nullopt;
}

std::string_view usb_transport_preference_serialize(imaging::UsbTransportPreference preference) {
  return preference == imaging::UsbTransportPreference::ForceBulk ? "force_bulk" : "auto";
}

std::optional<imaging::UsbTransportPreference> usb_transport_preference_deserialize(std::string_view word) {
  if (word == "auto") return imaging::UsbTransportPreference::Auto;
  if (word == "force_bulk") return imaging::UsbTransportPreference::ForceBulk;
  return std::nullopt;
}

Result<std::string> ssh_job_config_to_json(const SshJobConfig& config) {
  return job_json_write(MORVA_TRY(config_to_json(config)));
}

Result<std::string> ssh_job_config_serialize(const SshJobConfig& config) { return ssh_job_config_to_json(config); }

Result<SshJobConfig> ssh_job_config_parse(std::string_view text) {
  StrictJsonLimits limits;
  limits.max_bytes = kJobConfigMaxBytes;
  limits.max_depth = 16;
  auto parsed = strict_json_parse(text, limits);
  if (!parsed) return fail(job_config_malformed());
  return config_from_json(*parsed);
}

Status ssh_job_config_validate(const SshJobConfig& c) {
  MORVA_CHECK(transfer_options_validate(c.transfer));
  if (c.hash_batches != c.transfer.checksum)
    return fail(invalid_input("transfer checksum setting must match the batch-hash setting"));
  if (!c.id.empty() && (c.id.size() != 32 || !is_hex(c.id))) return fail(invalid_input(kSavedEndpointInvalidText));
  MORVA_CHECK(ssh_endpoint_saved_rules_check(c.endpoint));
  if (c.helper_binary.empty() || c.helper_binary.size() > kPathMax || !job_path_is_absolute(c.helper_binary))
    return fail(invalid_input(kSavedEndpointInvalidText));
  MORVA_CHECK(source_check(c.source));
  MORVA_CHECK(ssh_endpoint_saved_key_path_check(c.endpoint));
  MORVA_CHECK(imaging::image_checkpoint_options_validate(c.image_checkpoint));
  if (c.block_mib != 1 && c.block_mib != 2 && c.block_mib != 4 && c.block_mib != 8 && c.block_mib != 16)
    return fail(invalid_input("SSH job block size must be 1, 2, 4, 8 or 16 MiB"));
  MORVA_CHECK(destination_check(c.destination));
  auto written = ssh_job_config_to_json(c);
  if (!written) return fail(ErrorKind::Other, written.error().message());
  if (written->size() > kJobConfigMaxBytes) return fail(invalid_input("SSH job config exceeds size limit"));
  return {};
}

Result<std::string> job_settings_fingerprint(const SshJobConfig& config) {
  SshJobConfig copy = config;
  copy.id.clear();
  auto written = ssh_job_config_serialize(copy);
  if (!written) return fail(ErrorKind::Other, written.error().message());
  return sha256_hex_of_text(*written);
}

bool ssh_job_config_equal(const SshJobConfig& a, const SshJobConfig& b) {
  return a.id == b.id && a.endpoint == b.endpoint && a.helper_binary == b.helper_binary && a.source == b.source &&
         destinations_equal(a.destination, b.destination) && a.block_mib == b.block_mib &&
         a.image_checkpoint == b.image_checkpoint && a.repair_gpt == b.repair_gpt &&
         a.hash_batches == b.hash_batches && a.hash_image == b.hash_image && a.transfer == b.transfer &&
         a.source_usb_transport == b.source_usb_transport &&
         a.destination_usb_transport == b.destination_usb_transport;
}

}  // namespace morva::transfer
