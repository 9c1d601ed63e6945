/*
 * Attaches the four plug-ins one after another, asking the registry for a separate registrar each
 * time under the plug-in's own key, so the registry has to exist before the call and nothing is
 * kept afterwards.
 */
#include "app/ui_plugin_registration.h"

#include "platform/flutter/ui_plugins.h"

namespace talven::app {

void registerUIPlugins(platform::flutter::PluginRegistry& registry) {
  using namespace platform::flutter;
  ScreenInformationPlugin::registerWithRegistrar(registry.registrarForPlugin(ScreenInformationPlugin::kRegistrationKey));
  KeyValuePreferencesPlugin::registerWithRegistrar(
      registry.registrarForPlugin(KeyValuePreferencesPlugin::kRegistrationKey));
  TrayMenuPlugin::registerWithRegistrar(registry.registrarForPlugin(TrayMenuPlugin::kRegistrationKey));
  WindowManagementPlugin::registerWithRegistrar(registry.registrarForPlugin(WindowManagementPlugin::kRegistrationKey));
}

}  // namespace talven::app
