// Random names for temporary download files.
//
// Thread-safety: safe from any thread; each thread (and each forked process) draws
// from its own generator, seeded by the operating system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vesk::hub {

inline constexpr int TEMP_NAME_LENGTH = 7;

// Seven characters drawn uniformly from [A-Za-z0-9].
std::string random_temp_name();

// The same drawing rule over a given source of 32-bit values: a value above 0xF7FFFFFF
// is discarded, otherwise its top six bits index the 62-character alphabet.
std::string temp_name_from(const std::function<std::uint32_t()>& next_u32);

}  // namespace vesk::hub
