#include "platform/flutter/view_controller.h"

#include "platform/directories.h"
#include "platform/file_system.h"
#include "platform/log.h"

namespace talven::platform::flutter {

FlutterEngine::FlutterEngine() {
  if (const auto directory = userTemporaryDirectory()) {
    transport_ = SocketTransport::listen(appendPathComponent(*directory, kCoreProcessSocketName), messenger_);
  }
  // Without the socket no interface can reach the host; say so once.
  if (!transport_) log("[AppDelegate] Core process channel socket could not be created; the channel is unreachable");
}

PluginRegistrar& FlutterViewController::registrarForPlugin(const std::string& key) {
  auto& registrar = registrars_[key];
  if (!registrar) {
    registrar = std::make_unique<PluginRegistrar>(key, engine_.binaryMessenger());
    registrationOrder_.push_back(key);
  }
  return *registrar;
}

void stopEnginesOfApplication(Application& application) {
  for (Window* window : application.windows()) {
    if (auto* controller = dynamic_cast<FlutterViewController*>(window->contentViewController())) {
      controller->engine().stopListening();
    }
  }
}

}  // namespace talven::platform::flutter
