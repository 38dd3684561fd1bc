// A stand-in for the SSH page: answers the transport's prompts from a script
// (one answer per prompt, in order; an exhausted script answers Cancelled)
// and records every prompt and every progress event it is sent.
#pragma once

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ssh/prompt_bridge.hpp"

namespace morva::test {

class FakeSshPage {
 public:
  explicit FakeSshPage(std::vector<ssh::SshPromptAnswer> script = {});
  ~FakeSshPage();
  FakeSshPage(const FakeSshPage&) = delete;
  FakeSshPage& operator=(const FakeSshPage&) = delete;

  const Sender<ssh::SshPromptMessage>& prompts() const { return prompt_tx_; }
  const Sender<ssh::SshProgressEvent>& events() const { return event_tx_; }

  // What was asked so far.
  std::vector<ssh::SshPrompt> asked() const;
  // The kinds of the events received so far (drains the event channel).
  std::vector<uint8_t> event_kinds();
  std::vector<ssh::SshProgressEvent> take_events();

 private:
  void serve();

  Sender<ssh::SshPromptMessage> prompt_tx_;
  std::optional<Receiver<ssh::SshPromptMessage>> prompt_rx_;
  Sender<ssh::SshProgressEvent> event_tx_;
  Receiver<ssh::SshProgressEvent> event_rx_;
  mutable std::mutex mutex_;
  std::deque<ssh::SshPromptAnswer> script_;
  std::vector<ssh::SshPrompt> asked_;
  std::vector<ssh::SshProgressEvent> events_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace morva::test
