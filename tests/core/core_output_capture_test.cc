// The bounded output capture, its UTF-8 rules and the status of a core.
#include "core/core_output_capture.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "tests/support/process_test_support.h"
#include "tests/support/test_support.h"

namespace talven::core {
namespace {

using platform::Bytes;
using talven::testing::builtProgram;
using talven::testing::DescriptorsTaken;
using talven::testing::openDescriptorCount;
using talven::testing::startProcessLayer;
using talven::testing::waitUntil;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(CompleteUTF8PrefixLength, HoldsBackOnlyAnIncompleteFinalSequence) {
  const struct {
    std::string bytes;
    std::size_t expected;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},                 // first byte of "é"
      {"a\xC3\xA9", 3},             // "é" complete
      {"\xE2\x82", 0},              // two of the three bytes of "€"
      {"x\xE2\x82\xAC", 4},         // "€" complete
      {"\xF0\x9F\x98", 0},          // three of the four bytes of an emoji
      {"\xF0\x9F\x98\x80", 4},      // the emoji complete
      {"\xC3\xA9\xE2", 2},          // a complete character, then a lone start byte
      {"\x80", 1},                  // a continuation byte first in the buffer
      {"\x80\x80\x80\x80", 4},      // the fourth byte back is a continuation too
      {"a\x80\x80\x80", 4},         // ASCII three steps back needs nothing
      {"\xC0", 1},                  // never a sequence start
      {"\xF5\x80", 2},              // beyond U+10FFFF: not a sequence start
      {"\xF0\x80\x80", 0},          // a 4-byte start three steps back, still short
      {"\xE2\x80\x80\x80", 4},      // too many continuation bytes: examined no further
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoreOutputCapture::completeUTF8PrefixLength(bytesOf(c.bytes)), c.expected)
        << ::testing::PrintToString(c.bytes);
  }
}

// The rule in its plainest form, to compare the capture's own against.
Bytes appendedByTheRule(Bytes buffer, const Bytes& chunk) {
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  if (buffer.size() <= CoreOutputCapture::maximumBufferedBytes) return buffer;
  buffer.erase(buffer.begin(), buffer.end() - CoreOutputCapture::maximumBufferedBytes);
  while (!buffer.empty() && (buffer.front() & 0xC0) == 0x80) buffer.erase(buffer.begin());
  return buffer;
}

TEST(CaptureAppend, KeepsTheLastBytesAndStartsOnACharacterBoundaryAfterATrim) {
  const std::size_t bound = CoreOutputCapture::maximumBufferedBytes;
  Bytes buffer(bound - 2, 'a');
  CoreOutputCapture::append(reinterpret_cast<const std::uint8_t*>("\xE2\x82\xAC" "b"), 4, buffer);
  // Two bytes were dropped from the front; the buffer still starts with "a".
  EXPECT_EQ(buffer.size(), bound);
  EXPECT_EQ(textOf(buffer).substr(bound - 4), "\xE2\x82\xAC" "b");

  std::string euros;
  for (int index = 0; index < 30000; ++index) euros += "\xE2\x82\xAC";
  Bytes cut;
  CoreOutputCapture::append(reinterpret_cast<const std::uint8_t*>(euros.data()), euros.size(), cut);
  // 65536 is not a multiple of 3: the cut lands inside a character, whose
  // remaining continuation bytes go too.
  EXPECT_EQ(cut.size(), bound / 3 * 3);
  EXPECT_EQ(cut.front(), 0xE2);

  Bytes untrimmed = bytesOf("\x80\x80 short");
  CoreOutputCapture::append(reinterpret_cast<const std::uint8_t*>("!"), 1, untrimmed);
  EXPECT_EQ(textOf(untrimmed), "\x80\x80 short!");  // no trim, so nothing is dropped

  Bytes continuations;
  const Bytes onlyContinuations(bound + 10, 0x80);
  CoreOutputCapture::append(onlyContinuations.data(), onlyContinuations.size(), continuations);
  EXPECT_TRUE(continuations.empty());
}

