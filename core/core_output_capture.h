// The bounded capture of a core's standard output and standard error, the
// record that ties a tracked core to its capture, and the status handed to
// the user interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/error_or.h"
#include "platform/process.h"

namespace talven::core {

// Shared by the launcher and the tracked-core record; the pipes' readability
// handlers hold it only weakly, so a released capture drops late output.
class CoreOutputCapture : public std::enable_shared_from_this<CoreOutputCapture> {
 public:
  static constexpr std::size_t maximumBufferedBytes = 65536;

  // Creates both pipes and installs their readability handlers; the errno of
  // the pipe that could not be made otherwise.
  static platform::ErrorOr<std::shared_ptr<CoreOutputCapture>> create();
  ~CoreOutputCapture();

  const std::shared_ptr<platform::Pipe>& standardOutputPipe() const { return standardOutputPipe_; }
  const std::shared_ptr<platform::Pipe>& standardErrorPipe() const { return standardErrorPipe_; }

  // Stops capturing: removes both handlers, then closes both reading ends.
  // Unread bytes in the pipes are discarded; buffered bytes stay.
  void closeAfterExit();

  // Drains both buffers under one acquisition of the lock.
  struct TakenOutput {
    std::string standardOutput;
    std::string standardError;
  };
  TakenOutput takeOutput(bool flushIncomplete);

  // Appends a chunk and keeps the last `maximumBufferedBytes`, starting on a
  // character boundary after a trim. Caller holds the lock.
  static void append(const std::uint8_t* bytes, std::size_t count, platform::Bytes& buffer);
  // Length of the longest prefix that does not end inside a UTF-8 sequence.
  static std::size_t completeUTF8PrefixLength(const platform::Bytes& buffer);
  // Removes the decodable prefix (all of it when flushing) and returns it as
  // text with U+FFFD for invalid sequences. Caller holds the lock.
  static std::string decodeAvailableUTF8(platform::Bytes& buffer, bool flushIncomplete);

 private:
  CoreOutputCapture() = default;
  void installHandlers();

  std::shared_ptr<platform::Pipe> standardOutputPipe_;
  std::shared_ptr<platform::Pipe> standardErrorPipe_;
  std::mutex lock_;
  platform::Bytes standardOutputData_;
  platform::Bytes standardErrorData_;
};

struct CoreProcessStatus {
  bool isRunning = false;
  std::optional<std::int32_t> exitCode;  // absent while running
  std::string standardOutput;
  std::string standardError;
};

// One launched and tracked core; owned by the tracked-core table.
struct NativeOwnedCoreProcess {
  std::shared_ptr<platform::Process> process;
  std::string pidRecordContents;
  std::shared_ptr<CoreOutputCapture> outputCapture;

  // A destructive read of the output produced since the previous status.
  CoreProcessStatus takeStatus() const;
};

}  // namespace talven::core
