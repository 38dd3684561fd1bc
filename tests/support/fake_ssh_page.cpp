/*
 * Answers SSH prompts from a fixed list on a thread of its own, while progress events wait in a
 * channel until the test collects them. The mutex guards what that thread and the test share.
 */
#include "support/fake_ssh_page.hpp"

namespace morva::test {

namespace {
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return channel<T>(0);
}
}  // namespace

FakeSshPage::FakeSshPage(std::vector<ssh::SshPromptAnswer> script)
    : prompt_tx_(unbounded<ssh::SshPromptMessage>().first),
      event_tx_(unbounded<ssh::SshProgressEvent>().first),
      event_rx_(unbounded<ssh::SshProgressEvent>().second) {
  // The halves set in the initialiser list come from separate channels and are not connected;
  // these matched pairs replace them before the thread starts.
  auto [ptx, prx] = channel<ssh::SshPromptMessage>(0);
  prompt_tx_ = std::move(ptx);
  prompt_rx_.emplace(std::move(prx));
  auto [etx, erx] = channel<ssh::SshProgressEvent>(0);
  event_tx_ = std::move(etx);
  event_rx_ = std::move(erx);
  for (auto& a : script) script_.push_back(std::move(a));
  server_ = std::thread([this] { serve(); });
}

FakeSshPage::~FakeSshPage() {
  // The thread sees the flag after its current wait of at most 20 ms.
  stop_.store(true);
  server_.join();
}

void FakeSshPage::serve() {
  while (!stop_.load()) {
    auto msg = prompt_rx_->recv_timeout(std::chrono::milliseconds(20));
    if (!msg) continue;
    // The answer once the script has run out.
    ssh::SshPromptAnswer answer = ssh::answer::Cancelled{};
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply goes out, so whoever gets the answer already finds the prompt in
      // asked().
      asked_.push_back(msg->prompt);
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      }
    }
    (void)msg->reply.send(std::move(answer));
  }
}

std::vector<ssh::SshPrompt> FakeSshPage::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

std::vector<ssh::SshProgressEvent> FakeSshPage::take_events() {
  std::vector<ssh::SshProgressEvent> out;
  while (auto e = event_rx_.try_recv()) out.push_back(std::move(*e));
  return out;
}

std::vector<uint8_t> FakeSshPage::event_kinds() {
  std::lock_guard lock(mutex_);
  // Draining empties the channel, so events are kept here and repeated calls return the whole
  // list; those a test took with take_events are missing from it.
  for (auto& e : take_events()) events_.push_back(std::move(e));
  std::vector<uint8_t> out;
  for (const auto& e : events_) out.push_back(ssh::ssh_progress_event_kind(e));
  return out;
}

}  // namespace morva::test
