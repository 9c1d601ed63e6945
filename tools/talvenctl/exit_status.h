// talvenctl's exit statuses, as its help lists them.
#pragma once

namespace talven::talvenctl {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitErrorReply = 1;
inline constexpr int kExitUnreachable = 2;
inline constexpr int kExitNotImplemented = 3;
inline constexpr int kExitMalformedReply = 4;
inline constexpr int kExitUsage = 64;

}  // namespace talven::talvenctl
