#include "platform/flutter/ui_plugins.h"

namespace talven::platform::flutter {

namespace {

std::vector<std::string>& registrations() {
  static std::vector<std::string> keys;
  return keys;
}

}  // namespace

const std::vector<std::string>& registeredUIPluginKeys() { return registrations(); }

// The plug-ins' own channels are served by the interface module; the host
// only records that each was handed its registrar.
void ScreenInformationPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  registrations().push_back(registrar.key());
}
void KeyValuePreferencesPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  registrations().push_back(registrar.key());
}
void TrayMenuPlugin::registerWithRegistrar(PluginRegistrar& registrar) { registrations().push_back(registrar.key()); }
void WindowManagementPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  registrations().push_back(registrar.key());
}

}  // namespace talven::platform::flutter
