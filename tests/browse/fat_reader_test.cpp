// The FAT32 reader on a volume made by mkfs.vfat and filled with mtools, and on
// copies of it damaged byte by byte: the boot-sector checks, the two status
// flags (FAT[1] and the boot sector's state byte), the active FAT, long names
// with a broken checksum, and chains that loop, end early, leave the volume or
// reach a free cluster. Every damage is an error, never a hang or a read past
// the reader's budget.
#include "browse/fat_reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "browse/browse_streams.hpp"
#include "browse/directory_listing.hpp"
#include "disk/gpt.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// 40 MiB are 81920 sectors of 512 bytes. With one sector per cluster that still leaves more than
// the 65525 clusters FAT32 calls for once the FATs are taken off. The boot-sector test derives its
// volume of one sector too many from this value as well.
constexpr std::uint64_t kVolumeBytes = 40 << 20;

// A whole volume in memory plus the geometry needed to find its FATs. The numbers are read once
// from the undamaged boot sector, so a test that edits the boot sector in bytes does not move the
// offsets computed here. Tests copy the struct before they change it.
struct FatImage {
  Bytes bytes;
  std::uint32_t sector = 0, reserved = 0, fats = 0, fat_sectors = 0;
  // The FAT copies lie back to back after the reserved sectors. With 32 reserved sectors, 630
  // sectors per FAT and 512-byte sectors, copy 1 starts at (32 + 630) * 512 = 338944. The sum is
  // done in 64 bits so that it cannot wrap.
  std::uint64_t fat_offset(std::uint32_t which) const {
    return (std::uint64_t{reserved} + std::uint64_t{which} * fat_sectors) * sector;
  }
  // Returns the raw 32 bits. The top four are not part of the cluster number, so code that follows
  // a chain must mask with 0x0FFFFFFF first.
  std::uint32_t entry(std::uint32_t cluster, std::uint32_t which = 0) const {
    return static_cast<std::uint32_t>(disk::le_read(bytes, fat_offset(which) + 4ull * cluster, 4));
  }
  // With the default of -1 the value goes into each FAT copy, so the damage shows whichever copy
  // the reader uses. A number from 0 up changes just that copy and leaves the others as they were,
  // which is what the active-FAT test needs.
  void set_entry(std::uint32_t cluster, std::uint32_t value, int only = -1) {
    for (std::uint32_t f = 0; f < fats; ++f)
      if (only < 0 || static_cast<std::uint32_t>(only) == f) disk::le_write(bytes, fat_offset(f) + 4ull * cluster, value, 4);
  }
};

// A 512-byte-cluster FAT32 volume: "multi.bin" of 3000 bytes (6 clusters),
// "dir" with 40 files (three clusters of entries) and a long name.
const FatImage& pristine() {
  // The static is built on the first call, so the external tools run once for all tests of the
  // process. The lambda returns a value, which rules out the ASSERT macros: a failed tool is
  // recorded by EXPECT and the build goes on.
  static FatImage image = [] {
    FatImage i;
    morva::test::TempDir dir;
    const fs::path img = dir / "fat.img";
    morva::test::make_sparse_file(img, kVolumeBytes);
    // One sector per cluster keeps clusters small, so that even a 3000-byte file has a chain long
    // enough to cut, loop and redirect.
    EXPECT_TRUE(morva::test::run_ok({"mkfs.vfat", "-F", "32", "-s", "1", img.string()}));
    // 3000 bytes fill five clusters and part of a sixth, so a read must also stop inside the last
    // cluster. The read-back test calls random_bytes with the same arguments and relies on getting
    // the same bytes.
    morva::test::write_file(dir / "multi.bin", morva::test::random_bytes(3000, 9));
    morva::test::write_file(dir / "Long Name File.txt", "long");
    fs::create_directories(dir / "dir");
    // A 512-byte cluster holds 16 folder records of 32 bytes, so 40 files force the listing to
    // follow the folder's own chain.
    for (int k = 0; k < 40; ++k) morva::test::write_file(dir / "dir" / ("f" + std::to_string(k)), std::to_string(k));
    // Tells mtools to skip its sanity checks on the image's geometry, which could otherwise stop
    // the copy.
    const std::map<std::string, std::string> env = {{"MTOOLS_SKIP_CHECK", "1"}};
    for (const char* name : {"multi.bin", "Long Name File.txt", "dir"})
      EXPECT_EQ(morva::test::run_child({"mcopy", "-s", "-i", img.string(), (dir / name).string(), "::/"}, {}, env)
                    .exit_code,
                0);
    i.bytes = test::read_all(img);
    // The boot sector holds the bytes per sector at 11, the reserved sectors at 14, the number of
    // FATs at 16 and the FAT32 sectors per FAT at 36, all little-endian.
    i.sector = static_cast<std::uint32_t>(disk::le_read(i.bytes, 11, 2));
    i.reserved = static_cast<std::uint32_t>(disk::le_read(i.bytes, 14, 2));
    i.fats = i.bytes[16];
    i.fat_sectors = static_cast<std::uint32_t>(disk::le_read(i.bytes, 36, 4));
    return i;
  }();
  return image;
}

