#include "platform/flutter/view_controller.h"

namespace talven::platform::flutter {

PluginRegistrar& FlutterViewController::registrarForPlugin(const std::string& key) {
  auto& registrar = registrars_[key];
  if (!registrar) {
    registrar = std::make_unique<PluginRegistrar>(key, messenger_);
    registrationOrder_.push_back(key);
  }
  return *registrar;
}

}  // namespace talven::platform::flutter