// Random chunk sizes and bytes drawn from a mix of ASCII, start and
// continuation bytes give the same buffer as the plain rule, every time.
TEST(CaptureAppend, AgreesWithThePlainRuleOnRandomChunks) {
  std::mt19937 random(20240611);
  const std::uint8_t alphabet[] = {'a', 0x80, 0xBF, 0xC3, 0xE2, 0xF0, 0xFF};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<std::size_t> size(0, 90000);
  Bytes buffer;
  Bytes expected;
  for (int round = 0; round < 300; ++round) {
    Bytes chunk(round % 7 == 0 ? size(random) : size(random) % 300);
    for (auto& byte : chunk) byte = alphabet[pick(random)];
    CoreOutputCapture::append(chunk.data(), chunk.size(), buffer);
    expected = appendedByTheRule(std::move(expected), chunk);
    ASSERT_EQ(buffer, expected) << "round " << round;
  }
}

TEST(DecodeAvailableUTF8, TakesTheDecodablePrefixAndHoldsBackTheRest) {
  Bytes buffer = bytesOf("ab\xC3");
  EXPECT_EQ(CoreOutputCapture::decodeAvailableUTF8(buffer, false), "ab");
  EXPECT_EQ(textOf(buffer), "\xC3");
  EXPECT_EQ(CoreOutputCapture::decodeAvailableUTF8(buffer, false), "");
  EXPECT_EQ(textOf(buffer), "\xC3");  // nothing decodable yet: left as it was
  buffer.push_back(0xA9);
  EXPECT_EQ(CoreOutputCapture::decodeAvailableUTF8(buffer, false), "\xC3\xA9");
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(CoreOutputCapture::decodeAvailableUTF8(buffer, true), "");
}

TEST(DecodeAvailableUTF8, ReplacesEachInvalidOrFlushedIncompleteSequence) {
  const struct {
    std::string bytes;
    bool flush;
    std::string text;
  } cases[] = {
      {"x\xF0\x9F\x98", true, "x" + kReplacement},              // incomplete at the end, flushed
      {"\xFF\xFE ok", false, kReplacement + kReplacement + " ok"},
      {"\xE2\x82" "A", false, kReplacement + "A"},               // cut short by an ASCII byte
      {"\xC0\xAF", false, kReplacement + kReplacement},          // overlong form
      {"\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},  // a surrogate
      {"\xF4\x90\x80\x80", false, kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Bytes buffer = bytesOf(c.bytes);
    EXPECT_EQ(CoreOutputCapture::decodeAvailableUTF8(buffer, c.flush), c.text) << ::testing::PrintToString(c.bytes);
    EXPECT_TRUE(buffer.empty());
  }
}

// --- The capture on real pipes ----------------------------------------------

std::shared_ptr<CoreOutputCapture> createdCapture() {
  auto created = CoreOutputCapture::create();
  EXPECT_TRUE(created) << std::strerror(created.error());
  return created ? *created : nullptr;
}

// Out of descriptors, the capture fails with the errno of the pipe that could
// not be made, and a pipe it had made already is closed with it.
TEST(CoreOutputCaptureOnPipes, PipeThatCannotBeMadeFailsWithItsErrnoAndLeavesNoDescriptor) {
  if (const char* reason = DescriptorsTaken::unavailableReason()) GTEST_SKIP() << reason;
  startProcessLayer();
  struct Case {
    std::size_t freeDescriptors;
    const char* failingPipe;
  };
  const Case cases[] = {{0, "standard output"}, {1, "standard output"}, {2, "standard error"},
                        {3, "standard error"}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.failingPipe);
    SCOPED_TRACE(testCase.freeDescriptors);
    const int descriptorsBefore = openDescriptorCount();
    {
      const DescriptorsTaken taken(testCase.freeDescriptors);
      ASSERT_TRUE(taken.ready());
      const auto created = CoreOutputCapture::create();
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), EMFILE);
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  }
  EXPECT_TRUE(createdCapture()) << "the limit was given back";
}

