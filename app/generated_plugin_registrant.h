// Registers the interface's plug-ins with the view controller.
#pragma once

#include "platform/flutter/view_controller.h"

namespace talven::app {

// Screen information, key-value preferences, tray icon and menu, window
// management: in this order, each under its own registration key.
void RegisterGeneratedPlugins(platform::flutter::PluginRegistry& registry);

}  // namespace talven::app
