// labels: unit
#include "imaging/format/image_sidecars.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;

// With a newline added this is a valid manifest of exactly 65 bytes. The tests also change
// characters by index, where index 10 is the letter 'a' and index 3 the digit '3'.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives the text of a valid metadata file. The two sizes differ, so a reader that mixed them up
// would be noticed when stored_size is expected to be 20.
std::string metadata_text() {
  ImageMetadata m;
  m.original_sha256 = kDigest;
  m.stored_sha256 = kDigest;
  m.compression = ImageFormat::Zstandard;
  m.original_size = 10;
  m.stored_size = 20;
  return image_metadata_to_text(m);
}

// The suffix is added and no existing ending is replaced, so disk.dd and disk.dd.zst in one folder
// get separate sidecars. The last check shows that it is plain text joining: a trailing slash
// stays, and the suffix becomes a name of its own.
TEST(ImageSidecars, NamesAppendTheSuffixToTheWholeName) {
  EXPECT_EQ(metadata_sidecar_path("/img/disk.dd.zst"), "/img/disk.dd.zst.meta.ini");
  EXPECT_EQ(seek_sidecar_path("/img/disk.dd.zst"), "/img/disk.dd.zst.seek");
  EXPECT_EQ(sfdisk_sidecar_path("disk.img"), "disk.img.sfdisk");
  EXPECT_EQ(manifest_txt_sidecar_path("disk.img"), "disk.img.sha256.txt");
  EXPECT_EQ(manifest_sidecar_path("disk.img"), "disk.img.sha256");
  EXPECT_EQ(path_append_suffix("a/", ".x"), "a/.x");
}

// The steps share one folder and build on the files that earlier steps left or removed, so their
// order matters. The image itself is not created: the outcome depends on the sidecars alone.
TEST(ImageSidecars, LoaderOutcomes) {
  test::TempDir dir;
  const std::string image = (dir / "disk.dd").string();

  // Nothing beside the image.
  auto required = image_sidecars_load(image, SidecarRequirement::required);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(required.error().message(), "required SHA-256 manifest is missing");
  // The helper lets a caller tell a missing manifest from other failures without comparing message
  // text.
  EXPECT_TRUE(is_required_manifest_missing(required.error()));
  EXPECT_TRUE(std::holds_alternative<NoSidecars>(*image_sidecars_load(image, SidecarRequirement::optional)));
  EXPECT_TRUE(std::holds_alternative<NoSidecars>(*image_sidecars_load(image, SidecarRequirement::metadata_only)));

  // A manifest only: read unless only metadata is asked for.
  for (const char* suffix : {".sha256.txt", ".sha256"}) {
    // Either manifest name is enough on its own, and the digest comes back without the newline
    // that ends the file.
    test::write_file(image + suffix, kDigest + "\n");
    auto loaded = image_sidecars_load(image, SidecarRequirement::required);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(std::get<ManifestOnly>(*loaded).sha256, kDigest);
    EXPECT_TRUE(std::holds_alternative<NoSidecars>(*image_sidecars_load(image, SidecarRequirement::metadata_only)));
    // This loader succeeds with an empty optional when there is a valid manifest but no metadata.
    // Success therefore does not mean that metadata was found; callers have to test both levels.
    auto optional = image_sidecars_load_optional(image);
    ASSERT_TRUE(optional);
    EXPECT_FALSE(optional->has_value());
    // Without this removal the second round would find two manifests, which is refused as a
    // conflict.
    fs::remove(image + suffix);
  }

  // Metadata.
  test::write_file(image + ".meta.ini", metadata_text());
  auto meta = image_sidecars_load(image, SidecarRequirement::metadata_only);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(std::get<ImageMetadata>(*meta).stored_size, 20u);
  auto optional = image_sidecars_load_optional(image);
  // The result and the optional inside it are tested together, because the manifest case above is
  // also a success, but an empty one.
  ASSERT_TRUE(optional && optional->has_value());

  // Metadata and a manifest: refused whatever the requirement.
  test::write_file(image + ".sha256", kDigest + "\n");
  // metadata_only ignores a lone manifest, yet it has to fail here too, so the conflict is looked
  // for before the requirement is considered.
  for (auto r : {SidecarRequirement::required, SidecarRequirement::optional, SidecarRequirement::metadata_only}) {
    auto both = image_sidecars_load(image, r);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "multiple image metadata or SHA-256 sidecars exist");
  }
  // Now the two manifests conflict with each other, with no metadata present. They hold the same
  // digest and are still refused: the number of sidecars counts, not whether they agree.
  fs::remove(image + ".meta.ini");
  test::write_file(image + ".sha256.txt", kDigest + "\n");
  EXPECT_EQ(image_sidecars_load(image, SidecarRequirement::optional).error().message(),
            "multiple image metadata or SHA-256 sidecars exist");

  // A bad metadata file gives the parser's message.
  fs::remove(image + ".sha256.txt");
  fs::remove(image + ".sha256");
  // The section header is correct and no field follows, so the content passes the early checks and
  // fails on the missing fields.
  test::write_file(image + ".meta.ini", "[image]\n");
  EXPECT_EQ(image_sidecars_load(image, SidecarRequirement::optional).error().message(),
            "image metadata is missing a required field");
}

