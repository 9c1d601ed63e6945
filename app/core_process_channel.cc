#include "app/core_process_channel.h"

#include <exception>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "core/core_pid_error.h"
#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "core/runtime_directory.h"
#include "platform/application.h"
#include "platform/file_system.h"
#include "platform/main_queue.h"
#include "proxy/network_service_identities.h"

namespace talven::app {

using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;
using platform::flutter::MethodCall;
using platform::flutter::MethodResult;

namespace {

// The channel's error table: code and message of every failure it replies.
struct ChannelError {
  const char* code;
  const char* message;
};
constexpr ChannelError kCoreProcessUnavailable{"core_process_unavailable",
                                               "TALVEN process lifecycle delegate is unavailable"};
constexpr ChannelError kApplicationTerminationPending{"application_termination_pending",
                                                      "TALVEN is already committed to application termination"};
constexpr ChannelError kInvalidProxyLifecycleToken{"invalid_proxy_lifecycle_token",
                                                   "A proxy lifecycle token is required"};
constexpr ChannelError kNetworkServiceIdentitiesUnavailable{
    "network_service_identities_unavailable", "Stable macOS network-service identities are unavailable"};
constexpr ChannelError kInvalidCoreProcessArguments{"invalid_core_process_arguments",
                                                    "An absolute runtime directory is required"};
constexpr ChannelError kInvalidCorePidRecord{"invalid_core_pid_record",
                                             "The expected VeyraCore PID record is required"};
constexpr ChannelError kCoreLaunchFailed{"core_launch_failed",
                                         "VeyraCore could not be launched with a durable identity"};

void replyError(const MethodResult& result, const ChannelError& error,
                const EncodableValue& details = EncodableValue()) {
  result.error(error.code, std::string(error.message), details);
}

// The text under `key` when the arguments are a map with text keys that
// holds one. A map with any other key is no argument map at all, so it fails
// the first key its method reads, whatever else it holds.
std::optional<std::string> textArgument(const EncodableValue& arguments, const char* key) {
  const auto* map = arguments.getIf<EncodableMap>();
  if (map == nullptr) return std::nullopt;
  for (const auto& [name, value] : *map) {
    if (name.getIf<std::string>() == nullptr) return std::nullopt;
  }
  const auto entry = map->find(EncodableValue(key));
  if (entry == map->end()) return std::nullopt;
  if (const auto* text = entry->second.getIf<std::string>()) return *text;
  return std::nullopt;
}

using Reply = std::function<void(const MethodResult&)>;

Reply successReply(EncodableValue value) {
  return [value = std::move(value)](const MethodResult& result) { result.success(value); };
}

Reply errorReply(const ChannelError& error, EncodableValue details = EncodableValue()) {
  return [error, details = std::move(details)](const MethodResult& result) { replyError(result, error, details); };
}

// What a method reads of its arguments before any work is handed on.
enum class ArgumentCheck {
  none,
  token,               // "token": non-empty text
  directory,           // "directory": an absolute path
  directoryAndRecord,  // the same, then "expectedContents": text
};

// Arguments that passed their method's check.
struct CheckedArguments {
  std::string token;
  std::string directory;  // standardised
  std::string expectedContents;
};

// The failure of a method's check, or none when `checked` is filled in.
std::optional<ChannelError> checkArguments(ArgumentCheck check, const EncodableValue& arguments,
                                           CheckedArguments& checked) {
  if (check == ArgumentCheck::none) return std::nullopt;
  if (check == ArgumentCheck::token) {
    const auto token = textArgument(arguments, "token");
    if (!token || token->empty()) return kInvalidProxyLifecycleToken;
    checked.token = *token;
    return std::nullopt;
  }
  const auto directory = textArgument(arguments, "directory");
  // No path holds a NUL: the system would read only the part before it.
  if (!directory || directory->empty() || !platform::isAbsolutePath(*directory) ||
      directory->find('\0') != std::string::npos) {
    return kInvalidCoreProcessArguments;
  }
  checked.directory = platform::standardizedAbsolutePath(*directory);
  if (check == ArgumentCheck::directoryAndRecord) {
    const auto contents = textArgument(arguments, "expectedContents");
    if (!contents) return kInvalidCorePidRecord;
    checked.expectedContents = *contents;
  }
  return std::nullopt;
}

// One row a method: what it checks, where its work runs and the work, which
// computes the reply on the core-process queue.
struct MethodRow {
  const char* name;
  ArgumentCheck check;
  // True for the one method that the main thread hands over synchronously.
  bool waitsForTheQueue;
  Reply (*work)(AppDelegate&, const CheckedArguments&);
};

Reply launch(AppDelegate& delegate, const CheckedArguments& arguments) {
  try {
    const auto launched = delegate.launchOwnedCore(arguments.directory);
    EncodableMap reply{{EncodableValue("pid"), EncodableValue::fromInteger(launched.pid)},
                       {EncodableValue("pidRecordContents"), EncodableValue(launched.pidRecordContents)}};
    return successReply(EncodableValue(std::move(reply)));
  } catch (const std::exception& failure) {
    return errorReply(kCoreLaunchFailed, EncodableValue(std::string(failure.what())));
  }
}

Reply listIdentities(AppDelegate&, const CheckedArguments&) {
  const auto identities = proxy::currentNetworkServiceIdentities();
  if (!identities) return errorReply(kNetworkServiceIdentitiesUnavailable);
  EncodableMap map;
  for (const auto& [name, identifier] : *identities) map[EncodableValue(name)] = EncodableValue(identifier);
  return successReply(EncodableValue(std::move(map)));
}

constexpr MethodRow kMethods[] = {
    {"beginProxyLifecycleTransaction", ArgumentCheck::none, true,
     [](AppDelegate& delegate, const CheckedArguments&) {
       const auto token = delegate.beginProxyLifecycleTransaction();
       return token ? successReply(EncodableValue(*token)) : errorReply(kApplicationTerminationPending);
     }},
    {"endProxyLifecycleTransaction", ArgumentCheck::token, false,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       return successReply(EncodableValue(delegate.endProxyLifecycleTransaction(arguments.token)));
     }},
    {"listNetworkServiceIdentities", ArgumentCheck::none, false, listIdentities},
    {"launchOwnedCore", ArgumentCheck::directory, false, launch},
    {"ownedCoreStatus", ArgumentCheck::directoryAndRecord, false,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       const auto status = delegate.statusForOwnedCore(arguments.directory, arguments.expectedContents);
       return successReply(status ? EncodableValue(status->dictionary()) : EncodableValue());
     }},
    {"terminateOwnedCore", ArgumentCheck::directory, false,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       return successReply(EncodableValue(delegate.terminateOwnedCore(arguments.directory)));
     }},
    {"terminateOwnedCoreRecord", ArgumentCheck::directoryAndRecord, false,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       return successReply(
           EncodableValue(delegate.terminateOwnedCoreRecord(arguments.directory, arguments.expectedContents)));
     }},
    {"removeOwnedCorePidRecord", ArgumentCheck::directoryAndRecord, false,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       return successReply(
           EncodableValue(delegate.removeOwnedCorePidRecord(arguments.directory, arguments.expectedContents)));
     }},
};