PartitionReader reader_over(Bytes bytes, std::uint64_t budget = kPartitionReadBudgetBytes) {
  // Taken before the vector is moved into the stream on the next line; afterwards its size could
  // no longer be relied on.
  const std::uint64_t n = bytes.size();
  auto r = partition_reader_new(shared_image_reader_new(test::memory(std::move(bytes))), 0, n);
  EXPECT_TRUE(r);
  r->budget_bytes = budget;
  return std::move(*r);
}

// The first cluster of a root entry, read by the reader from the pristine volume.
std::uint32_t first_cluster(const std::string& name) {
  // The volume reads through this reader, whose counters the tests look at and change after the
  // open. It therefore has to be declared before the volume and outlive it.
  PartitionReader r = reader_over(pristine().bytes);
  auto v = FatVolume::open(r);
  EXPECT_TRUE(v);
  auto entries = v->folder_entries("");
  EXPECT_TRUE(entries);
  for (const auto& e : *entries)
    if (e.name == name) return e.first_cluster;
  ADD_FAILURE() << name;
  return 0;
}

// Reads the whole of a file, or the first error.
Result<std::string> read_file(FatVolume& v, const std::string& path) {
  FatFile f = MORVA_TRY(v.file_open(path));
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  // A read may return less than the buffer holds, so the loop goes on until a read returns 0, the
  // end of the file. An error leaves through MORVA_TRY and drops what was collected so far.
  for (;;) {
    const std::size_t n = MORVA_TRY(v.file_read(f, buf));
    if (n == 0) return out;
    out.append(buf.begin(), buf.begin() + static_cast<long>(n));
  }
}

TEST(FatReader, ReadsWhatMtoolsWrote) {
  PartitionReader r = reader_over(pristine().bytes);
  auto v = FatVolume::open(r);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->status().dirty);
  EXPECT_FALSE(v->status().io_error);
  // The file was written as "multi.bin"; asking for it in capitals checks that the lookup ignores
  // case.
  auto data = read_file(*v, "MULTI.BIN");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, morva::test::random_bytes(3000, 9));
  auto dir = v->folder_entries("dir");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->size(), 42u);  // "." and ".." included
  auto root = v->folder_entries("");
  ASSERT_TRUE(root);
  bool long_name = false;
  // Both names must come from the same entry, which shows that the long name was joined to its own
  // short entry and not to a neighbour's.
  for (const auto& e : *root) long_name |= e.name == "Long Name File.txt" && e.short_name == "LONGNA~1.TXT";
  EXPECT_TRUE(long_name);
}