// One sidecar path is taken in turn by a directory, a link, a FIFO and oversized files. Each must
// be removed before the next is made, because creating a directory, link or FIFO fails when the
// name exists.
TEST(ImageSidecars, MetadataFileChecks) {
  test::TempDir dir;
  const std::string image = (dir / "disk.dd").string();
  const std::string meta = image + ".meta.ini";

  fs::create_directory(meta);
  EXPECT_EQ(image_sidecars_load(image, SidecarRequirement::optional).error().message(),
            "image metadata must be a regular file");
  fs::remove(meta);

  // The link target holds valid metadata, so the refusal can come from the link alone and not from
  // the content behind it.
  test::write_file(dir / "real.meta.ini", metadata_text());
  fs::create_symlink(dir / "real.meta.ini", meta);
  EXPECT_EQ(image_sidecars_load(image, SidecarRequirement::optional).error().message(),
            "image metadata must be a regular file");
  fs::remove(meta);

  // A FIFO is refused by the regular-file open without blocking.
  ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
  // Nothing opens the other end of this FIFO, so an ordinary blocking open for reading would hang
  // here. The message differs from the one for directories and links because it comes from the
  // open and not from the earlier check.
  auto fifo = image_sidecars_load(image, SidecarRequirement::optional);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "input must be an existing regular file, not a link or device");
  fs::remove(meta);

  // At the limit the size checks pass and the parser judges the content.
  test::make_sparse_file(meta, kImageMetadataFileMaxBytes);
  EXPECT_EQ(image_sidecars_load(image, SidecarRequirement::optional).error().message(),
            "image metadata header exceeds the size limit");
  fs::remove(meta);
  // One byte more changes the message, which places the file limit exactly at
  // kImageMetadataFileMaxBytes, inclusive.
  test::make_sparse_file(meta, kImageMetadataFileMaxBytes + 1);
  EXPECT_EQ(image_sidecars_load(image, SidecarRequirement::optional).error().message(),
            "image metadata exceeds the size limit");

  // A file whose content does not match the size the handle reported (procfs
  // reports 0 bytes and then delivers more) is refused.
  auto changing = image_metadata_file_read("/proc/self/status");
  ASSERT_FALSE(changing);
  EXPECT_EQ(changing.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(changing.error().message(), "image metadata changed while it was read");
}

