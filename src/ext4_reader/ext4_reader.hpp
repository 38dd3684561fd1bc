// The ext4 reader as the rest of the program uses it: the one header other
// folders include.
//
// Holds, through the headers it gathers: the loaded filesystem and its shared
// handle (`Ext4Reader`, filesystem.hpp); loading with the feature policy and
// the in-memory journal replay (`ext4_reader_load`); the errors and their
// payload (`Ext4Fault`, ext4_error.hpp); inodes by number; directories, their
// entries and the reader's `Path`; sequential file reads; path resolution with
// symbolic links; the journal's on-disk blocks (journal_format.hpp, which the
// workspace's own journal recovery reads too) and the ext4 field reads.
// Not here: anything that writes, and the reader's inner steps (the block
// walk of a file, the hashed directory index, the replay itself), which only
// the files of this folder include.
#pragma once

#include "ext4_reader/dir.hpp"
#include "ext4_reader/ext4_bytes.hpp"
#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/ext4_load.hpp"
#include "ext4_reader/file.hpp"
#include "ext4_reader/filesystem.hpp"
#include "ext4_reader/inode.hpp"
#include "ext4_reader/journal_format.hpp"
#include "ext4_reader/path_resolve.hpp"
