#include "app/core_process_channel.h"

#include <exception>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "core/core_pid_error.h"
#include "core/pid_record.h"
#include "core/pid_record_store.h"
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

// Runs `operation` on the core-process queue and replies its outcome on the
// main thread. Queued replies therefore keep the order of their calls.
template <typename Operation>
void enqueueReplying(AppDelegate& delegate, MethodResult result, Operation operation) {
  delegate.enqueueCoreProcessOperation([result = std::move(result), operation = std::move(operation)]() mutable {
    auto reply = operation();
    platform::postToMainQueue([result = std::move(result), reply = std::move(reply)] { reply(result); });
  });
}

using Reply = std::function<void(const MethodResult&)>;

Reply successReply(EncodableValue value) {
  return [value = std::move(value)](const MethodResult& result) { result.success(value); };
}

Reply errorReply(const ChannelError& error, EncodableValue details = EncodableValue()) {
  return [error, details = std::move(details)](const MethodResult& result) { replyError(result, error, details); };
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
  const std::string pidFile = platform::appendPathComponent(directory, core::kCorePidRecordName);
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
  const std::string& method = call.method;

  if (method == "beginProxyLifecycleTransaction") {
    std::optional<std::string> token;
    delegate->performCoreProcessOperationAndWait([&] { token = delegate->beginProxyLifecycleTransaction(); });
    if (token) {
      result.success(EncodableValue(*token));
    } else {
      replyError(result, kApplicationTerminationPending);
    }
    return;
  }

  if (method == "endProxyLifecycleTransaction") {
    const auto token = textArgument(call.arguments, "token");
    if (!token || token->empty()) {
      replyError(result, kInvalidProxyLifecycleToken);
      return;
    }
    enqueueReplying(*delegate, std::move(result), [delegate, token = *token] {
      return successReply(EncodableValue(delegate->endProxyLifecycleTransaction(token)));
    });
    return;
  }

  if (method == "listNetworkServiceIdentities") {
    enqueueReplying(*delegate, std::move(result), [] {
      const auto identities = proxy::currentNetworkServiceIdentities();
      if (!identities) return errorReply(kNetworkServiceIdentitiesUnavailable);
      EncodableMap map;
      for (const auto& [name, identifier] : *identities) map[EncodableValue(name)] = EncodableValue(identifier);
      return successReply(EncodableValue(std::move(map)));
    });
    return;
  }

  // Every other method names a runtime directory first, even one we do not serve.
  const auto requestedDirectory = textArgument(call.arguments, "directory");
  // No path holds a NUL: the system would read only the part before it.
  if (!requestedDirectory || requestedDirectory->empty() || !platform::isAbsolutePath(*requestedDirectory) ||
      requestedDirectory->find('\0') != std::string::npos) {
    replyError(result, kInvalidCoreProcessArguments);
    return;
  }
  const std::string directory = platform::standardizedAbsolutePath(*requestedDirectory);

  const bool readsRecord = method == "ownedCoreStatus" || method == "terminateOwnedCoreRecord" ||
                           method == "removeOwnedCorePidRecord";
  std::string expectedContents;
  if (readsRecord) {
    const auto contents = textArgument(call.arguments, "expectedContents");
    if (!contents) {
      replyError(result, kInvalidCorePidRecord);
      return;
    }
    expectedContents = *contents;
  }

  if (method == "launchOwnedCore") {
    enqueueReplying(*delegate, std::move(result), [delegate, directory] {
      try {
        const auto launched = delegate->launchOwnedCore(directory);
        EncodableMap reply{{EncodableValue("pid"), EncodableValue::fromInteger(launched.pid)},
                           {EncodableValue("pidRecordContents"), EncodableValue(launched.pidRecordContents)}};
        return successReply(EncodableValue(std::move(reply)));
      } catch (const std::exception& failure) {
        return errorReply(kCoreLaunchFailed, EncodableValue(std::string(failure.what())));
      }
    });
  } else if (method == "ownedCoreStatus") {
    enqueueReplying(*delegate, std::move(result), [delegate, directory, expectedContents] {
      const auto status = delegate->statusForOwnedCore(directory, expectedContents);
      return successReply(status ? EncodableValue(status->dictionary()) : EncodableValue());
    });
  } else if (method == "terminateOwnedCore") {
    enqueueReplying(*delegate, std::move(result), [delegate, directory] {
      return successReply(EncodableValue(delegate->terminateOwnedCore(directory)));
    });
  } else if (method == "terminateOwnedCoreRecord") {
    enqueueReplying(*delegate, std::move(result), [delegate, directory, expectedContents] {
      return successReply(EncodableValue(delegate->terminateOwnedCoreRecord(directory, expectedContents)));
    });
  } else if (method == "removeOwnedCorePidRecord") {
    enqueueReplying(*delegate, std::move(result), [delegate, directory, expectedContents] {
      return successReply(EncodableValue(delegate->removeOwnedCorePidRecord(directory, expectedContents)));
    });
  } else {
    result.notImplemented();
  }
}

}  // namespace talven::app