// The manifest is judged in steps: length, then syntax, then letter case. A "\r\n" ending gives 66
// bytes and a file name after the digest gives 75, so both stop at the length. A space in place of
// the newline keeps 65 bytes and gets as far as the syntax check.
TEST(ImageSidecars, ManifestRefusals) {
  test::TempDir dir;
  const std::string image = (dir / "disk.img").string();
  const std::string manifest = image + ".sha256";
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  std::string upper = kDigest;
  // 'A' is still a hexadecimal digit, so this manifest passes the syntax check and is refused for
  // its case.
  upper[10] = 'A';
  std::string bad_char = kDigest;
  // 'g' is the first letter past the hexadecimal range, which makes this a syntax error and not a
  // question of case.
  bad_char[3] = 'g';
  const std::vector<Case> cases = {
      {"carriage return", kDigest + "\r\n", "SHA-256 manifest sidecar must be exactly 65 bytes"},
      {"file name after digest", kDigest + "  disk.img\n", "SHA-256 manifest sidecar must be exactly 65 bytes"},
      {"empty", "", "SHA-256 manifest sidecar must be exactly 65 bytes"},
      {"space at the end", kDigest + " ", "SHA-256 manifest sidecar has invalid syntax"},
      {"not hexadecimal", bad_char + "\n", "SHA-256 manifest sidecar has invalid syntax"},
      {"upper case", upper + "\n", "SHA-256 manifest sidecar must use lowercase hexadecimal"},
  };
  for (const auto& c : cases) {
    test::write_file(manifest, c.content);
    auto r = image_sidecars_load(image, SidecarRequirement::optional);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // The metadata-only loader still sees the malformed manifest through the optional one.
    EXPECT_FALSE(image_sidecars_load_optional(image)) << c.name;
  }
  fs::remove(manifest);

  // A dangling link counts as present and is refused when read.
  fs::create_symlink(dir / "nowhere", manifest);
  auto dangling = image_sidecars_load(image, SidecarRequirement::optional);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "SHA-256 manifest sidecar must be a regular file");
  // The link has to go before the other manifest name is used; with both present the conflict
  // message would hide the one tested here.
  fs::remove(manifest);
  fs::create_directory(image + ".sha256.txt");
  EXPECT_EQ(image_sidecars_load(image, SidecarRequirement::required).error().message(),
            "SHA-256 manifest sidecar must be a regular file");
}

TEST(ImageSidecars, PartitionTableReferenceIsNotAnImage) {
  // The ending is compared without regard to case and a trailing slash is ignored. A name that
  // consists of the ending alone is refused too.
  for (const char* refused : {"DISK.SFDISK", "/img/disk.dd.sfdisk", "/img/.sfdisk", "x.Sfdisk/"}) {
    auto r = sfdisk_reference_reject_as_image(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "a partition-table reference file is not a disk image");
  }
  // What counts is the end of the last path component, so .sfdisk in the middle of a name or in a
  // folder name is accepted. Paths without a file name pass as well, and so does a name with a
  // byte that is not valid UTF-8.
  for (const char* accepted : {"disk.sfdisk.img", "/img/disk.dd", "", "/", "/x/\xff.sfdisk", "/img.sfdisk/disk.dd"})
    EXPECT_TRUE(sfdisk_reference_reject_as_image(accepted)) << accepted;
}

// An ending that names a compression must agree with the format; other endings are accepted with
// any format listed here. So disk.img may hold gzip data, but disk.gz may not hold raw data.
TEST(ImageSidecars, CompressedEndingMustNameTheFormat) {
  struct Case {
    const char* path;
    ImageFormat format;
    bool accepted;
  };
  // Both .zst and .zstd stand for Zstandard and letter case is ignored. The name "gz" has no dot
  // and therefore no extension, so it is accepted as raw.
  const std::vector<Case> cases = {
      {"disk.dd.ZST", ImageFormat::Zstandard, true}, {"disk.dd.zstd", ImageFormat::Lz4, false},
      {"disk.dd", ImageFormat::Gzip, true},          {"disk.lz4", ImageFormat::Raw, false},
      {"disk.gz", ImageFormat::Raw, false},          {"disk.img", ImageFormat::Gzip, true},
      {"disk.dd.gz", ImageFormat::Gzip, true},       {"disk.dd.Lz4", ImageFormat::Lz4, true},
      {"gz", ImageFormat::Raw, true},                {"disk.zstd", ImageFormat::Zstandard, true},
      {"disk.zst", ImageFormat::Gzip, false},
  };
  for (const auto& c : cases) {
    auto r = image_extension_matches_format(c.path, c.format);
    EXPECT_EQ(r.has_value(), c.accepted) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(), "compressed image extension does not match the selected output format");
    }
  }
}

}  // namespace
}  // namespace morva::imaging
