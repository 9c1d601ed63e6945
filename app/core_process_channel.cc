#include "app/core_process_channel.h"

#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "channel/core_process_methods.h"
#include "core/core_launcher.h"
#include "core/core_terminator.h"
#include "core/pid_record.h"
#include "core/runtime_directory.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "proxy/network_service_identities.h"

namespace talven::app {

using channel::ArgumentShape;
using channel::CoreProcessMethod;
using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;
using platform::flutter::MessageSender;
using platform::flutter::MethodCall;
using platform::flutter::MethodCallHandler;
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

// Arguments that passed their method's check, the connection the call came
// in on (null for a call from inside the process), and the service, for the
// ties a call leaves on its connection.
struct CheckedArguments {
  std::string token;
  std::optional<core::RuntimeDirectory> directory;  // standardised, here and only here
  std::string expectedContents;
  std::shared_ptr<MessageSender> sender;
  std::weak_ptr<CoreProcessService> service;
};

// The failure of a method's check, or none when `checked` is filled in.
std::optional<ChannelError> checkArguments(ArgumentShape shape, const EncodableValue& arguments,
                                           CheckedArguments& checked) {
  if (shape == ArgumentShape::none) return std::nullopt;
  if (shape == ArgumentShape::token) {
    const auto token = textArgument(arguments, channel::kTokenArgument);
    if (!token || token->empty()) return kInvalidProxyLifecycleToken;
    checked.token = *token;
    return std::nullopt;
  }
  const auto directory = textArgument(arguments, channel::kDirectoryArgument);
  // No path holds a NUL: the system would read only the part before it.
  if (!directory || directory->empty() || !platform::isAbsolutePath(*directory) ||
      directory->find('\0') != std::string::npos) {
    return kInvalidCoreProcessArguments;
  }
  checked.directory = core::RuntimeDirectory::standardized(*directory);
  if (shape == ArgumentShape::directoryAndRecord) {
    const auto contents = textArgument(arguments, channel::kExpectedContentsArgument);
    if (!contents) return kInvalidCorePidRecord;
    checked.expectedContents = *contents;
  }
  return std::nullopt;
}

// Where a method's work runs.
enum class Runs {
  onTheQueue,
  // Back on the main thread once the queue has finished the work queued
  // before the call: the main thread never waits for the queue.
  onTheMainThreadAfterEarlierWork,
};

// One row a method of the channel's table: where its work runs and the work,
// which computes the reply.
struct MethodRow {
  CoreProcessMethod method;
  Runs runs;
  Reply (*work)(CoreProcessService&, const CheckedArguments&);
};

constexpr const char kTransactionsTie[] = "proxy lifecycle transactions";

// Decided on the main thread after the work queued before it, against the
// lease as it is then. A quit that comes while a begin waits is answered
// without it, as if the begin had come after the quit: the begin is not yet
// granted, so it holds nothing, and it is refused while that quit is held or
// committed. The token of a client that has gone meanwhile ends as it is
// tied to its closed connection, since nobody else could end it.
Reply begin(CoreProcessService& service, const CheckedArguments& arguments) {
  const auto& sender = arguments.sender;
  const auto holder = sender ? std::optional(sender->identifier()) : std::nullopt;
  const auto token = service.terminationLease.beginTransaction(holder);
  if (!token) return errorReply(kApplicationTerminationPending);
  if (sender) {
    sender->tie(kTransactionsTie,
                {.ended =
                     [weakService = arguments.service, holder = *holder] {
                       if (const auto self = weakService.lock()) {
                         self->terminationLease.endTransactionsOfClosedConnection(holder);
                       }
                     },
                 .holds =
                     [weakService = arguments.service, holder = *holder] {
                       const auto self = weakService.lock();
                       return self && self->terminationLease.holdsTransaction(holder);
                     }});
  }
  return successReply(EncodableValue(*token));
}

Reply launch(CoreProcessService& service, const CheckedArguments& arguments) {
  try {
    const auto launched = core::launchCore(service.ownedCoreProcesses, *arguments.directory);
    if (!launched) return errorReply(kCoreLaunchFailed, EncodableValue(launched.error().description));
    return successReply(channel::encodeLaunchReply(*launched));
  } catch (const std::exception& failure) {
    return errorReply(kCoreLaunchFailed, EncodableValue(std::string(failure.what())));
  }
}

Reply listIdentities(CoreProcessService&, const CheckedArguments&) {
  const auto identities = proxy::currentNetworkServiceIdentities();
  if (!identities) return errorReply(kNetworkServiceIdentitiesUnavailable);
  return successReply(channel::encodeNetworkServiceIdentities(*identities));
}

constexpr MethodRow kMethods[] = {
    {CoreProcessMethod::beginProxyLifecycleTransaction, Runs::onTheMainThreadAfterEarlierWork, begin},
    {CoreProcessMethod::endProxyLifecycleTransaction, Runs::onTheQueue,
     [](CoreProcessService& service, const CheckedArguments& arguments) {
       return successReply(EncodableValue(service.terminationLease.endTransaction(arguments.token)));
     }},
    {CoreProcessMethod::listNetworkServiceIdentities, Runs::onTheQueue, listIdentities},
    {CoreProcessMethod::launchOwnedCore, Runs::onTheQueue, launch},
    {CoreProcessMethod::ownedCoreStatus, Runs::onTheQueue,
     [](CoreProcessService& service, const CheckedArguments& arguments) {
       return successReply(channel::encodeStatusReply(
           service.ownedCoreProcesses.status(*arguments.directory, arguments.expectedContents)));
     }},
    {CoreProcessMethod::terminateOwnedCore, Runs::onTheQueue,
     [](CoreProcessService& service, const CheckedArguments& arguments) {
       return successReply(EncodableValue(static_cast<bool>(core::terminateCore(service.ownedCoreProcesses, *arguments.directory))));
     }},
    {CoreProcessMethod::terminateOwnedCoreRecord, Runs::onTheQueue,
     [](CoreProcessService& service, const CheckedArguments& arguments) {
       return successReply(EncodableValue(
           static_cast<bool>(core::terminateCoreRecord(service.ownedCoreProcesses, *arguments.directory, arguments.expectedContents))));
     }},
    {CoreProcessMethod::removeOwnedCorePidRecord, Runs::onTheQueue,
     [](CoreProcessService& service, const CheckedArguments& arguments) {
       return successReply(EncodableValue(
           service.ownedCoreProcesses.removeRecord(*arguments.directory, arguments.expectedContents)));
     }},
};

// Row for row the channel's own table, so every method it names is served.
constexpr bool servesEveryMethodInOrder() {
  if (std::size(kMethods) != std::size(channel::kCoreProcessMethods)) return false;
  for (std::size_t index = 0; index < std::size(kMethods); ++index) {
    if (kMethods[index].method != channel::kCoreProcessMethods[index].method) return false;
  }
  return true;
}
static_assert(servesEveryMethodInOrder());

const MethodRow& hostRow(CoreProcessMethod method) { return kMethods[static_cast<std::size_t>(method)]; }

// One call's way, step by step:
//  1. platform/linux/channel_socket_server_linux.cc accepts the connection (the
//     peer must be this user) and platform/flutter/socket_connection.cc reads
//     a frame (platform/flutter/channel_frame.h) within its bounds;
//  2. the connection dispatches it to the messenger below, which routes it
//     by channel name, and the method channel decodes the call
//     (platform/flutter/standard_codec.h);
//  3. here: the service is looked up through its weak reference, the
//     arguments checked, the method's row found;
//  4. the row's work runs on the service's queue, calling its subsystem
//     directly (a begin only takes its turn there and runs back on the main
//     thread);
//  5. the reply goes to the main queue and through the one once-only
//     MethodResult back to the connection, which frames it in request order.
void serveCall(const std::weak_ptr<CoreProcessService>& weakService, const MethodCall& call, MethodResult result) {
  const auto service = weakService.lock();
  if (!service) {
    replyError(result, kCoreProcessUnavailable);
    return;
  }
  const auto* method = channel::findCoreProcessMethod(call.method);
  CheckedArguments arguments;
  // A name we do not serve is still checked for a runtime directory first.
  if (const auto failure =
          checkArguments(method ? method->arguments : ArgumentShape::directory, call.arguments, arguments)) {
    replyError(result, *failure);
    return;
  }
  if (method == nullptr) {
    result.notImplemented();
    return;
  }
  const MethodRow* row = &hostRow(method->method);
  arguments.sender = result.sender();
  arguments.service = weakService;
  if (row->runs == Runs::onTheMainThreadAfterEarlierWork) {
    // The queue's turn only marks the moment; the work is main-thread state.
    service->operationQueue.async(
        [work = row->work, arguments = std::move(arguments), result = std::move(result)]() mutable {
          platform::postToMainQueue([work, arguments = std::move(arguments), result = std::move(result)] {
            const auto service = arguments.service.lock();
            if (!service) {
              replyError(result, kCoreProcessUnavailable);
              return;
            }
            work(*service, arguments)(result);
          });
        });
    return;
  }
  // The reply goes back to the main thread in the order the work finished,
  // which on a serial queue is the order of the calls. The queue is drained
  // before the subsystems it works on go, so the work may hold the service.
  service->operationQueue.async(
      [service, work = row->work, arguments = std::move(arguments), result = std::move(result)]() mutable {
        auto reply = work(*service, arguments);
        platform::postToMainQueue([result = std::move(result), reply = std::move(reply)] { reply(result); });
      });
}

}  // namespace

MethodCallHandler coreProcessMethodHandler(std::weak_ptr<CoreProcessService> service) {
  return [service = std::move(service)](const MethodCall& call, MethodResult result) {
    serveCall(service, call, std::move(result));
  };
}

CoreProcessChannel::CoreProcessChannel(CoreProcessService service, const std::optional<std::string>& socketPath)
    : service_(std::make_shared<CoreProcessService>(service)) {
  platform::flutter::MethodChannel(kCoreProcessChannelName, messenger_)
      .setMethodCallHandler(coreProcessMethodHandler(service_));
  if (socketPath) server_ = platform::flutter::ChannelSocketServer::listen(*socketPath, messenger_);
  // Without the socket no interface can reach the host; say so once.
  if (!server_) {
    platform::log("[AppDelegate] Core process channel socket could not be created; the channel is unreachable");
  }
}

void CoreProcessChannel::stopListening() {
  if (server_) server_->stopListening();
}

std::unique_ptr<CoreProcessChannel> startCoreProcessChannel(CoreProcessService service,
                                                            const std::optional<std::string>& socketPath) {
  return std::make_unique<CoreProcessChannel>(service, socketPath);
}

}  // namespace talven::app
