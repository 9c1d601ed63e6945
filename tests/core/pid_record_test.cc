// The record's text form, the legacy form, the identity probe's decisions
// (through its replaceable probes) and the match rule.
#include "core/pid_record.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace talven::core {
namespace {

// One row of the parse table: a refused text has nullopt as its record. The text is a std::string
// and not a char pointer, so that a row can carry a NUL byte, and the name labels failures because
// several texts differ just in bytes that do not print.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<CorePidRecord> record;
};

// Every text that is not byte for byte canonical is refused, whatever an
// integer parser would make of it.
TEST(CorePidRecordText, ParsesOnlyCanonicalVersionTwoRecords) {
  // The largest 32-bit signed pid and the largest 64-bit unsigned seconds. The refusal rows use
  // the next number up, 2147483648 and 18446744073709551616, so a parser that wraps or clamps on
  // overflow fails here.
  const std::string maxPid = "2147483647";
  const std::string maxSeconds = "18446744073709551615";
  // The trailing NUL row passes its length by hand: "v2 812 17 0\n" is 12 bytes and the NUL is the
  // 13th. Without the 13 the string would end before the NUL, equal the canonical text and parse.
  const ParseCase cases[] = {
      {"canonical", "v2 812 17 0\n", CorePidRecord(812, 17, 0)},
      {"largest microseconds", "v2 812 17 999999\n", CorePidRecord(812, 17, 999999)},
      {"smallest pid", "v2 2 1 0\n", CorePidRecord(2, 1, 0)},
      {"largest values", "v2 " + maxPid + " " + maxSeconds + " 999999\n",
       CorePidRecord(2147483647, 18446744073709551615ULL, 999999)},
      {"no line feed", "v2 812 17 0", std::nullopt},
      {"carriage return", "v2 812 17 0\r\n", std::nullopt},
      {"second line feed", "v2 812 17 0\n\n", std::nullopt},
      {"space before line feed", "v2 812 17 0 \n", std::nullopt},
      {"leading zero in pid", "v2 0812 17 0\n", std::nullopt},
      {"plus sign", "v2 +812 17 0\n", std::nullopt},
      {"upper-case tag", "V2 812 17 0\n", std::nullopt},
      {"pid 1", "v2 1 17 0\n", std::nullopt},
      {"pid 0", "v2 0 17 0\n", std::nullopt},
      {"negative pid", "v2 -812 17 0\n", std::nullopt},
      {"zero seconds", "v2 812 0 0\n", std::nullopt},
      {"microseconds too large", "v2 812 17 1000000\n", std::nullopt},
      {"leading zero in microseconds", "v2 812 17 00\n", std::nullopt},
      {"leading zero in seconds", "v2 812 017 0\n", std::nullopt},
      {"two spaces", "v2  812 17 0\n", std::nullopt},
      {"leading space", " v2 812 17 0\n", std::nullopt},
      {"five fields", "v2 812 17 0 0\n", std::nullopt},
      {"three fields", "v2 812 17\n", std::nullopt},
      {"pid above 32 bits", "v2 2147483648 17 0\n", std::nullopt},
      {"seconds above 64 bits", "v2 812 18446744073709551616 0\n", std::nullopt},
      {"empty microseconds", "v2 812 17 \n", std::nullopt},
      {"tab separator", "v2\t812 17 0\n", std::nullopt},
      {"other version", "v3 812 17 0\n", std::nullopt},
      {"legacy text", "812\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBFv2 812 17 0\n", std::nullopt},
      {"trailing NUL", std::string("v2 812 17 0\n\0", 13), std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Comparing the optionals checks both outcomes at once: a refusal has to be nullopt, and an
    // accepted text has to yield the exact pid, seconds and microseconds.
    EXPECT_EQ(CorePidRecord::fromText(testCase.text), testCase.record);
  }
}

TEST(CorePidRecordText, SerializesToTheTextItParsesFrom) {
  const CorePidRecord record(812, 17, 0);
  EXPECT_EQ(record.serialized(), "v2 812 17 0\n");
  EXPECT_EQ(record.serialized().size(), 12u);
  const CorePidRecord longest(2147483647, 18446744073709551615ULL, 999999);
  // 2 for the tag, 10 for the pid, 20 for the seconds, 6 for the microseconds, 3 spaces and the
  // line feed make 42, the longest text a valid record can have.
  EXPECT_EQ(longest.serialized().size(), 42u);  // fits the store's 128-byte bound many times
  for (const auto& value : {record, longest, CorePidRecord(2, 1, 1)}) {
    EXPECT_EQ(CorePidRecord::fromText(value.serialized()), value);
  }
}

// The legacy form follows the same strict rules as the current one: a pid from 2 to 2147483647
// without sign or leading zero, then exactly one line feed. The last row refuses a version two
// record, just as the table above refuses "812\n", so no text here is read as both forms.
TEST(LegacyCorePid, RecognisesOnlyTheCanonicalPidLine) {
  const struct {
    std::string text;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {"812\n", 812},
      {"2\n", 2},
      {"2147483647\n", 2147483647},
      {"812", std::nullopt},
      {"0812\n", std::nullopt},
      {"+812\n", std::nullopt},
      {"1\n", std::nullopt},
      {"0\n", std::nullopt},
      {"-5\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"812\r\n", std::nullopt},
      {"812\n\n", std::nullopt},
      {" 812\n", std::nullopt},
      {"2147483648\n", std::nullopt},
      {"v2 812 17 0\n", std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    EXPECT_EQ(legacyCorePid(testCase.text), testCase.pid);
  }
}

// Scripted probes: each call of the generation probe takes the next reading.
struct ScriptedProbes {
  // Must hold at least one reading, since front() on an empty deque is undefined.
  std::deque<std::optional<CoreProcessGeneration>> generations;
  std::optional<std::string> executablePath;
  // Counts path reads made after the first generation reading and before the second.
  int pathReadsBetweenGenerations = 0;
  int generationReads = 0;

  // The returned callable keeps a pointer to this object, so the object must stay in place and
  // outlive it. The pid asked for is ignored; the script alone decides the answer.
  GenerationForProcess generation() {
    return [this](std::int32_t) {
      ++generationReads;
      auto next = generations.front();
      // The last reading stays queued and answers all later calls. A row with one reading
      // therefore gives the same answer twice, so its refusal cannot come from a difference
      // between the two.
      if (generations.size() > 1) generations.pop_front();
      return next;
    };
  }
  ExecutablePathForProcess path() {
    return [this](std::int32_t) {
      if (generationReads == 1) ++pathReadsBetweenGenerations;
      return executablePath;
    };
  }
};

// The probe's refusals, one per failed step; the readings stand for what a
// racing kernel could answer, which real processes cannot be made to do.
TEST(CurrentCoreProcessIdentity, RefusesEveryInconsistentReading) {
  testing::TemporaryDirectory directory;
  const std::string core = directory.file("VeyraCore");
  const std::string other = directory.file("other");
  // The files have to exist: the rows with a missing running image or a missing expected
  // executable show that a path which does not resolve is refused.
  testing::writeFile(core, "x", 0755);
  testing::writeFile(other, "x", 0755);
  const CoreProcessGeneration reading{4242, 1700, 25};

  const struct {
    const char* name;
    std::deque<std::optional<CoreProcessGeneration>> generations;
    std::optional<std::string> probedPath;
    std::string expectedPath;
    bool confirmed;
  } cases[] = {
      {"consistent readings", {reading, reading}, core, core, true},
      {"process gone before the first reading", {std::nullopt}, core, core, false},
      {"path unreadable", {reading, reading}, std::nullopt, core, false},
      {"process gone before the second reading", {reading, std::nullopt}, core, core, false},
      {"pid reused between the readings", {reading, CoreProcessGeneration{4242, 1800, 0}}, core, core, false},
      {"microseconds differ between the readings", {reading, CoreProcessGeneration{4242, 1700, 26}}, core, core, false},
      {"reading for another pid", {CoreProcessGeneration{4243, 1700, 25}}, core, core, false},
      {"zero start seconds", {CoreProcessGeneration{4242, 0, 25}}, core, core, false},
      {"microseconds out of range", {CoreProcessGeneration{4242, 1700, 1000000}}, core, core, false},
      {"another executable", {reading, reading}, other, core, false},
      {"running image gone", {reading, reading}, directory.file("missing"), core, false},
      {"expected executable gone", {reading, reading}, core, directory.file("missing"), false},
      {"empty expected path", {reading, reading}, core, "", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Built anew for each row, because the calls use up the script and the counters have to start
    // at 0.
    ScriptedProbes probes{testCase.generations, testCase.probedPath};
    const auto identity = currentCoreProcessIdentity(4242, testCase.expectedPath, probes.generation(), probes.path());
    if (testCase.confirmed) {
      ASSERT_TRUE(identity);
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(*identity, (CoreProcessIdentity{4242, core, 1700, 25}));
      EXPECT_EQ(probes.generationReads, 2);
      EXPECT_EQ(probes.pathReadsBetweenGenerations, 1);  // what makes a reuse during the probe visible
    } else {
      EXPECT_FALSE(identity);
    }
  }
}

// The identity carries the expected path as given, so the match rule can
// compare it as exact text; the canonical form is only used to compare.
TEST(CurrentCoreProcessIdentity, ReportsTheExpectedPathAsGiven) {
  testing::TemporaryDirectory directory;
  testing::writeFile(directory.file("VeyraCore"), "x", 0755);
  // Names the same file as the probed path but differs as text, so returning the canonical or the
  // probed path would fail the last check.
  const std::string spelledOtherwise = directory.path() + "/./VeyraCore";
  ScriptedProbes probes{{CoreProcessGeneration{77, 5, 6}}, directory.file("VeyraCore")};
  const auto identity = currentCoreProcessIdentity(77, spelledOtherwise, probes.generation(), probes.path());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->executablePath, spelledOtherwise);
}

// Starting from a full match on 812, 17 and 5, each later refusal changes one thing: no identity,
// the pid, the seconds, the microseconds, then the path. "/runtime//VeyraCore" would name the same
// file, yet it is refused because paths are compared as text, without resolving them.
TEST(IdentityMatchesRecord, RequiresPidPathTextAndStartTimeAlike) {
  const std::string path = "/runtime/VeyraCore";
  const CorePidRecord record(812, 17, 5);
  const CoreProcessIdentity identity{812, path, 17, 5};
  EXPECT_TRUE(identityMatchesRecord(identity, record, path));
  EXPECT_FALSE(identityMatchesRecord(std::nullopt, record, path));
  EXPECT_FALSE(identityMatchesRecord(CoreProcessIdentity{813, path, 17, 5}, record, path));
  EXPECT_FALSE(identityMatchesRecord(CoreProcessIdentity{812, path, 18, 5}, record, path));
  EXPECT_FALSE(identityMatchesRecord(CoreProcessIdentity{812, path, 17, 6}, record, path));
  EXPECT_FALSE(identityMatchesRecord(CoreProcessIdentity{812, "/runtime//VeyraCore", 17, 5}, record, path));
}

}  // namespace
}  // namespace talven::core
