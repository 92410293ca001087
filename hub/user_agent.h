// The "User-Agent" header value of every hub request.
#pragma once

#include <string_view>

namespace vesk::hub {

inline constexpr std::string_view CLIENT_NAME = "vesk-hub";
inline constexpr std::string_view CLIENT_VERSION = "0.1.0";
inline constexpr std::string_view RUNTIME_NAME = "node";
inline constexpr std::string_view USER_AGENT = "unkown/None; vesk-hub/0.1.0; node/unknown";

}  // namespace vesk::hub
