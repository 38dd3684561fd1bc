#include "helper_client/remote_source_state.hpp"

#include "helper_client/remote_source.hpp"

namespace morva::ssh {

void remote_source_close(RemoteSource& source) {
  // A running receiver owns the channel: stopping it drops that channel.
  source.stream_receiver.reset();
  source.stream_cursor.reset();
  HelperChannelPtr channel = std::move(source.helper_channel);
  if (!channel) return;
  (void)channel->end_write();
  auto wait = source.timing ? source.timing->close_wait : std::chrono::milliseconds(250);
  if (auto* exec = dynamic_cast<SshExecChannel*>(channel.get())) (void)exec->wait_closed(wait, nullptr);
  channel->close();
}

}  // namespace morva::ssh
