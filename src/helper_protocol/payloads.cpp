#include "helper_protocol/payloads.hpp"

#include <limits>

namespace morva::helper_protocol {
namespace {

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool is_hex_fingerprint(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

Status stream_request_check_bounds(const StreamDeviceRequest& request, uint64_t disk_size,
                                   uint32_t sector_bytes, bool continuous) {
  auto refuse = [] {
    return fail(ErrorKind::InvalidInput, "invalid bounded device stream range or identity");
  };
  const auto& read = request.read;
  if (request.remote_buffer_mib &&
      (*request.remote_buffer_mib < 64 || *request.remote_buffer_mib > 512))
    return refuse();
  if (!power_of_two(sector_bytes)) return refuse();
  if (read.handle_id == 0) return refuse();
  if (read.source_id.empty() || read.source_id.size() > 512) return refuse();
  if (!is_hex_fingerprint(read.prefix_fingerprint)) return refuse();
  if (read.length == 0 || read.length > kDataBound || read.length % sector_bytes != 0)
    return refuse();
  if (read.offset % sector_bytes != 0) return refuse();
  if (request.total_length == 0) return refuse();
  if (!continuous) {
    if (request.total_length > kBoundedStreamMaxBytes) return refuse();
    uint64_t reads = (request.total_length + read.length - 1) / read.length;
    if (reads > kBoundedStreamMaxReads) return refuse();
  }
  if (request.total_length % sector_bytes != 0) return refuse();
  if (read.offset > std::numeric_limits<uint64_t>::max() - request.total_length) return refuse();
  if (read.offset + request.total_length > disk_size) return refuse();
  return {};
}

}  // namespace morva::helper_protocol
