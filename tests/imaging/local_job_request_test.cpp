// labels: unit
// What each kind of local job request names, read through the accessors. They
// find a field by its name, so a renamed field would quietly read as absent:
// the table pins every kind's answers.
#include "imaging/local_job_request.hpp"

#include <gtest/gtest.h>

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;

// Builds one request of each kind, then asks every accessor about each request and compares the
// answers with a table row. The values differ between the source and destination side wherever a
// kind has both, so an accessor that reads the wrong side shows up. disk_named fills in nothing
// but the serial, which is what the table uses to tell one disk from another. A last step checks
// that a disk can be changed through its accessor.
disk::LocalDisk disk_named(const char* serial) {
  disk::LocalDisk d;
  d.serial = serial;
  return d;
}

TEST(LocalJobRequest, EachKindNamesItsOwnParts) {
  ReplacementPlan plan;
  // The replacing requests carry no image path of their own; the path expected for them is this
  // one, taken from the plan.
  plan.consent.image = "/images/old.dd";
  FileImageRequest file_image{"/src.bin", "/images/new.dd", ImageFormat::Gzip, 1};
  FileImageReplacingRequest file_replacing{"/src.bin", ImageFormat::Lz4, 1, plan};
  DiskImageRequest disk_image{disk_named("S"), "/images/new.dd", ImageFormat::Zstandard, 1,
                              UsbTransportPreference::ForceBulk};
  DiskImageReplacingRequest disk_replacing{disk_named("S"), ImageFormat::Raw, 1, UsbTransportPreference::Auto, plan};
  RestoreToFileRequest to_file{"/images/a.dd", "/out.img", 1, HashPolicy::AcceptMissing};
  RecheckRequest recheck{"/images/a.dd", HashPolicy::Skip};
  CloneRequest clone{disk_named("S"), disk_named("D"), 1, false, false, UsbTransportPreference::Auto,
                     UsbTransportPreference::ForceBulk};
  RestoreToDiskRequest to_disk{"/images/a.dd", disk_named("D"), 1, HashPolicy::Verify, true};
  // A null pointer or an empty optional means the kind has no such part. The USB preferences have
  // no empty state, so a kind without that disk is expected to answer Auto.
  struct Case {
    LocalJobRequest request;
    LocalJobKind kind;
    const char* source;       // serial of the source disk
    const char* destination;  // serial of the destination disk
    const char* source_file;
    const char* image;
    std::optional<ImageFormat> format;
    std::optional<HashPolicy> policy;
    bool replacing;
    // Empty and false are different answers: a clone says false, while a recheck has no such
    // setting at all.
    std::optional<bool> repair_gpt;
    UsbTransportPreference source_usb, destination_usb;
  };
  using enum LocalJobKind;
  constexpr auto Auto = UsbTransportPreference::Auto, Bulk = UsbTransportPreference::ForceBulk;
  const Case cases[] = {
      {file_image, FileImage, nullptr, nullptr, "/src.bin", "/images/new.dd", ImageFormat::Gzip, {}, false, {}, Auto,
       Auto},
      {file_replacing, FileImageReplacing, nullptr, nullptr, "/src.bin", "/images/old.dd", ImageFormat::Lz4, {}, true,
       {}, Auto, Auto},
      {disk_image, DiskImage, "S", nullptr, nullptr, "/images/new.dd", ImageFormat::Zstandard, {}, false, {}, Bulk,
       Auto},
      {disk_replacing, DiskImageReplacing, "S", nullptr, nullptr, "/images/old.dd", ImageFormat::Raw, {}, true, {},
       Auto, Auto},
      {to_file, RestoreToFile, nullptr, nullptr, nullptr, "/images/a.dd", {}, HashPolicy::AcceptMissing, false, {},
       Auto, Auto},
      {recheck, Recheck, nullptr, nullptr, nullptr, "/images/a.dd", {}, HashPolicy::Skip, false, {}, Auto, Auto},
      {clone, Clone, "S", "D", nullptr, nullptr, {}, {}, false, false, Auto, Bulk},
      {to_disk, RestoreToDisk, nullptr, "D", nullptr, "/images/a.dd", {}, HashPolicy::Verify, false, true, Auto, Auto},
  };
  // A missing disk and a disk without a serial both become an empty string, so a row that expects
  // a disk needs a non-empty serial to prove that it was found.
  auto serial = [](const disk::LocalDisk* d) { return d ? d->serial.value_or("") : std::string(); };
  auto path = [](const fs::path* p) { return p ? p->string() : std::string(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(kind_of(c.request), c.kind);
    EXPECT_EQ(serial(source_disk_of(c.request)), c.source ? c.source : "");
    EXPECT_EQ(serial(destination_disk_of(c.request)), c.destination ? c.destination : "");
    EXPECT_EQ(path(source_file_of(c.request)), c.source_file ? c.source_file : "");
    EXPECT_EQ(path(image_path_of(c.request)), c.image ? c.image : "");
    EXPECT_EQ(image_format_of(c.request), c.format);
    EXPECT_EQ(hash_policy_of(c.request), c.policy);
    // This compares presence alone; that it is the right plan shows in the image path above, which
    // comes from it.
    EXPECT_EQ(replacement_plan_of(c.request) != nullptr, c.replacing);
    EXPECT_EQ(repair_gpt_of(c.request), c.repair_gpt);
    EXPECT_EQ(source_usb_preference_of(c.request), c.source_usb);
    EXPECT_EQ(destination_usb_preference_of(c.request), c.destination_usb);
  }
  // The disks are the request's own, to be updated in place.
  LocalJobRequest request{clone};
  // If the accessor handed out a copy, this write would be lost and the request would still say
  // "S".
  source_disk_of(request)->serial = "fresh";
  EXPECT_EQ(std::get<CloneRequest>(request).source.serial, "fresh");
}

}  // namespace
}  // namespace morva::imaging
