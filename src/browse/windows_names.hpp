// Whether a name taken from an image may become a Windows file name. Pure
// text rules on UTF-8; nothing here touches the file system.
#pragma once

#include <string_view>

namespace morva::browse {

// True when the name holds a character below U+0020, '"', '<', '>', '|', '?'
// or '*', or when its stem (the part before the first '.', trailing spaces
// removed, ASCII letters upper-cased) is a reserved device name.
bool windows_name_is_unsafe(std::string_view name);

}  // namespace morva::browse
