/*
 * Lists a working directory and deletes a working copy once it is proven. workspace_discard opens
 * the copy for writing, then the manifest and the original, and compares their identities; it then
 * checks the listing, closes the three handles and removes the two files and the folder. Nothing
 * is deleted until the last check has passed, so a refusal before that point leaves the disk as it
 * was.
 */
#include "workspace/workspace_discard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/utf8.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_input.hpp"
#include "workspace/workspace_raw.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> not_distinct() {
  return fail(ErrorKind::InvalidInput, "Original and workspace identities are not safely distinct.");
}

// The original named by path is the open copy itself (a hard link): refused
// before it is opened, since opening it would meet the copy's exclusive lock.
Status original_not_the_copy(const fs::path& source, const platform::FileHandle& copy) {
  struct stat original, held;
  if (::stat(source.c_str(), &original) != 0) return {};  // the open below reports it
  if (::fstat(copy.fd(), &held) != 0) return fail_errno(errno);
  if (original.st_dev == held.st_dev && original.st_ino == held.st_ino) return not_distinct();
  return {};
}

// Closes the listing on the early error returns as well as at the normal end; a failed opendir
// leaves dir null, which is skipped.
struct ClosedDir {
  DIR* dir;
  ~ClosedDir() {
    if (dir) ::closedir(dir);
  }
};

}  // namespace

Result<std::vector<WorkspaceDirEntry>> workspace_dir_entries_collect(DIR* listing) {
  std::vector<WorkspaceDirEntry> out;
  const int dfd = ::dirfd(listing);
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno must be zeroed before each call to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) return fail_errno(errno);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Looked up relative to the open directory and without following links, so a link is reported
    // as a link and not as its target.
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
    out.push_back(WorkspaceDirEntry{name, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  return out;
}

Status workspace_discard(const ImageWorkspace& workspace) {
  platform::FileHandle raw = MORVA_TRY(workspace_raw_open(workspace, true));
  platform::FileHandle manifest = MORVA_TRY(platform::input_file_open_regular(workspace.manifest_path()));
  MORVA_CHECK(original_not_the_copy(workspace.source, raw));
  platform::FileHandle original = MORVA_TRY(platform::input_file_open_regular(workspace.source));
  const std::string original_identity = MORVA_TRY(platform::image_file_identity(original));
  // The original must still be the file the manifest recorded, and must not share the copy's
  // identity.
  if (original_identity != workspace.source_identity || original_identity == workspace.raw_identity)
    return not_distinct();
  if (MORVA_TRY(platform::image_file_identity(manifest)) == original_identity) return not_distinct();

  ClosedDir listing{::opendir(workspace.directory.c_str())};
  if (!listing.dir) return fail_errno(errno);
  const auto entries = MORVA_TRY(workspace_dir_entries_collect(listing.dir));
  const auto recognised = [](const WorkspaceDirEntry& e) {
    return !e.is_directory && !e.is_link && utf8_is_valid(e.name) &&
           (e.name == kWorkingRawName || e.name == kManifestName);
  };
  if (entries.size() != 2 || !recognised(entries[0]) || !recognised(entries[1]))
    return fail(ErrorKind::InvalidInput, "Working folder contains unrecognized files; automatic discard refused.");
  // A set merges equal names, so two entries called working.raw would leave size 1 and be refused.
  const std::set<std::string> names{entries[0].name, entries[1].name};
  if (names.size() != 2 || !names.contains(std::string(kManifestName)) || !names.contains(std::string(kWorkingRawName)))
    return fail(ErrorKind::InvalidInput, "Workspace files are not uniquely recognized.");

  raw.reset();
  manifest.reset();
  original.reset();
  // The manifest outlives working.raw, and rmdir removes just an empty folder, so a file added
  // since the listing makes the last step fail instead of being lost.
  if (::unlink(workspace.working_raw_path().c_str()) != 0) return fail_errno(errno);
  if (::unlink(workspace.manifest_path().c_str()) != 0) return fail_errno(errno);
  if (::rmdir(workspace.directory.c_str()) != 0) return fail_errno(errno);
  return {};
}

void workspace_discard_run(WorkspaceReplySender sender, const ImageWorkspace& workspace, WorkspaceJobShared) {
  workspace_job_run(std::move(sender), [&]() -> WorkspaceReply {
    auto done = workspace_discard(workspace);
    if (!done) return fail(done.error());
    return WorkspaceReplyValue(Discarded{});
  });
}

}  // namespace morva::workspace
