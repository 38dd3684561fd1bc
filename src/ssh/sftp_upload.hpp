// The helper upload: a small SFTP version 3 writer (open, write, fsync when the
// server offers fsync@openssh.com, close) over an "sftp" subsystem channel of
// the connection. The local file is read in 65,536-byte chunks, one read and
// one write in flight; every step has its own deadline and the cancel flag is
// looked at every 20 ms, so a cancel ends an upload at once.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "ssh/ssh_client.hpp"

namespace morva::ssh {

inline constexpr size_t kUploadChunkBytes = 65536;

struct SftpUploadReport {
  size_t chunks = 0;
  bool flushed = false;  // the server offered fsync and it was asked for
};

// Writes `local` to `remote_path` (created or truncated). A cancel gives
// `cancel_error`.
Result<SftpUploadReport> sftp_upload_file(SshClient& client, const std::filesystem::path& local,
                                          const std::string& remote_path, const std::atomic<bool>* cancel,
                                          const Error& cancel_error);

}  // namespace morva::ssh