// Writes into the capture's own pipe, the way a core does.
void writeTo(const std::shared_ptr<platform::Pipe>& pipe, const std::string& bytes) {
  ASSERT_EQ(::write(pipe->writingDescriptor(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Takes statuses until one has standard-output text.
std::string nextOutput(CoreOutputCapture& capture) {
  std::string text;
  waitUntil([&] {
    text = capture.takeOutput(false).standardOutput;
    return !text.empty();
  });
  return text;
}

// A character split across two writes is held back whole and handed over,
// complete, by the next read; every read is destructive.
TEST(CoreOutputCaptureOnPipes, SplitCharacterArrivesCompleteInTheNextRead) {
  auto capture = createdCapture();
  ASSERT_TRUE(capture);
  writeTo(capture->standardOutputPipe(), "ab\xC3");
  EXPECT_EQ(nextOutput(*capture), "ab");
  writeTo(capture->standardOutputPipe(), "\xA9z");
  EXPECT_EQ(nextOutput(*capture), "\xC3\xA9z");
  EXPECT_EQ(capture->takeOutput(true).standardOutput, "");
  capture->standardOutputPipe()->closeWritingEnd();
  capture->standardErrorPipe()->closeWritingEnd();
  capture->closeAfterExit();
}

// After closeAfterExit bytes still in the pipe are dropped; what was already
// buffered stays readable; no descriptor of the capture is left open.
TEST(CoreOutputCaptureOnPipes, CloseAfterExitKeepsTheBufferAndClosesEveryDescriptor) {
  startProcessLayer();
  const int descriptorsBefore = openDescriptorCount();
  auto capture = createdCapture();
  writeTo(capture->standardErrorPipe(), "kept \xC3");
  // "kept " is taken once it has arrived; the start byte is held back.
  ASSERT_TRUE(waitUntil([&] { return !capture->takeOutput(false).standardError.empty(); }));
  capture->standardOutputPipe()->closeWritingEnd();
  capture->closeAfterExit();
  EXPECT_EQ(capture->takeOutput(true).standardError, kReplacement);
  capture->standardErrorPipe()->closeWritingEnd();
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

// --- The status of a real child ---------------------------------------------

std::string childProgram() { return builtProgram("talven-process-test-child"); }

// A child attached to a capture as the launcher attaches a core.
NativeOwnedCoreProcess startCapturedChild(std::vector<std::string> arguments) {
  auto capture = createdCapture();
  auto process = std::make_shared<platform::Process>();
  process->setExecutablePath(childProgram());
  process->setArguments(std::move(arguments));
  process->setStandardInputToNullDevice();
  process->setStandardOutput(capture->standardOutputPipe());
  process->setStandardError(capture->standardErrorPipe());
  const auto failure = process->launch();
  EXPECT_FALSE(failure);
  capture->standardOutputPipe()->closeWritingEnd();
  capture->standardErrorPipe()->closeWritingEnd();
  return NativeOwnedCoreProcess{process, "v2 2 1 0\n", capture};
}

// While running there is no exit code; once the child has ended the status
// reports it with everything the child wrote, an incomplete final character
// flushed as U+FFFD; the next status returns nothing again.
TEST(NativeOwnedCoreProcess, StatusReportsTheExitAndFlushesTheLastCharacterOnce) {
  auto core = startCapturedChild({"print", "last \xC3", "trouble \xE2\x82", "3"});
  core.process->waitUntilExit();
  CoreProcessStatus ended = core.takeStatus();
  EXPECT_FALSE(ended.isRunning);
  ASSERT_TRUE(ended.exitCode);
  EXPECT_EQ(*ended.exitCode, 3);
  EXPECT_EQ(ended.standardOutput, "last " + kReplacement);
  EXPECT_EQ(ended.standardError, "trouble " + kReplacement);
  const CoreProcessStatus again = core.takeStatus();
  EXPECT_EQ(again.standardOutput, "");
  EXPECT_EQ(again.standardError, "");
  EXPECT_EQ(again.exitCode, 3);
  core.outputCapture->closeAfterExit();
}

// While the core runs, a character it has only begun is held back, never
// flushed as U+FFFD: its remaining bytes may still come.
TEST(NativeOwnedCoreProcess, StatusWhileRunningHoldsBackAnIncompleteCharacter) {
  auto capture = createdCapture();
  ASSERT_TRUE(capture);
  auto process = std::make_shared<platform::Process>();
  process->setExecutablePath(childProgram());
  process->setArguments({"pause"});
  ASSERT_FALSE(process->launch());
  NativeOwnedCoreProcess core{process, "v2 2 1 0\n", capture};
  writeTo(capture->standardOutputPipe(), "ab\xC3");
  std::string seen;
  ASSERT_TRUE(waitUntil([&] {
    const CoreProcessStatus status = core.takeStatus();
    EXPECT_TRUE(status.isRunning);
    seen += status.standardOutput;
    return !seen.empty();
  }));
  EXPECT_EQ(seen, "ab");
  writeTo(capture->standardOutputPipe(), "\xA9");
  seen.clear();
  ASSERT_TRUE(waitUntil([&] {
    seen += core.takeStatus().standardOutput;
    return !seen.empty();
  }));
  EXPECT_EQ(seen, "\xC3\xA9");
  process->terminate();
  process->waitUntilExit();
  capture->standardOutputPipe()->closeWritingEnd();
  capture->standardErrorPipe()->closeWritingEnd();
  capture->closeAfterExit();
}

TEST(NativeOwnedCoreProcess, ExitCodeIsAbsentWhileRunningThenTheEndingSignal) {
  auto core = startCapturedChild({"pause"});
  const CoreProcessStatus running = core.takeStatus();
  EXPECT_TRUE(running.isRunning);
  EXPECT_FALSE(running.exitCode);
  core.process->terminate();
  core.process->waitUntilExit();
  const CoreProcessStatus ended = core.takeStatus();
  EXPECT_FALSE(ended.isRunning);
  EXPECT_EQ(ended.exitCode, 15);
  core.outputCapture->closeAfterExit();
}

// Each stream is bounded on its own: a flood of three-byte characters on
// standard output keeps its last whole characters within 65536 bytes, while
// standard error keeps its few bytes.
TEST(NativeOwnedCoreProcess, StreamsAreBoundedIndependentlyOnCharacterBoundaries) {
  std::string euros;
  for (int index = 0; index < 33333; ++index) euros += "\xE2\x82\xAC";  // 99999 bytes
  auto core = startCapturedChild({"print", euros + "end", "only this", "0"});
  core.process->waitUntilExit();
  const CoreProcessStatus status = core.takeStatus();
  const std::size_t bound = CoreOutputCapture::maximumBufferedBytes;
  // The last 65536 bytes start on the final byte of a character ("end"
  // shifts the cut), and that continuation byte is dropped.
  std::string expected;
  for (std::size_t index = 0; index < (bound - 3) / 3; ++index) expected += "\xE2\x82\xAC";
  expected += "end";
  EXPECT_EQ(status.standardOutput.size(), expected.size());
  EXPECT_EQ(status.standardOutput, expected);
  EXPECT_EQ(status.standardError, "only this");
  core.outputCapture->closeAfterExit();
}

// Statuses taken while a child floods, a close in the middle of the flood,
// and the capture released while its handler may be running: the reader and
// the closing never race (run under ThreadSanitizer), and no descriptor stays.
TEST(NativeOwnedCoreProcess, CloseAndReleaseWhileTheChildFloodsAreSafe) {
  startProcessLayer();
  const int descriptorsBefore = openDescriptorCount();
  for (int round = 0; round < 20; ++round) {
    auto core = startCapturedChild({"flood", std::to_string(1LL << 30)});
    std::size_t taken = 0;
    ASSERT_TRUE(waitUntil([&] {
      taken += core.takeStatus().standardOutput.size();
      return taken > 100000;
    }));
    std::thread reader([&] {
      for (int read = 0; read < 50; ++read) core.takeStatus();
    });
    if (round % 2 == 0) core.outputCapture->closeAfterExit();
    reader.join();
    if (round % 2 == 1) core.outputCapture.reset();  // released mid-flood, never closed explicitly
    core.process->sendSignal(9);  // may have ended already on the closed pipe
    core.process->waitUntilExit();
  }
  // A capture released mid-flood drains its pipe to the end before closing it.
  EXPECT_TRUE(waitUntil([&] { return openDescriptorCount() == descriptorsBefore; }));
}

}  // namespace
}  // namespace talven::core
