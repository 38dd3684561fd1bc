// The request of a local job: one record per kind of job (an image of a file
// or a disk, new or replacing an existing set; a restore to a file or a disk;
// a re-check; a clone), the kind of a request, and what a request names read
// without taking it apart: the disks it reads and writes, the image it
// writes or reads, its format, hash policy, replacement plan and GPT repair
// choice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "disk/local_disk.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/image_set_replace_plan.hpp"

namespace morva::imaging {

// How a restore or re-check treats the stored image's SHA-256.
enum class HashPolicy : std::uint8_t {
  Verify = 0,         // a trusted digest must exist and match
  AcceptMissing = 1,  // continue without a trusted digest; what exists is still checked
  Skip = 2,           // no SHA-256 pass over the stored image
};

enum class UsbTransportPreference : std::uint8_t { Auto = 0, ForceBulk = 1 };

struct FileImageRequest {
  std::filesystem::path source_path;
  std::filesystem::path output_path;
  ImageFormat image_format = ImageFormat::Raw;
  std::uint64_t block_size_bytes = 0;
};
struct FileImageReplacingRequest {
  std::filesystem::path source_path;
  ImageFormat image_format = ImageFormat::Raw;
  std::uint64_t block_size_bytes = 0;
  ReplacementPlan replacement;
};
struct DiskImageRequest {
  disk::LocalDisk source;
  std::filesystem::path output_path;
  ImageFormat image_format = ImageFormat::Raw;
  std::uint64_t block_size_bytes = 0;
  UsbTransportPreference source_usb_transport_preference = UsbTransportPreference::Auto;
};
struct DiskImageReplacingRequest {
  disk::LocalDisk source;
  ImageFormat image_format = ImageFormat::Raw;
  std::uint64_t block_size_bytes = 0;
  UsbTransportPreference source_usb_transport_preference = UsbTransportPreference::Auto;
  ReplacementPlan replacement;
};
struct RestoreToFileRequest {
  std::filesystem::path image_path;
  std::filesystem::path target_path;
  std::uint64_t block_size_bytes = 0;
  HashPolicy hash_policy = HashPolicy::Verify;
};
struct RecheckRequest {
  std::filesystem::path image_path;
  HashPolicy hash_policy = HashPolicy::Verify;
};
struct CloneRequest {
  disk::LocalDisk source;
  disk::LocalDisk destination;
  std::uint64_t block_size_bytes = 0;
  bool repair_gpt = true;
  bool verify_destination = false;
  UsbTransportPreference source_usb_transport_preference = UsbTransportPreference::Auto;
  UsbTransportPreference destination_usb_transport_preference = UsbTransportPreference::Auto;
};
struct RestoreToDiskRequest {
  std::filesystem::path image_path;
  disk::LocalDisk destination;
  std::uint64_t block_size_bytes = 0;
  HashPolicy hash_policy = HashPolicy::Verify;
  bool repair_gpt = true;
  bool verify_destination = false;
  bool validate_image = true;
  UsbTransportPreference destination_usb_transport_preference = UsbTransportPreference::Auto;
};

using LocalJobRequest = std::variant<FileImageRequest, FileImageReplacingRequest, DiskImageRequest,
                                     DiskImageReplacingRequest, RestoreToFileRequest, RecheckRequest, CloneRequest,
                                     RestoreToDiskRequest>;

// The eight kinds of local job, one per request record, numbered as the
// window numbers them.
enum class LocalJobKind : std::uint8_t {
  FileImageReplacing = 0,
  DiskImageReplacing = 1,
  FileImage = 2,
  RestoreToFile = 3,
  Recheck = 4,
  Clone = 5,
  DiskImage = 6,
  RestoreToDisk = 7,
};

LocalJobKind kind_of(const LocalJobRequest& request);

// What a request names; null or nothing for the kinds that do not name it.
// The disk a job reads: a disk image, new or replacing, and a clone.
const disk::LocalDisk* source_disk_of(const LocalJobRequest& request);
disk::LocalDisk* source_disk_of(LocalJobRequest& request);
// The disk a job writes: a clone and a restore to a disk.
const disk::LocalDisk* destination_disk_of(const LocalJobRequest& request);
disk::LocalDisk* destination_disk_of(LocalJobRequest& request);
// The USB transport chosen for the source or the destination disk (Auto for a
// kind without that disk).
UsbTransportPreference source_usb_preference_of(const LocalJobRequest& request);
UsbTransportPreference destination_usb_preference_of(const LocalJobRequest& request);
// The regular file an image of a file reads.
const std::filesystem::path* source_file_of(const LocalJobRequest& request);
// The stored image of the job: the new image an image job writes, the image
// a replacing job replaces, the image a restore or re-check reads.
const std::filesystem::path* image_path_of(const LocalJobRequest& request);
// The format of the image an image job writes.
std::optional<ImageFormat> image_format_of(const LocalJobRequest& request);
// How a restore or re-check treats the stored image's SHA-256.
std::optional<HashPolicy> hash_policy_of(const LocalJobRequest& request);
// The plan of a replacing image job.
const ReplacementPlan* replacement_plan_of(const LocalJobRequest& request);
// Whether a clone or a restore to a disk repairs the copied GPT.
std::optional<bool> repair_gpt_of(const LocalJobRequest& request);

}  // namespace morva::imaging
