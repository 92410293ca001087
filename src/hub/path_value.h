// The rule for every text that becomes a file or folder name inside the cache: commit
// ids and etags from the Hub, the commit id read back from a ref file, and the file
// names and revisions a caller asks for.
//
// Thread-safety: pure function; safe from any thread.
#pragma once

#include <string_view>

namespace vesk::hub {

// True when `value` is a relative path that stays inside the folder it is appended
// to: not empty, no leading "/", no zero byte, and no segment (between "/"
// separators) that is empty, "." or "..".
bool is_safe_path_value(std::string_view value);

}  // namespace vesk::hub
