/*
 * Checks which log lines a finished proxy restore produces, and in what order. Small builders fill
 * ProxyRestoreResult values by hand, so no restore runs and no snapshot is needed. One test feeds
 * a table of such results to proxyRestoreLogLines and compares the returned lines as a whole; the
 * other passes results to logProxyRestore and checks both the captured log and the bool it
 * answers.
 */
#include "proxy/proxy_restore_log.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/test_support.h"

namespace talven::proxy {
namespace {

using Lines = std::vector<std::string>;

// These texts are compared in full, prefix and punctuation included, so rewording a message in the
// code under test means changing it here too.
constexpr const char kNotSafeReadable[] = "[AppDelegate] Proxy restore state is not a safe readable regular file";
constexpr const char kIdentityChanged[] = "[AppDelegate] Proxy restore state identity changed before removal";
constexpr const char kStillExists[] = "[AppDelegate] Proxy restore state still exists after removal";
constexpr const char kFlushFailed[] = "[AppDelegate] Proxy restore state directory flush failed";
constexpr const char kStranded[] =
    "[AppDelegate] Replaced proxy restore state could not be put back; preserving it under a hidden name";

// The base of the other two builders. An error of 0 means the outcome carries no errno; only the
// unreadable-snapshot and remover rows pass one.
ProxyRestoreResult result(ProxyRestoreOutcome outcome, int error = 0) {
  ProxyRestoreResult made;
  made.outcome = outcome;
  made.error = error;
  return made;
}

// The description is filled only for a parse failure, where it becomes the end of the logged line;
// for the other rules the rule alone selects the text.
ProxyRestoreResult invalid(SavedProxyStateRule rule, std::string parserDescription = {}) {
  ProxyRestoreResult made = result(ProxyRestoreOutcome::invalidSnapshot);
  made.problem = {rule, std::move(parserDescription)};
  return made;
}

// Builds a result that got as far as retiring the snapshot. An empty strandedName means no file
// was left under a hidden name, and a flushError of 0 means the directory flush did not fail.
ProxyRestoreResult retired(ProxyRestoreOutcome outcome, const std::string& strandedName, int flushError) {
  ProxyRestoreResult made = result(outcome);
  // Only a refusal counts as not retired. stillExistsAfterRemoval therefore carries retired =
  // true, even though a file was found at the path afterwards.
  made.retirement.retired = outcome != ProxyRestoreOutcome::retirementRefused;
  made.retirement.strandedName = strandedName;
  // With 0 the field keeps its default value, and the rows built that way expect no flush line.
  if (flushError != 0) made.retirement.directoryFlush = platform::SystemResult::failure(flushError);
  return made;
}

// Every way a restore ends, with the exact lines its callers write for it:
// the errno picks the unreadable file's line and completes the remover's, and
// what the retirement met comes before how the restore ended.
TEST(ProxyRestoreLogLines, EachOutcomeWithItsLinesInOrder) {
  // An empty list is a real expectation: notAllRestored and a top-level array must stay silent,
  // not merely log something else. For an unreadable snapshot ELOOP, EPERM and EIO share one line,
  // while EMFILE, ENFILE and ENOMEM put the system's wording of the error into theirs. Where two
  // lines are listed their order counts, so a failed flush must precede the line about the file
  // still existing.
  const struct {
    const char* what;
    ProxyRestoreResult result;
    Lines lines;
  } cases[] = {
      {"restored", result(ProxyRestoreOutcome::restored), {}},
      {"restored, the flush failed", retired(ProxyRestoreOutcome::restored, "", EIO), {kFlushFailed}},
      {"no snapshot", result(ProxyRestoreOutcome::noSnapshot), {}},
      {"a link", result(ProxyRestoreOutcome::unreadableSnapshot, ELOOP), {kNotSafeReadable}},
      {"not a file to trust", result(ProxyRestoreOutcome::unreadableSnapshot, EPERM), {kNotSafeReadable}},
      {"a short read", result(ProxyRestoreOutcome::unreadableSnapshot, EIO), {kNotSafeReadable}},
      {"no descriptor",
       result(ProxyRestoreOutcome::unreadableSnapshot, EMFILE),
       {"[AppDelegate] Proxy restore state could not be read: Too many open files; preserving it"}},
      {"no descriptor in the system",
       result(ProxyRestoreOutcome::unreadableSnapshot, ENFILE),
       {"[AppDelegate] Proxy restore state could not be read: Too many open files in system; preserving it"}},
      {"no memory",
       result(ProxyRestoreOutcome::unreadableSnapshot, ENOMEM),
       {"[AppDelegate] Proxy restore state could not be read: Cannot allocate memory; preserving it"}},
      {"does not parse",
       invalid(SavedProxyStateRule::parses, "syntax error at 1"),
       {"[AppDelegate] Proxy restore failed: syntax error at 1"}},
      {"an array", invalid(SavedProxyStateRule::topLevelIsObject), {}},
      {"no ownership proof",
       invalid(SavedProxyStateRule::hasOwnershipProof),
       {"[AppDelegate] Proxy restore state has no ownership proof; preserving it"}},
      {"ownership",
       invalid(SavedProxyStateRule::validOwnership),
       {"[AppDelegate] Proxy restore ownership metadata is invalid; preserving it"}},
      {"owner pid",
       invalid(SavedProxyStateRule::validOwnerPid),
       {"[AppDelegate] Proxy restore owner PID metadata is invalid; preserving it"}},
      {"services",
       invalid(SavedProxyStateRule::validServices),
       {"[AppDelegate] Proxy restore service snapshot is invalid; preserving it"}},
      {"saved identities",
       invalid(SavedProxyStateRule::validSavedIdentities),
       {"[AppDelegate] Stable network-service identity snapshot is invalid; preserving it"}},
      {"current identities",
       result(ProxyRestoreOutcome::currentIdentitiesUnavailable),
       {"[AppDelegate] Current stable network-service identities are unavailable"}},
      {"a command failed", result(ProxyRestoreOutcome::notAllRestored), {}},
      {"still ours",
       result(ProxyRestoreOutcome::currentServiceStillOwnsProxy),
       {"[AppDelegate] A current network service still owns the TALVEN proxy; preserving the snapshot because "
        "the saved service may have been renamed"}},
      {"the remover failed",
       result(ProxyRestoreOutcome::removerFailed, EACCES),
       {"[AppDelegate] Could not retire restored proxy state: Permission denied"}},
      {"refused", retired(ProxyRestoreOutcome::retirementRefused, "", 0), {kIdentityChanged}},
      {"refused, a writer's file stranded",
       retired(ProxyRestoreOutcome::retirementRefused, ".system_proxy.json.retiring-x", 0),
       {kStranded, kIdentityChanged}},
      {"still there", retired(ProxyRestoreOutcome::stillExistsAfterRemoval, "", 0), {kStillExists}},
      {"still there, the flush failed",
       retired(ProxyRestoreOutcome::stillExistsAfterRemoval, "", EIO),
       {kFlushFailed, kStillExists}},
  };
  // The whole vectors are compared, so a missing, extra or swapped line fails the row, and its
  // label tells which one.
  for (const auto& c : cases) {
    EXPECT_EQ(proxyRestoreLogLines(c.result), c.lines) << c.what;
  }
}

// The one call both callers make: the lines go to the log, and the answer is
// whether the snapshot was restored, whatever was logged on the way.
TEST(LogProxyRestore, WritesTheLinesAndAnswersWhetherItRestored) {
  // The capture has to exist before the first call, and it gathers the lines of all three calls.
  talven::testing::LogCapture log;
  // A failed flush is logged but does not turn a restored outcome into a failure.
  EXPECT_TRUE(logProxyRestore(retired(ProxyRestoreOutcome::restored, "", EIO)));
  EXPECT_FALSE(logProxyRestore(retired(ProxyRestoreOutcome::stillExistsAfterRemoval, "", 0)));
  EXPECT_FALSE(logProxyRestore(result(ProxyRestoreOutcome::notAllRestored)));
  // Three calls leave two lines, because notAllRestored adds none of its own.
  EXPECT_EQ(log.lines(), (Lines{kFlushFailed, kStillExists}));
}

}  // namespace
}  // namespace talven::proxy
