// How many more descriptors this process may open.
#pragma once

#include <cstddef>
#include <limits>

#include "platform/error_or.h"

namespace talven::platform {

// The descriptor numbers below the soft limit (RLIMIT_NOFILE) that nothing
// holds now: how many more descriptors could be opened at this moment. The
// largest size_t when there is no limit. Fails with the errno of the call
// that should have told (EMFILE when not even the listing could be opened).
ErrorOr<std::size_t> unusedDescriptorCount();

inline constexpr std::size_t kNoDescriptorLimit = std::numeric_limits<std::size_t>::max();

}  // namespace talven::platform
