// The core-process channel as one piece: the socket server at the path
// start-up chose, the messenger it feeds, and the method table bound to the
// one service object whose subsystems the calls use. A call's whole way is
// in app/core_process_channel.cc.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "channel/core_process_methods.h"
#include "core/owned_core_processes.h"
#include "lifecycle/termination_lease.h"
#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/method_channel.h"
#include "platform/flutter/channel_socket_server.h"
#include "platform/serial_queue.h"

namespace talven::app {

using channel::kCoreProcessChannelName;

// What the channel's calls work on, each owned by the delegate: the rows of
// the method table call these directly and reach nothing else.
struct CoreProcessService {
  // Only touched on the queue.
  core::OwnedCoreProcesses& ownedCoreProcesses;
  // The proxy lifecycle transactions and the quit they hold.
  lifecycle::TerminationLease& terminationLease;
  // Where every call's work runs, one at a time, in the order of the calls.
  platform::SerialQueue& operationQueue;
};

// Main thread. The handler of "talven/core_process", bound to `service`:
// each call is validated, its work handed to the service's queue and its
// reply sent on the main thread. Once the service has gone (the delegate at
// its end), every call, and a begin still waiting for its turn, is answered
// "core_process_unavailable".
platform::flutter::MethodCallHandler coreProcessMethodHandler(std::weak_ptr<CoreProcessService> service);

// The channel while it runs: its service, and the socket server that feeds
// the messenger the table is installed in. Main thread; it never moves, since
// the server refers to its messenger.
class CoreProcessChannel {
 public:
  // Serves at `socketPath`; without a path, or when the socket cannot be made
  // there, nothing is served and the channel says so once in the log.
  CoreProcessChannel(CoreProcessService service, const std::optional<std::string>& socketPath);
  CoreProcessChannel(const CoreProcessChannel&) = delete;
  CoreProcessChannel& operator=(const CoreProcessChannel&) = delete;

  bool isServing() const { return server_ != nullptr; }
  platform::flutter::BinaryMessenger& binaryMessenger() { return messenger_; }
  // At the application's termination: the socket takes no more connections
  // and its entry is removed when it is still ours, so no stale socket is
  // left behind. Open connections still receive replies already on their way.
  void stopListening();

 private:
  platform::flutter::BinaryMessenger messenger_;  // declared before the server: outlives it
  std::unique_ptr<platform::flutter::ChannelSocketServer> server_;
  // Declared last, so it has gone when the server closes its connections:
  // what they held then ends with its owner, not through it.
  std::shared_ptr<CoreProcessService> service_;
};

// Start-up's one step for the channel: binds the table to `service` and
// serves it at `socketPath`.
std::unique_ptr<CoreProcessChannel> startCoreProcessChannel(CoreProcessService service,
                                                            const std::optional<std::string>& socketPath);

}  // namespace talven::app
