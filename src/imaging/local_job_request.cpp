/*
 * Answers questions about a request without the caller knowing its kind. Each accessor visits the
 * variant and tests at compile time whether the record has a field of a given name, returning the
 * field or an empty answer. Field names therefore carry meaning: a new record that reuses one is
 * picked up without a change here. Returned pointers lead into the request and last only until it
 * is destroyed or assigned another kind.
 */
#include "imaging/local_job_request.hpp"

#include <type_traits>

namespace morva::imaging {
namespace {

// The kind of each request record; a record without one does not compile.
LocalJobKind record_kind(const FileImageReplacingRequest&) { return LocalJobKind::FileImageReplacing; }
LocalJobKind record_kind(const DiskImageReplacingRequest&) { return LocalJobKind::DiskImageReplacing; }
LocalJobKind record_kind(const FileImageRequest&) { return LocalJobKind::FileImage; }
LocalJobKind record_kind(const RestoreToFileRequest&) { return LocalJobKind::RestoreToFile; }
LocalJobKind record_kind(const RecheckRequest&) { return LocalJobKind::Recheck; }
LocalJobKind record_kind(const CloneRequest&) { return LocalJobKind::Clone; }
LocalJobKind record_kind(const DiskImageRequest&) { return LocalJobKind::DiskImage; }
LocalJobKind record_kind(const RestoreToDiskRequest&) { return LocalJobKind::RestoreToDisk; }

// `T`, const when `Request` is.
template <typename Request, typename T>
using LikeRequest = std::conditional_t<std::is_const_v<Request>, const T, T>;

// The disk a request names in its field `source` or `destination`; every
// record with such a field names a local disk there.
template <typename Request>
LikeRequest<Request, disk::LocalDisk>* source_disk_in(Request& request) {
  // The return type is spelled out because std::visit needs the same type from every record, and a
  // bare nullptr would have a type of its own.
  return std::visit(
      [](auto& r) -> LikeRequest<Request, disk::LocalDisk>* {
        if constexpr (requires { r.source; })
          return &r.source;
        else
          return nullptr;
      },
      request);
}
template <typename Request>
LikeRequest<Request, disk::LocalDisk>* destination_disk_in(Request& request) {
  // A record with a field of this name has that disk locked and resolved again by the job worker.
  return std::visit(
      [](auto& r) -> LikeRequest<Request, disk::LocalDisk>* {
        if constexpr (requires { r.destination; })
          return &r.destination;
        else
          return nullptr;
      },
      request);
}

}  // namespace

LocalJobKind kind_of(const LocalJobRequest& request) {
  // Overload resolution picks the kind, so the order of the variant's alternatives and the numbers
  // of the enum need not agree.
  return std::visit([](const auto& r) { return record_kind(r); }, request);
}

const disk::LocalDisk* source_disk_of(const LocalJobRequest& request) { return source_disk_in(request); }
// The writable form lets the job worker put a freshly resolved record into the request.
disk::LocalDisk* source_disk_of(LocalJobRequest& request) { return source_disk_in(request); }
const disk::LocalDisk* destination_disk_of(const LocalJobRequest& request) { return destination_disk_in(request); }
disk::LocalDisk* destination_disk_of(LocalJobRequest& request) { return destination_disk_in(request); }

UsbTransportPreference source_usb_preference_of(const LocalJobRequest& request) {
  return std::visit(
      [](const auto& r) {
        // Auto stands both for a disk left on automatic and for a kind without a source disk;
        // source_disk_of tells the two apart.
        if constexpr (requires { r.source_usb_transport_preference; })
          return r.source_usb_transport_preference;
        else
          return UsbTransportPreference::Auto;
      },
      request);
}

UsbTransportPreference destination_usb_preference_of(const LocalJobRequest& request) {
  return std::visit(
      [](const auto& r) {
        if constexpr (requires { r.destination_usb_transport_preference; })
          return r.destination_usb_transport_preference;
        else
          return UsbTransportPreference::Auto;
      },
      request);
}

const std::filesystem::path* source_file_of(const LocalJobRequest& request) {
  return std::visit(
      [](const auto& r) -> const std::filesystem::path* {
        // Only the two file image records have this field; the image a restore reads is found
        // through image_path_of.
        if constexpr (requires { r.source_path; })
          return &r.source_path;
        else
          return nullptr;
      },
      request);
}

const std::filesystem::path* image_path_of(const LocalJobRequest& request) {
  return std::visit(
      [](const auto& r) -> const std::filesystem::path* {
        // For a replacing job this is the image the user agreed to replace, not the staged one
        // being written. A restore to a file gives the image it reads, not its target; a clone
        // gives null.
        if constexpr (requires { r.replacement; })
          return &r.replacement.consent.image;
        else if constexpr (requires { r.output_path; })
          return &r.output_path;
        else if constexpr (requires { r.image_path; })
          return &r.image_path;
        else
          return nullptr;
      },
      request);
}

std::optional<ImageFormat> image_format_of(const LocalJobRequest& request) {
  return std::visit(
      [](const auto& r) -> std::optional<ImageFormat> {
        if constexpr (requires { r.image_format; })
          return r.image_format;
        else
          return std::nullopt;
      },
      request);
}

std::optional<HashPolicy> hash_policy_of(const LocalJobRequest& request) {
  return std::visit(
      [](const auto& r) -> std::optional<HashPolicy> {
        // No value means the kind has no hash policy, which differs from Skip, a choice made for a
        // restore or re-check.
        if constexpr (requires { r.hash_policy; })
          return r.hash_policy;
        else
          return std::nullopt;
      },
      request);
}

const ReplacementPlan* replacement_plan_of(const LocalJobRequest& request) {
  return std::visit(
      [](const auto& r) -> const ReplacementPlan* {
        if constexpr (requires { r.replacement; })
          return &r.replacement;
        else
          return nullptr;
      },
      request);
}

std::optional<bool> repair_gpt_of(const LocalJobRequest& request) {
  return std::visit(
      [](const auto& r) -> std::optional<bool> {
        // Test for a value before reading the choice: false means the repair is turned off, while
        // nothing means the kind has no such option.
        if constexpr (requires { r.repair_gpt; })
          return r.repair_gpt;
        else
          return std::nullopt;
      },
      request);
}

}  // namespace morva::imaging
