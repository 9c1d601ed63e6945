#include "platform/flutter/view_controller.h"

#include "platform/directories.h"
#include "platform/file_system.h"

namespace talven::platform::flutter {

FlutterEngine::FlutterEngine() {
  if (const auto directory = userTemporaryDirectory()) {
    transport_ = SocketTransport::listen(appendPathComponent(*directory, kCoreProcessSocketName), messenger_);
  }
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
