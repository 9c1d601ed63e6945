#include "proxy/proxy_restore_log.h"

#include "platform/error_or.h"
#include "platform/log.h"
#include "proxy/proxy_state_file.h"

namespace talven::proxy {

namespace {

constexpr const char kRestoreFailedPrefix[] = "[AppDelegate] Proxy restore failed: ";
constexpr const char kNoOwnershipProof[] = "[AppDelegate] Proxy restore state has no ownership proof; preserving it";
constexpr const char kInvalidOwnership[] = "[AppDelegate] Proxy restore ownership metadata is invalid; preserving it";
constexpr const char kInvalidOwnerPid[] = "[AppDelegate] Proxy restore owner PID metadata is invalid; preserving it";
constexpr const char kInvalidServices[] = "[AppDelegate] Proxy restore service snapshot is invalid; preserving it";
constexpr const char kInvalidSavedIdentities[] =
    "[AppDelegate] Stable network-service identity snapshot is invalid; preserving it";

constexpr const char kNotSafeReadable[] = "[AppDelegate] Proxy restore state is not a safe readable regular file";
// A file the host had no descriptor or memory to read is not an unsafe one:
// the line says what was lacking.
constexpr const char kCouldNotBeReadPrefix[] = "[AppDelegate] Proxy restore state could not be read: ";
constexpr const char kCouldNotBeReadSuffix[] = "; preserving it";
constexpr const char kCurrentIdentitiesUnavailable[] =
    "[AppDelegate] Current stable network-service identities are unavailable";
constexpr const char kCurrentServiceStillOwns[] =
    "[AppDelegate] A current network service still owns the TALVEN proxy; preserving the snapshot because the "
    "saved service may have been renamed";
constexpr const char kCouldNotRetirePrefix[] = "[AppDelegate] Could not retire restored proxy state: ";
constexpr const char kIdentityChanged[] = "[AppDelegate] Proxy restore state identity changed before removal";
constexpr const char kStillExists[] = "[AppDelegate] Proxy restore state still exists after removal";

constexpr const char kStranded[] =
    "[AppDelegate] Replaced proxy restore state could not be put back; preserving it under a hidden name";
constexpr const char kDirectoryFlushFailed[] = "[AppDelegate] Proxy restore state directory flush failed";

}  // namespace

std::optional<std::string> savedProxyStateProblemLine(const SavedProxyStateProblem& problem) {
  switch (problem.brokenRule) {
    case SavedProxyStateRule::parses:
      return kRestoreFailedPrefix + problem.parserDescription;
    case SavedProxyStateRule::topLevelIsObject:
      return std::nullopt;
    case SavedProxyStateRule::hasOwnershipProof:
      return kNoOwnershipProof;
    case SavedProxyStateRule::validOwnership:
      return kInvalidOwnership;
    case SavedProxyStateRule::validOwnerPid:
      return kInvalidOwnerPid;
    case SavedProxyStateRule::validServices:
      return kInvalidServices;
    case SavedProxyStateRule::validSavedIdentities:
      return kInvalidSavedIdentities;
  }
  return std::nullopt;
}

std::vector<std::string> proxyRestoreLogLines(const ProxyRestoreResult& result) {
  // What the retirement met on its way comes before how the restore ended.
  std::vector<std::string> lines;
  if (!result.retirement.strandedName.empty()) lines.emplace_back(kStranded);
  if (!result.retirement.directoryFlush) lines.emplace_back(kDirectoryFlushFailed);

  switch (result.outcome) {
    case ProxyRestoreOutcome::restored:
    case ProxyRestoreOutcome::noSnapshot:
    case ProxyRestoreOutcome::notAllRestored:
      break;
    case ProxyRestoreOutcome::unreadableSnapshot:
      if (isResourceShortage(result.error)) {
        lines.push_back(kCouldNotBeReadPrefix + platform::errorDescription(result.error) + kCouldNotBeReadSuffix);
      } else {
        lines.emplace_back(kNotSafeReadable);
      }
      break;
    case ProxyRestoreOutcome::invalidSnapshot:
      if (auto line = savedProxyStateProblemLine(result.problem)) lines.push_back(std::move(*line));
      break;
    case ProxyRestoreOutcome::currentIdentitiesUnavailable:
      lines.emplace_back(kCurrentIdentitiesUnavailable);
      break;
    case ProxyRestoreOutcome::currentServiceStillOwnsProxy:
      lines.emplace_back(kCurrentServiceStillOwns);
      break;
    case ProxyRestoreOutcome::removerFailed:
      lines.push_back(kCouldNotRetirePrefix + platform::errorDescription(result.error));
      break;
    case ProxyRestoreOutcome::retirementRefused:
      lines.emplace_back(kIdentityChanged);
      break;
    case ProxyRestoreOutcome::stillExistsAfterRemoval:
      lines.emplace_back(kStillExists);
      break;
  }
  return lines;
}

bool logProxyRestore(const ProxyRestoreResult& result) {
  for (const auto& line : proxyRestoreLogLines(result)) platform::log(line);
  return static_cast<bool>(result);
}

}  // namespace talven::proxy
