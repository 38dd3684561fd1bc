#include "workspace/ext4_journal_recovery.hpp"

namespace morva::workspace {

Ext4Result<std::unique_ptr<Ext4Fs>> ext4_open_with_recovery(const std::shared_ptr<Ext4BlockDevice>& device) {
  (void)device;
  return std::unexpected(Ext4Error{std::nullopt, 0, "unsupported: journal recovery is not available yet"});
}

}  // namespace morva::workspace
