// The four user-interface plug-ins. They belong to the interface module; the
// host only registers them, once, in the primary instance.
#pragma once

#include <string>
#include <vector>

#include "platform/flutter/view_controller.h"

namespace talven::platform::flutter {

// The registration keys, in the order of registration, that have been handed
// a registrar in this process.
const std::vector<std::string>& registeredUIPluginKeys();

struct ScreenInformationPlugin {
  static constexpr const char kRegistrationKey[] = "ScreenInformationPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

struct KeyValuePreferencesPlugin {
  static constexpr const char kRegistrationKey[] = "KeyValuePreferencesPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

struct TrayMenuPlugin {
  static constexpr const char kRegistrationKey[] = "TrayMenuPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

struct WindowManagementPlugin {
  static constexpr const char kRegistrationKey[] = "WindowManagementPlugin";
  static void registerWithRegistrar(PluginRegistrar& registrar);
};

}  // namespace talven::platform::flutter
