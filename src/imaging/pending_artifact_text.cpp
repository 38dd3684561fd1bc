// Stand-in for the sfdisk text renderer of the partition-table artifact until
// the partition-table code provides it; the real definition replaces this weak
// one at link time, and this file then goes away.
#include "disk/partition_table_artifact.hpp"

namespace morva::disk {

[[gnu::weak]] Result<std::string> partition_table_artifact_build(const PartitionTableArtifact&, std::uint64_t) {
  return fail(ErrorKind::Unsupported, "partition-table text rendering is not available in this build");
}

}  // namespace morva::disk