TEST(FatReader, StatusFlagsRefuseTheListing) {
  struct Case {
    const char* what;
    std::function<void(FatImage&)> damage;
    const char* error;
  };
  // The two places have opposite senses. In FAT[1] a set bit means good (0x08000000 for a clean
  // unmount, 0x04000000 for no I/O error), so the damage clears it. In the state byte at 0x41 a
  // set bit means trouble, so the damage sets 1 or 2.
  const std::vector<Case> cases = {
      {"FAT[1] clean bit clear", [](FatImage& i) { i.set_entry(1, i.entry(1) & ~0x08000000u); },
       "FAT volume is marked dirty and may need recovery"},
      {"FAT[1] error bit clear", [](FatImage& i) { i.set_entry(1, i.entry(1) & ~0x04000000u); },
       "FAT volume reports an I/O error"},
      {"state byte dirty", [](FatImage& i) { i.bytes[0x41] |= 1; }, "FAT volume is marked dirty and may need recovery"},
      {"state byte error", [](FatImage& i) { i.bytes[0x41] |= 2; }, "FAT volume reports an I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FatImage image = pristine();
    c.damage(image);
    // This entry point turns the flags into errors. The read-back test opens through
    // FatVolume::open instead and looks at the flags with status().
    auto v = fat32_volume_open(reader_over(image.bytes));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
    EXPECT_EQ(v.error().kind(), ErrorKind::InvalidData);
  }
}

TEST(FatReader, BootSectorChecks) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // Each case spoils one field of a sound boot sector, so the refusal must come from that field.
  // 256 and 8192 lie just outside the sector sizes 512 to 4096. The volume case claims 81921
  // sectors in a partition of 81920. In 0x85 bit 7 selects a single active FAT and the low bits
  // name number 5, where mkfs.vfat wrote two.
  const std::vector<Case> cases = {
      {"sector of 256 bytes", [](Bytes& b) { disk::le_write(b, 11, 256, 2); }},
      {"sector of 8192 bytes", [](Bytes& b) { disk::le_write(b, 11, 8192, 2); }},
      {"three sectors per cluster", [](Bytes& b) { b[13] = 3; }},
      {"no sectors per cluster", [](Bytes& b) { b[13] = 0; }},
      {"a FAT16 root area", [](Bytes& b) { disk::le_write(b, 17, 512, 2); }},
      {"a FAT16 FAT size", [](Bytes& b) { disk::le_write(b, 22, 9, 2); }},
      {"root cluster 1", [](Bytes& b) { disk::le_write(b, 44, 1, 4); }},
      {"root cluster past the volume", [](Bytes& b) { disk::le_write(b, 44, 0x0FFFFFF0, 4); }},
      {"volume beyond its partition", [](Bytes& b) { disk::le_write(b, 32, (kVolumeBytes / 512) + 1, 4); }},
      {"no boot signature", [](Bytes& b) { b[510] = 0; }},
      {"active FAT that does not exist", [](Bytes& b) { disk::le_write(b, 40, 0x85, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = pristine().bytes;
    c.damage(b);
    PartitionReader r = reader_over(std::move(b));
    auto v = FatVolume::open(r);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ErrorKind::InvalidData);
  }
}

TEST(FatReader, DamagedChainsAreErrorsWithinTheBudget) {
  const std::uint32_t multi = first_cluster("multi.bin");
  const std::uint32_t dir = first_cluster("dir");
  // Cluster numbers start at 2. A lookup that failed returned 0, and without this stop the cases
  // below would overwrite the reserved entries of the FAT.
  ASSERT_GE(multi, 2u);
  ASSERT_GE(dir, 2u);
  struct Case {
    const char* what;
    std::function<void(FatImage&)> damage;
    const char* path;  // read as a file, or listed when it ends with '/'
    const char* error;
  };
  // Lists the clusters of a chain in order, its first included, from FAT 0. Values from 0x0FFFFFF8
  // up mark the end. The limit of 64 ends the walk even on a chain that loops.
  auto chain = [](const FatImage& i, std::uint32_t first) {
    std::vector<std::uint32_t> c{first};
    while (c.size() < 64 && (i.entry(c.back()) & 0x0FFFFFFF) < 0x0FFFFFF8) c.push_back(i.entry(c.back()) & 0x0FFFFFFF);
    return c;
  };
  // The first case leaves all 3000 bytes reachable through six clusters and spoils just the end
  // mark, so the reader has to check the chain past its last data. The early end keeps two
  // clusters, 1024 bytes of the 3000. 0x0FFFFFF0 is below the end marks and so counts as a cluster
  // number, one far outside this volume.
  const std::vector<Case> cases = {
      {"file chain back to its start",
       [&](FatImage& i) { i.set_entry(chain(i, multi).back(), multi); }, "multi.bin",
       "FAT cluster chain is cyclic or longer than the file"},
      {"file chain looping inside", [&](FatImage& i) { i.set_entry(chain(i, multi)[2], chain(i, multi)[1]); },
       "multi.bin", "FAT cluster chain is cyclic or longer than the file"},
      {"file chain ending early", [&](FatImage& i) { i.set_entry(chain(i, multi)[1], 0x0FFFFFFF); }, "multi.bin",
       "FAT cluster chain ends before the file does"},
      {"file chain leaving the volume", [&](FatImage& i) { i.set_entry(multi, 0x0FFFFFF0); }, "multi.bin",
       "FAT cluster chain reaches an out-of-range cluster"},
      {"file chain reaching a free cluster", [&](FatImage& i) { i.set_entry(multi, 0); }, "multi.bin",
       "FAT cluster chain reaches a free cluster"},
      {"folder chain back to its start", [&](FatImage& i) { i.set_entry(chain(i, dir).back(), dir); }, "dir/",
       "FAT folder chain is cyclic"},
      {"folder chain reaching a free cluster", [&](FatImage& i) { i.set_entry(dir, 0); }, "dir/",
       "FAT folder chain reaches a free cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FatImage image = pristine();
    c.damage(image);
    // The budget is a tenth of the volume. A reader that kept circling would run into it and
    // return the budget's message, which the comparison below would reject.
    PartitionReader r = reader_over(image.bytes, 4 << 20);
    auto v = FatVolume::open(r);
    // The open must succeed: this damage sits in chains the open does not have to follow, and must
    // surface when the file or folder is read.
    ASSERT_TRUE(v) << v.error().message();
    const std::string path = c.path;
    std::optional<Error> error;
    if (path.ends_with('/')) {
      auto listed = v->folder_entries(path.substr(0, path.size() - 1));
      if (!listed) error = listed.error();
    } else {
      auto read = read_file(*v, path);
      if (!read) error = read.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.error);
    EXPECT_EQ(error->kind(), ErrorKind::InvalidData);
    EXPECT_LE(r.read_bytes, r.budget_bytes);
  }
}

TEST(FatReader, ActiveFatFollowsExtFlagsAndBudgetErrorsPassThrough) {
  const std::uint32_t multi = first_cluster("multi.bin");
  FatImage image = pristine();
  ASSERT_GE(image.fats, 2u);
  // FAT 0 broken, FAT 1 active and sound: the file reads.
  image.set_entry(multi, 0, 0);
  // Bit 7 of this field turns mirroring off and the low bits name the active FAT, so 0x81 selects
  // FAT 1 and 0x80 selects FAT 0.
  disk::le_write(image.bytes, 40, 0x81, 2);
  {
    PartitionReader r = reader_over(image.bytes);
    auto v = FatVolume::open(r);
    ASSERT_TRUE(v) << v.error().message();
    auto data = read_file(*v, "multi.bin");
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->size(), 3000u);
  }
  // FAT 0 active again: the broken chain shows.
  disk::le_write(image.bytes, 40, 0x80, 2);
  {
    PartitionReader r = reader_over(image.bytes);
    auto v = FatVolume::open(r);
    ASSERT_TRUE(v);
    EXPECT_FALSE(read_file(*v, "multi.bin"));
  }
  // A budget too small for the file: the partition reader's own error comes back.
  PartitionReader r = reader_over(pristine().bytes, 70 * 1024);
  auto v = FatVolume::open(r);
  ASSERT_TRUE(v);
  // The counter is moved by hand after the open, leaving 100 bytes, less than one 512-byte
  // cluster. The failure thus falls into the file read and not into the open.
  r.read_bytes = r.budget_bytes - 100;
  auto data = read_file(*v, "multi.bin");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "filesystem read exceeds its bounded safety budget");
}

// The root folder's long-name entries of the pristine volume, by offset.
std::vector<std::uint64_t> root_long_name_entries(const FatImage& image, std::uint32_t cluster_bytes) {
  const std::uint64_t data = (std::uint64_t{image.reserved} + std::uint64_t{image.fats} * image.fat_sectors) * image.sector;
  const std::uint32_t root = static_cast<std::uint32_t>(disk::le_read(image.bytes, 44, 4));
  // Data clusters are numbered from 2, so cluster 2 lies right at the start of the data area and 2
  // is taken off before scaling.
  const std::uint64_t root_at = data + std::uint64_t{root - 2} * cluster_bytes;
  std::vector<std::uint64_t> out;
  // Walks the 32-byte records of the root's first cluster. The low six bits of the attribute byte
  // at 11 equal 0x0F for a long-name record, and a first byte of 0xE5 marks a deleted one.
  for (std::uint64_t at = root_at; at < root_at + cluster_bytes; at += 32)
    if ((image.bytes[at + 11] & 0x3F) == 0x0F && image.bytes[at] != 0xE5) out.push_back(at);
  return out;
}

TEST(FatReader, LongNameOrdinalsOutOfSequenceFallBackToTheShortName) {
  FatImage image = pristine();
  PartitionReader probe = reader_over(image.bytes);
  auto v = FatVolume::open(probe);
  ASSERT_TRUE(v);
  const auto entries = root_long_name_entries(image, v->cluster_bytes());
  ASSERT_EQ(entries.size(), 2u);  // "Long Name File.txt": ordinals 0x42 and 0x01
  // A one-entry chain followed by an entry of ordinal 0, both with the right checksum.
  image.bytes[entries[0]] = 0x41;
  // The low five bits of 0x20 are zero, which gives ordinal 0, while the byte itself is not zero:
  // a zero first byte would end the folder right there.
  image.bytes[entries[1]] = 0x20;
  PartitionReader r = reader_over(image.bytes);
  auto damaged = FatVolume::open(r);
  ASSERT_TRUE(damaged);
  auto listed = damaged->folder_entries("");
  ASSERT_TRUE(listed);
  bool short_only = false;
  for (const auto& e : *listed) short_only |= e.name == "LONGNA~1.TXT";
  EXPECT_TRUE(short_only);
}

TEST(FatReader, ALongNameWithAWrongChecksumFallsBackToTheShortName) {
  FatImage image = pristine();
  // The root folder's first cluster holds the long-name entries of "Long Name File.txt".
  PartitionReader probe = reader_over(image.bytes);
  auto v = FatVolume::open(probe);
  ASSERT_TRUE(v);
  const std::uint64_t data = (std::uint64_t{image.reserved} + std::uint64_t{image.fats} * image.fat_sectors) * image.sector;
  const std::uint32_t root = static_cast<std::uint32_t>(disk::le_read(image.bytes, 44, 4));
  const std::uint64_t root_at = data + std::uint64_t{root - 2} * v->cluster_bytes();
  bool changed = false;
  for (std::uint64_t at = root_at; at < root_at + v->cluster_bytes(); at += 32)
    if ((image.bytes[at + 11] & 0x3F) == 0x0F && !changed) {
      // Byte 13 of a long-name record is the checksum of the short name it belongs to. Flipping
      // all its bits is certain to give another value, and one wrong record out of two must be
      // enough to drop the long name.
      image.bytes[at + 13] ^= 0xFF;
      changed = true;
    }
  // Without a changed record the test would run on a sound volume and prove nothing about
  // checksums.
  ASSERT_TRUE(changed);
  PartitionReader r = reader_over(image.bytes);
  auto damaged = FatVolume::open(r);
  ASSERT_TRUE(damaged);
  auto entries = damaged->folder_entries("");
  ASSERT_TRUE(entries);
  bool short_only = false;
  for (const auto& e : *entries) short_only |= e.name == "LONGNA~1.TXT";
  EXPECT_TRUE(short_only);
}

}  // namespace
}  // namespace morva::browse
