// The view controller and the plug-in registry.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/flutter/binary_messenger.h"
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

class FlutterViewController : public ViewController, public PluginRegistry {
 public:
  FlutterViewController() = default;
  // The interface's own channels, which its plug-ins are handed.
  BinaryMessenger& binaryMessenger() { return messenger_; }
  // The same registrar for every request under one key; it lives as long
  // as the view controller.
  PluginRegistrar& registrarForPlugin(const std::string& key) override;
  // Registration keys in the order they were first asked for.
  std::vector<std::string> registeredPluginKeys() const { return registrationOrder_; }

 private:
  BinaryMessenger messenger_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::vector<std::string> registrationOrder_;
};

}  // namespace talven::platform::flutter
