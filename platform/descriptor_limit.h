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

// Whether at least `count` more descriptors could be opened now. Asked before
// every launch, so it costs the same however many descriptors are open: when
// the top `count` numbers below the soft limit are all free (as they are but
// near the limit), one poll of them says so; only otherwise are the open
// descriptors counted. Fails as unusedDescriptorCount does.
ErrorOr<bool> hasUnusedDescriptors(std::size_t count);

inline constexpr std::size_t kNoDescriptorLimit = std::numeric_limits<std::size_t>::max();

// A quit must always be able to find and read the saved proxy state, run the
// network settings tool with its pipes and stop the core; it needs 7
// descriptors with the snapshot in its usual place, and one more a folder
// level when it must search for it. What holds descriptors for long (a
// launched core, a channel connection) is refused unless this many are still
// free after it, so that neither, nor any mix of them, takes what the quit
// needs.
inline constexpr std::size_t kDescriptorsKeptForTheQuit = 32;

}  // namespace talven::platform
