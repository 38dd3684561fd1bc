// The partial seek index reader on arbitrary file contents: no crash, no leak,
// no allocation beyond the bounds. The first 24 bytes pick the journal's
// counters; the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "imaging/format/partial_seek_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 25) return 0;
  std::uint64_t committed_source = 0;
  std::uint64_t committed_output = 0;
  std::memcpy(&committed_source, data, 8);
  std::memcpy(&committed_output, data + 8, 8);
  const bool hashed = data[16] & 1;
  const auto codec = static_cast<morva::helper_protocol::TransportCodec>(data[17] & 3);
  committed_source %= 64ull << 20;  // keep the record count small
  data += 24;
  size -= 24;
  // The source length is the one the header names, so the records are read.
  std::uint64_t source_length = 0;
  if (size >= 17) std::memcpy(&source_length, data + 9, 8);
  if (committed_source > source_length) committed_source = source_length;

  const int fd = ::memfd_create("partial", MFD_CLOEXEC);
  if (fd < 0) return 0;
  morva::platform::FileHandle file(fd);
  if (!morva::platform::file_write_all(file, std::span<const std::uint8_t>(data, size))) return 0;
  auto records =
      morva::imaging::partial_index_read(file, codec, source_length, committed_source, committed_output, hashed);
  if (!records) return 0;
  if (records->entries.size() != records->stored_hashes.size()) std::abort();
  morva::imaging::CommittedOffsets offsets{source_length, committed_source, committed_output};
  auto count = morva::imaging::partial_index_committed_frames(records->entries, offsets);
  if (count && *count > records->entries.size()) std::abort();
  return 0;
}
