// GPT finalisation on a destination after a copy up to the planned boundary:
// checks that the destination still has the planned capacity and still holds
// the copied GPT prefix, then writes the backup entry array, the new backup
// header, flushes, writes the new primary header and protective MBR, and
// flushes again. Without a compact plan, a stale backup GPT header left in the
// destination's last sector beyond the copied bytes is cleared instead.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/gpt_destination.hpp"

namespace morva::disk {

// Clone and restore: `written` is raised (saturating) by every byte written.
Status gpt_finalize_destination_local(GptDestination& destination, std::uint64_t& written, const CompactGptPlan& plan);
// SSH disk transfer: the same steps without a count.
Status gpt_finalize_destination_ssh(GptDestination& destination, const CompactGptPlan& plan);

// `copied` bytes were written by the copy to a destination of `capacity` bytes.
Status stale_backup_gpt_header_clear(GptDestination& destination, std::uint64_t copied, std::uint64_t capacity,
                                     std::uint64_t sector_bytes, std::uint64_t& written);

}  // namespace morva::disk
