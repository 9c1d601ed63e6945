// The stable identifier of a store's one network service: the same for the
// same user's settings on every run, across reboots, machine identifier
// changes, reinstalls and machines that share the home directory, and
// different for another user or another store.
#pragma once

#include <string>
#include <string_view>

#include "platform/uuid.h"

namespace talven::desktop_networksetup {

using platform::UuidBytes;

// A name-based (version 5, SHA-1) UUID of `name` in `space`, in upper case
// like the identifiers the host otherwise sees.
std::string nameBasedUuid(const UuidBytes& space, std::string_view name);

// The service identifier of `storeName` ("gnome", "kde") for the user with
// this login name.
std::string storeServiceIdentifier(std::string_view storeName, std::string_view loginName);

// The effective user's login name from the user database; "#<uid>" when the
// user has no entry there (a container's bare uid), so the identifier still
// differs between users.
std::string effectiveUserLoginName();

// storeServiceIdentifier for the effective user: what a desktop's tool lists.
std::string currentUserStoreServiceIdentifier(std::string_view storeName);

}  // namespace talven::desktop_networksetup
