// The view controller, its engine and the plug-in registry.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/socket_transport.h"
#include "platform/application.h"
#include "platform/window.h"

namespace talven::platform::flutter {

// What one plug-in receives to register itself.
class PluginRegistrar {
 public:
  explicit PluginRegistrar(std::string key, BinaryMessenger& messenger)
      : key_(std::move(key)), messenger_(messenger) {}
  const std::string& key() const { return key_; }
  BinaryMessenger& messenger() { return messenger_; }

 private:
  std::string key_;
  BinaryMessenger& messenger_;
};

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  // One registrar per registration key, handed out in the order asked.
  virtual PluginRegistrar& registrarForPlugin(const std::string& key) = 0;
};

// Owns the binary messenger and the socket transport that feeds it. The
// transport serves the channel socket in the per-user temporary directory
// from construction on (main thread); it is destroyed before the messenger
// it feeds, and the engine never moves, since the transport refers to it.
class FlutterEngine {
 public:
  FlutterEngine();
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;
  BinaryMessenger& binaryMessenger() { return messenger_; }
  // False when there is no per-user temporary directory or the socket could
  // not be made there; the failure is logged.
  bool isServing() const { return transport_ != nullptr; }
  // At the application's termination: the channel socket takes no more
  // connections and its entry is removed when it is still ours, so no stale
  // socket is left behind. Open connections still receive replies already
  // on their way.
  void stopListening() {
    if (transport_) transport_->stopListening();
  }

 private:
  BinaryMessenger messenger_;  // declared first: outlives the transport
  std::unique_ptr<SocketTransport> transport_;
};

class FlutterViewController : public ViewController, public PluginRegistry {
 public:
  FlutterViewController() = default;
  FlutterEngine& engine() { return engine_; }
  // The same registrar for every request under one key; it lives as long
  // as the view controller.
  PluginRegistrar& registrarForPlugin(const std::string& key) override;
  // Registration keys in the order they were first asked for.
  std::vector<std::string> registeredPluginKeys() const { return registrationOrder_; }

 private:
  FlutterEngine engine_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::vector<std::string> registrationOrder_;
};

// The embedding's share of the application's termination notice: every
// engine of the application's windows stops listening. Main thread.
void stopEnginesOfApplication(Application& application);

}  // namespace talven::platform::flutter
