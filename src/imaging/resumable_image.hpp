// The resumable image output of a remote-disk-to-local-image transfer.
//
// Frames are appended to "<output>.incomplete" and recorded in the partial
// seek index of the transfer's folder; checkpoints make them durable in a fixed
// order: the image is flushed, then the partial index, then the transfer
// journal is replaced atomically. A resume reopens the output only when both
// files are provably the ones the journal's bound identity names, verifies
// every committed frame, cuts away everything after the last checkpoint and
// continues at the committed offset.
//
// The journal services (validate, load, store, the transfer-folder rule) and
// the frame encoder come from the SSH transfer jobs as callbacks, so this
// engine code does not link the transfer store.
//
// Not here: finalisation and publication (resumable_image_finalize).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "helper_protocol/transport_chunk.hpp"
#include "imaging/format/partial_seek_index.hpp"
#include "imaging/image_checkpoint_options.hpp"
#include "imaging/transfer_journal_record.hpp"
#include "platform/clock.hpp"
#include "platform/file_handle.hpp"

namespace morva::imaging {

// The stored frames use the transport chunk's codec bytes and decoder.
using helper_protocol::stored_frame_decode;
using helper_protocol::TransportCodec;

inline constexpr std::string_view kResumableIdentityPrefix = "resumable-image-v1|";

// The payload of a new capture's refusal when "<output>.incomplete" is a file
// that no saved transfer uses (left by a transfer whose state is gone): the
// window offers to delete it. `identity` is its identity when found (file
// identity, size and last write, as `file_entry_identity` has it), so that
// only that very file, unchanged, is deleted.
struct LeftoverIncompleteImage {
  std::filesystem::path path;
  std::string identity;
};

// What the transfer jobs provide for the output.
struct ResumableJournalServices {
  std::function<Status(const TransferJournal&)> validate;
  std::function<Result<TransferJournal>(const std::filesystem::path& root, std::string_view id)> load;
  std::function<Status(const std::filesystem::path& root, const TransferJournal&)> store;
  RealDirectoryRule require_real_directory;
  // One self-contained frame of the codec (a copy for raw).
  std::function<Result<std::vector<std::uint8_t>>(TransportCodec, std::span<const std::uint8_t>)> frame_encode;
};

struct ResumableOutputRequest {
  std::filesystem::path transfers_root;
  std::filesystem::path output_path;
  TransportCodec codec = TransportCodec::Zstd;
  bool hash_image = true;  // digests of the whole image and per frame
  bool checksum = true;    // per-frame digests for the batch check
  ImageCheckpointOptions checkpoint;
  const platform::Clock* clock = &platform::system_clock();
};

// The first bytes of the image file, hashed back from the file while the
// capture wrote it: finalisation's digest of the whole file goes on from here.
struct ImageFileDigestPrefix {
  Sha256 digest;
  std::uint64_t bytes = 0;
};

struct ResumableImage {
  bool has_partial_index = false;
  platform::FileHandle partial_index;
  TransferJournal working;
  TransferJournal durable;
  std::filesystem::path transfers_root;
  std::filesystem::path output_path;
  std::filesystem::path incomplete_path;
  std::filesystem::path partial_index_path;
  std::chrono::steady_clock::time_point last_active;
  std::chrono::steady_clock::time_point last_checkpoint;
  std::uint64_t interval_bytes = 0;
  std::uint64_t interval_seconds = 0;
  std::uint64_t frame_bytes = kResumableFrameBytes;
  platform::FileHandle image;
  TransportCodec codec = TransportCodec::Zstd;
  std::vector<PartialIndexEntry> entries;
  std::vector<StoredHash> stored_hashes;
  std::optional<Sha256> source_digest;  // kept only when hashed
  std::optional<Sha256> stored_digest;  // none while the stored bytes are the source bytes
  std::optional<std::uint32_t> logical_sector_bytes;
  bool frame_in_progress = false;
  bool published = false;
  bool hash_image = false;
  bool checksum = false;
  bool verify_decoded_contents = false;
  ResumableJournalServices services;
  const platform::Clock* clock = nullptr;
  std::optional<ImageFileDigestPrefix> file_digest_prefix;

  // The partial index keeps SHA-256 values ("MVSPART1").
  bool index_hashed() const { return hash_image || checksum; }
};

// The path with `suffix` appended to its last component.
std::filesystem::path path_append_suffix_resumable(const std::filesystem::path& path, std::string_view suffix);

// Opens without following a link; folders and links are refused ("incomplete
// image must be a regular file", "incomplete image handle is not a regular
// file").
Result<platform::FileHandle> resumable_file_open(const std::filesystem::path& path, bool writable);
Result<std::string> incomplete_image_identity(const std::filesystem::path& path);

// "resumable-image-v1|path=<sha256 of the output path>|out=<O>|index=<X>".
std::string resumable_identity_build(const std::filesystem::path& output_path, std::string_view out_identity,
                                     std::string_view index_identity);
struct ResumableIdentityParts {
  std::string out;
  std::string index;
};
Result<ResumableIdentityParts> resumable_identity_split(std::string_view identity);
Status resumable_identity_check(const ResumableImage& image);

// Frames the capture may hold ahead: max(floor(B / 12,652,544) - 2, 1) with B
// the local buffer in bytes, halved from 80 MiB on.
std::uint64_t resumable_prefetch_depth(std::uint32_t prefetch_ram_mib);

// Opens a fresh output or resumes the journal's (the open algorithm up to the
// empty-source frame). On a fresh start `journal` gets the bound identity and
// phase copying.
Result<ResumableImage> resumable_image_prepare(const ResumableOutputRequest& request, TransferJournal& journal,
                                               ResumableJournalServices services);

Status resumable_image_append_frame(ResumableImage& image, std::span<const std::uint8_t> piece,
                                    std::optional<std::span<const std::uint8_t>> encoded_frame = std::nullopt);

// A frame whose stored bytes its caller made: `stored` is the piece itself
// (raw) or the piece encoded with the image codec. The digests, when given,
// are the SHA-256 of `piece` and of `stored`; those the partial index keeps
// and the caller did not give are computed on appending.
struct PreparedImageFrame {
  std::span<const std::uint8_t> piece;
  std::span<const std::uint8_t> stored;
  std::optional<Sha256Digest> frame_sha256;
  std::optional<Sha256Digest> stored_sha256;
};

// Appends as resumable_image_append_frame does, but leaves the running
// digests of a hashed image to the caller, which feeds them every appended
// frame in order (resumable_running_digests_feed) before the image is
// finalised, so that they can run on a thread of their own.
Status resumable_image_append_prepared(ResumableImage& image, const PreparedImageFrame& frame);

// Adds one appended frame to the running digests of a hashed image: the piece
// to the source digest, the stored bytes to the stored digest. While the
// stored bytes are the source bytes (a raw image) the source digest stands for
// both.
void resumable_running_digests_feed(std::optional<Sha256>& source_digest, std::optional<Sha256>& stored_digest,
                                    std::span<const std::uint8_t> piece, std::span<const std::uint8_t> stored);
Status resumable_image_checkpoint(ResumableImage& image);
Status empty_frame_commit(ResumableImage& image);

}  // namespace morva::imaging
