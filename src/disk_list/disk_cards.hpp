// The one-line texts by which the pages name a local disk: escaping for a
// card, middle ellipsis, the summary line, the source and destination card
// texts, the source eligibility text, the default listing rule, and the
// decisions of the disk selection list (the clearing and automatic choice it
// makes before it draws). Pure functions apart from the destination-lock
// probe that the destination eligibility asks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "disk/local_disk.hpp"
#include "ui/language.hpp"

namespace morva::page_parts {

// Escaped as a debug rendering of a string: backslash doubled, quotes and
// apostrophes escaped, \t \n \r, other control and non-printable characters as
// \u{hex}; a grapheme-extending character is escaped only in first position.
std::string display_escape(std::string_view text);

// The text unchanged when it has at most `limit` characters (scalar values);
// otherwise its first limit/2 - 1 characters, "…" and its last limit - limit/2.
std::string text_ellipsize_middle(std::string_view text, std::size_t limit);

std::string disk_summary_line(ui::Language language, const disk::LocalDisk& disk);
std::string source_disk_card_text(ui::Language language, const disk::LocalDisk& disk);
std::string destination_disk_card_text(ui::Language language, const disk::LocalDisk& disk, bool eligible,
                                       std::string_view reason);

// (eligible, text) of a read-only source.
std::pair<bool, std::string> source_eligibility_text(ui::Language language, const disk::LocalDisk& disk);

// Listed without "Show all disks": a verified USB disk on the usb bus.
bool disk_listed_by_default(const disk::LocalDisk& disk);
// The remote destination list's weaker default: kind USB and identity verified.
bool disk_listed_by_default_remote(const disk::LocalDisk& disk);

// The endpoint summary's disk card value: kind, escaped path cut to 46
// characters, capacity and connection.
std::string endpoint_disk_card_text(ui::Language language, const disk::LocalDisk& disk);

enum class DiskListRole { Source, Destination };

// Eligibility of a disk in a list of the given role.
using DiskListEligible = std::pair<bool, std::string> (*)(ui::Language, const disk::LocalDisk&);

// The indices the list shows, in list order.
std::vector<std::size_t> disk_list_entries(const std::vector<disk::LocalDisk>& disks, bool show_all);

// What the list does with the selection before it draws: drops a selection
// that is out of range, no longer listed (show-all off) or, for a destination,
// busy or unverifiable (`destination_ok` false); then chooses the only listed
// disk when it is eligible and is not `never_preselect` (a destination list
// never chooses the current source by itself).
struct DiskListDecision {
  std::optional<std::size_t> selection;
  bool valid_selection = false;  // a selection that indexes the list
};
DiskListDecision disk_list_decide(const std::vector<disk::LocalDisk>& disks, std::optional<std::size_t> selection,
                                  bool show_all, DiskListRole role, ui::Language language,
                                  bool (*destination_ok)(const disk::LocalDisk&), DiskListEligible eligible_text,
                                  std::optional<std::size_t> never_preselect = std::nullopt);

// The destination-lock probe as the list uses it: free means usable.
bool destination_lock_free(const disk::LocalDisk& disk);

}  // namespace morva::page_parts
