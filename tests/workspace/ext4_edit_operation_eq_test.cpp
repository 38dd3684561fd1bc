// The comparison a disk change makes between the operation it was asked for
// and the one the user confirmed.
#include <gtest/gtest.h>

#include "workspace/disk_ext4_edit.hpp"

namespace morva::workspace {
namespace {

TEST(Ext4EditOperationEq, SameVariantAndEveryFieldByteForByte) {
  struct Row {
    const char* name;
    Ext4EditOperation a, b;
    bool equal;
  };
  const Row rows[] = {
      {"recovery", RecoverJournal{}, RecoverJournal{}, true},
      {"same folder", CreateDirectory{"/x"}, CreateDirectory{"/x"}, true},
      {"folder one byte off", CreateDirectory{"/x"}, CreateDirectory{"/X"}, false},
      {"folder with a trailing slash", CreateDirectory{"/x"}, CreateDirectory{"/x/"}, false},
      {"same move", Rename{"/a", "/b"}, Rename{"/a", "/b"}, true},
      {"move to elsewhere", Rename{"/a", "/b"}, Rename{"/a", "/c"}, false},
      {"move from elsewhere", Rename{"/a", "/b"}, Rename{"/c", "/b"}, false},
      {"same import", Import{"/tmp/s", "/d", false}, Import{"/tmp/s", "/d", false}, true},
      {"import of another source", Import{"/tmp/s", "/d", false}, Import{"/tmp/t", "/d", false}, false},
      {"import to another destination", Import{"/tmp/s", "/d", false}, Import{"/tmp/s", "/e", false}, false},
      {"import against replace", Import{"/tmp/s", "/d", false}, Import{"/tmp/s", "/d", true}, false},
      {"same deletion", Delete{"/a"}, Delete{"/a"}, true},
      {"deletion against folder", Delete{"/a"}, CreateDirectory{"/a"}, false},
      {"recovery against deletion", RecoverJournal{}, Delete{"/"}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ext4_edit_operation_eq(row.a, row.b), row.equal) << row.name;
    EXPECT_EQ(ext4_edit_operation_eq(row.b, row.a), row.equal) << row.name;
  }
}

TEST(Ext4EditOperationEq, TheStableIdentityIsTheTrimmedSerial) {
  disk::LocalDisk disk;
  EXPECT_EQ(disk_stable_identity(disk), "");
  disk.serial = "  ";
  EXPECT_EQ(disk_stable_identity(disk), "");
  disk.serial = " WD-123 \t";
  EXPECT_EQ(disk_stable_identity(disk), "WD-123");
}

}  // namespace
}  // namespace morva::workspace