const MethodRow* findMethod(const std::string& name) {
  for (const auto& row : kMethods) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<core::CoreProcessStatus> AppDelegate::statusForOwnedCore(const std::string& directory,
                                                                       const std::string& expectedContents) {
  const auto entry = ownedCoreProcesses.find(platform::standardizedAbsolutePath(directory));
  if (entry == ownedCoreProcesses.end() || entry->second.pidRecordContents != expectedContents) return std::nullopt;
  return entry->second.takeStatus();
}

bool AppDelegate::removeOwnedCorePidRecord(const std::string& directory, const std::string& expectedContents) {
  // A text that is not a record never names a file to remove.
  if (!core::CorePidRecord::fromText(expectedContents)) return false;
  const std::string pidFile = core::corePidRecordPathIn(directory);
  if (!core::removePidFileIfMatching(pidFile, expectedContents)) return false;
  forgetTrackedCore(directory, expectedContents);
  return true;
}

void handleCoreProcessMethodCall(const MethodCall& call, MethodResult result) {
  auto* delegate = dynamic_cast<AppDelegate*>(platform::Application::shared().delegate());
  if (delegate == nullptr) {
    replyError(result, kCoreProcessUnavailable);
    return;
  }
  const MethodRow* row = findMethod(call.method);
  CheckedArguments arguments;
  // A name we do not serve is still checked for a runtime directory first.
  if (const auto failure = checkArguments(row ? row->check : ArgumentCheck::directory, call.arguments, arguments)) {
    replyError(result, *failure);
    return;
  }
  if (row == nullptr) {
    result.notImplemented();
    return;
  }
  if (row->waitsForTheQueue) {
    Reply reply;
    delegate->performCoreProcessOperationAndWait([&] { reply = row->work(*delegate, arguments); });
    reply(result);
    return;
  }
  // The reply goes back to the main thread in the order the work finished,
  // which on a serial queue is the order of the calls.
  delegate->enqueueCoreProcessOperation(
      [delegate, work = row->work, arguments = std::move(arguments), result = std::move(result)]() mutable {
        auto reply = work(*delegate, arguments);
        platform::postToMainQueue([result = std::move(result), reply = std::move(reply)] { reply(result); });
      });
}

}  // namespace talven::app
