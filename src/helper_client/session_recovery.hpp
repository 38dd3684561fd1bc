// What remote work does around a lost connection: the cancel test before each
// step, the operation lock of a pass, the cause sent to the page, and
// ssh_session_recover, which builds a new connection to the same endpoint
// (same parameters, the same server key pinned, the same helper file), under
// the session's recovery lock, with up to 5 attempts after pauses of 1, 2, 4,
// 8 and 16 s, removes what the lost connection left on the remote machine
// and installs the new connection as the session's current one.
//
// Then remote_inventory_fetch, the disk listing of a session (a sudo retry on
// a helper permission refusal, a recovery on a lost connection). A helper that
// fails every pass with a kind that also means a lost connection would make
// it recover for ever, so recoveries within one call are bounded: after
// `recovery_limit` recoveries each followed by a failed pass the last error
// is returned.
#pragma once

#include "helper_client/helper_frame_io.hpp"
#include "helper_client/remote_source_state.hpp"

namespace morva::ssh {

inline constexpr uint8_t kReconnectLimit = 5;
inline constexpr int kRecoveriesPerCallLimit = 3;

// "SSH operation cancelled" when disconnect was requested or the handle's flag is set.
Status operation_cancel_check(const SshSession& session);
// session_require_connected, then the connection's operation lock (5 s).
Result<SshOperationLock> session_operation_lock_take(const SshSession& session);
// "<message> (kind <Kind>, OS code Some(n)|None)", at most 4,096 characters, as event 17.
std::string connection_loss_text(const Error& error);
void connection_loss_report(const ProgressEventSink& events, const Error& error);

void remote_source_drop(RemoteSource& source);

struct RecoveryTiming {
  FrameTiming backoff;         // clock, sleeper and the length of a back-off second
  SshConnectTiming connect;
};

Result<SshSession> ssh_session_recover(const SshSession& session, const RecoveryTiming& timing = {});

struct InventoryOptions {
  int recovery_limit = kRecoveriesPerCallLimit;
  RecoveryTiming recovery;
};

Result<std::vector<RemoteDisk>> remote_inventory_fetch(const SshSession& session, const InventoryOptions& options = {});

// The transfer options of a connection's first helper: LZ4, level 0, 4 MiB, checksums.
TransferOptions connect_time_transfer_options();

}  // namespace morva::ssh
