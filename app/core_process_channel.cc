#include "app/core_process_channel.h"

#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "channel/core_process_methods.h"
#include "core/pid_record.h"
#include "core/runtime_directory.h"
#include "platform/application.h"
#include "platform/file_system.h"
#include "platform/main_queue.h"
#include "proxy/network_service_identities.h"

namespace talven::app {

using channel::ArgumentShape;
using channel::CoreProcessMethod;
using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;
using platform::flutter::MessageSender;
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

// Looked up anew on every call, and again when work comes back to the main thread.
AppDelegate* currentDelegate() { return dynamic_cast<AppDelegate*>(platform::Application::shared().delegate()); }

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

// Arguments that passed their method's check, and the connection the call
// came in on (null for a call from inside the process).
struct CheckedArguments {
  std::string token;
  std::optional<core::RuntimeDirectory> directory;  // standardised, here and only here
  std::string expectedContents;
  std::shared_ptr<MessageSender> sender;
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
  Reply (*work)(AppDelegate&, const CheckedArguments&);
};

constexpr const char kTransactionsTie[] = "proxy lifecycle transactions";

// Decided on the main thread after the work queued before it, against the
// lease as it is then. A quit that comes while a begin waits is answered
// without it, as if the begin had come after the quit: the begin is not yet
// granted, so it holds nothing, and it is refused while that quit is held or
// committed. The token of a client that has gone meanwhile ends as it is
// tied to its closed connection, since nobody else could end it.
Reply begin(AppDelegate& delegate, const CheckedArguments& arguments) {
  const auto& sender = arguments.sender;
  const auto holder = sender ? std::optional(sender->identifier()) : std::nullopt;
  const auto token = delegate.beginProxyLifecycleTransaction(holder);
  if (!token) return errorReply(kApplicationTerminationPending);
  if (sender) {
    const std::weak_ptr<AppDelegate> weakDelegate = delegate.weak_from_this();
    sender->tie(kTransactionsTie,
                {.ended =
                     [weakDelegate, holder = *holder] {
                       if (const auto self = weakDelegate.lock()) {
                         self->endProxyLifecycleTransactionsOfClosedConnection(holder);
                       }
                     },
                 .holds =
                     [weakDelegate, holder = *holder] {
                       const auto self = weakDelegate.lock();
                       return self && self->holdsProxyLifecycleTransaction(holder);
                     }});
  }
  return successReply(EncodableValue(*token));
}

Reply launch(AppDelegate& delegate, const CheckedArguments& arguments) {
  try {
    const auto launched = delegate.launchOwnedCore(*arguments.directory);
    if (!launched) return errorReply(kCoreLaunchFailed, EncodableValue(launched.error().description));
    return successReply(channel::encodeLaunchReply(*launched));
  } catch (const std::exception& failure) {
    return errorReply(kCoreLaunchFailed, EncodableValue(std::string(failure.what())));
  }
}

Reply listIdentities(AppDelegate&, const CheckedArguments&) {
  const auto identities = proxy::currentNetworkServiceIdentities();
  if (!identities) return errorReply(kNetworkServiceIdentitiesUnavailable);
  return successReply(channel::encodeNetworkServiceIdentities(*identities));
}

constexpr MethodRow kMethods[] = {
    {CoreProcessMethod::beginProxyLifecycleTransaction, Runs::onTheMainThreadAfterEarlierWork, begin},
    {CoreProcessMethod::endProxyLifecycleTransaction, Runs::onTheQueue,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       return successReply(EncodableValue(delegate.endProxyLifecycleTransaction(arguments.token)));
     }},
    {CoreProcessMethod::listNetworkServiceIdentities, Runs::onTheQueue, listIdentities},
    {CoreProcessMethod::launchOwnedCore, Runs::onTheQueue, launch},
    {CoreProcessMethod::ownedCoreStatus, Runs::onTheQueue,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       return successReply(
           channel::encodeStatusReply(delegate.statusForOwnedCore(*arguments.directory, arguments.expectedContents)));
     }},
    {CoreProcessMethod::terminateOwnedCore, Runs::onTheQueue,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       return successReply(EncodableValue(delegate.terminateOwnedCore(*arguments.directory)));
     }},
    {CoreProcessMethod::terminateOwnedCoreRecord, Runs::onTheQueue,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       return successReply(
           EncodableValue(delegate.terminateOwnedCoreRecord(*arguments.directory, arguments.expectedContents)));
     }},
    {CoreProcessMethod::removeOwnedCorePidRecord, Runs::onTheQueue,
     [](AppDelegate& delegate, const CheckedArguments& arguments) {
       return successReply(
           EncodableValue(delegate.removeOwnedCorePidRecord(*arguments.directory, arguments.expectedContents)));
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

}  // namespace

void handleCoreProcessMethodCall(const MethodCall& call, MethodResult result) {
  auto* delegate = currentDelegate();
  if (delegate == nullptr) {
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
  if (row->runs == Runs::onTheMainThreadAfterEarlierWork) {
    // The queue's turn only marks the moment; the work is main-thread state.
    delegate->enqueueCoreProcessOperation(
        [work = row->work, arguments = std::move(arguments), result = std::move(result)]() mutable {
          platform::postToMainQueue([work, arguments = std::move(arguments), result = std::move(result)] {
            auto* delegate = currentDelegate();
            if (delegate == nullptr) {
              replyError(result, kCoreProcessUnavailable);
              return;
            }
            work(*delegate, arguments)(result);
          });
        });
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
