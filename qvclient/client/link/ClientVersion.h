#pragma once

#include <cstdint>

// The version the agent reports at start-up and in "AUTH".
namespace ClientVersion {

inline constexpr const char* version = "3.3.0";
inline constexpr const char* build = "18139";
inline constexpr int major = 3;
inline constexpr int minor = 3;
inline constexpr int patch = 0;
// major × 10^10 + minor × 10^8 + patch × 10^6: the server compares versions
// as one number.
inline constexpr int64_t revisionInt = major * 10000000000LL + minor * 100000000LL + patch * 1000000LL;

}  // namespace ClientVersion
