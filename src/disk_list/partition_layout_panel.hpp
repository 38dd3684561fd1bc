// The partition layout of one disk as a preview worker reported it
// (browse::PartitionPreview): the capacity and planned range, the table kind
// with the GPT backup health and GUID, and a fixed-width table of the first
// partitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browse/image_browser_open.hpp"
#include "browse/partition_preview.hpp"
#include "ui/language.hpp"

namespace morva::page_parts {

// The table shows the first rows of a preview; more are only counted.
inline constexpr std::size_t kPreviewRowsShown = 8;

struct PreviewSlot {
  enum class Kind { Pending, Failed, Ready } kind = Kind::Pending;
  std::optional<std::string> asked_for;  // identity of the disk asked for
  std::optional<std::string> scanning;   // identity of the disk the running scan reads
  std::uint8_t failure = 1;              // 0 invalid table, 1 layout unavailable, 2 access denied
  browse::PartitionPreview preview;
};

// A cell holds floor(width / 7) characters; a longer text keeps one less and "…".
std::string partition_cell_text(const std::string& text, float width);
// The partition column: the partition's device path when the column holds it
// whole, else its own number ("\\.\PhysicalDrive3:Partition2" reads "2").
std::string partition_column_text(const browse::PreviewPartition& partition, float width);
std::string preview_filesystem_text(ui::Language language, const std::string& text);
std::string preview_partition_name(ui::Language language, const std::string& name);
std::string backup_health_text(ui::Language language, std::uint8_t health);
// The health code the panel shows: the backup's status, Unchecked when none.
std::uint8_t preview_backup_health(const browse::PartitionPreview& preview);
std::string preview_header_text(ui::Language language, const PreviewSlot& slot, std::uint64_t capacity,
                                bool show_required, std::uint64_t required, bool source);
std::string preview_pending_text(ui::Language language, const PreviewSlot& slot);

// The browse page's partition list entry: number, name, filesystem and size,
// and the reason when browsing is unsupported.
std::string browse_partition_filesystem_text(ui::Language language, const browse::FilesystemKind& kind);
std::optional<std::string> browse_partition_unsupported_text(ui::Language language, const browse::FilesystemKind& kind);
void browse_partition_entry(ui::Language language, const browse::BrowsePartition& partition, std::size_t index);

// The header row and one row per shown partition, in a table `width` wide.
void partition_table_ui(float width, ui::Language language, const browse::PartitionPreview& preview);

void partition_layout_panel(ui::Language language, const PreviewSlot& slot, std::uint64_t capacity, bool show_required,
                            std::uint64_t required, bool source);

}  // namespace morva::page_parts
