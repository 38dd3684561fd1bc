// The path rules of a saved SSH job's texts: when a local path held as text is
// absolute, and when two such texts name the same path.
//
// Linux backend: "absolute" is a POSIX absolute path (a leading "/"); two paths
// are the same when their components are equal one by one, compared as bytes,
// so "/a//b" and "/a/b" are equal while "/a/b/" (an empty last component) and
// "/a/./b" are not. Backslash is an ordinary byte. Nothing here touches the
// file system.
#pragma once

#include <string_view>

namespace morva::transfer {

bool job_path_is_absolute(std::string_view path);

// Component-by-component equality; the one comparison behind the job file's
// plan check and the equality of two saved jobs.
bool job_paths_equal(std::string_view a, std::string_view b);

}  // namespace morva::transfer
