// The "User-Agent" header value of every hub request: "unkown/None", then this
// client's name and version, then the runtime it serves. "unkown" is deliberate: servers
// and logs have always seen it spelt so; do not correct it.
#pragma once

#include <string_view>

namespace vesk::hub {

inline constexpr std::string_view USER_AGENT = "unkown/None; vesk-hub/0.1.0; node/unknown";

}  // namespace vesk::hub
