/*
 * Lower-cases UTF-8 names through ICU and puts a folder's entries in display order. The sort
 * lower-cases each name once while building its keys, sorts the keys, then moves the entries into
 * that order.
 */
#include "browse/browse_entry.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <numeric>
#include <tuple>

namespace morva::browse {

std::string unicode_lower(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  // A sizing call reports U_BUFFER_OVERFLOW_ERROR along with the needed length, so that failure is
  // expected; any other returns the text unchanged. The status is reset before each next call
  // because ICU functions do nothing when handed a failure.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), units, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return text;
  // Full case mapping may lengthen the text; ask for the size first.
  status = U_ZERO_ERROR;
  const int32_t lower_units = u_strToLower(nullptr, 0, wide.data(), units, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
  std::u16string lower(static_cast<std::size_t>(lower_units), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_units, wide.data(), units, "", &status);
  if (U_FAILURE(status)) return text;
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, lower.data(), lower_units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, lower.data(), lower_units, &status);
  if (U_FAILURE(status)) return text;
  return out;
}

void dir_entries_sort(std::vector<BrowseEntry>& entries) {
  using Key = std::tuple<bool, std::string, std::size_t>;
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.emplace_back(entries[i].kind != EntryKind::Folder, unicode_lower(entries[i].name), i);
  // The index makes every key distinct, so equal names keep their order under std::sort. File
  // b.txt, folder Docs, file A.txt give (true, b.txt, 0), (false, docs, 1), (true, a.txt, 2) and
  // come out as Docs, A.txt, b.txt.
  std::sort(keys.begin(), keys.end());
  std::vector<BrowseEntry> sorted;
  sorted.reserve(entries.size());
  for (const Key& k : keys) sorted.push_back(std::move(entries[std::get<2>(k)]));
  entries = std::move(sorted);
}

}  // namespace morva::browse
