// The log lines of a restore, written by its callers once it has returned:
// the quit, and the start's recovery of a snapshot left behind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "proxy/proxy_restore.h"
#include "proxy/saved_proxy_state.h"

namespace talven::proxy {

// The line of a snapshot that broke a rule of the schema; none for a top
// level that is an array.
std::optional<std::string> savedProxyStateProblemLine(const SavedProxyStateProblem& problem);

// Every line the result calls for, in the order the restore met what they
// report; none for a restore that found no snapshot or only failed commands.
std::vector<std::string> proxyRestoreLogLines(const ProxyRestoreResult& result);

// Writes the result's lines and answers whether the snapshot was restored,
// so that the quit and the start report a restore alike in one call.
bool logProxyRestore(const ProxyRestoreResult& result);

}  // namespace talven::proxy
