// Registers the interface's plug-ins with the view controller. Written by
// hand: the host knows its four plug-ins and nothing generates this list.
#pragma once

#include "platform/flutter/view_controller.h"

namespace talven::app {

// Screen information, key-value preferences, tray icon and menu, window
// management: in this order, each under its own registration key.
void registerUIPlugins(platform::flutter::PluginRegistry& registry);

}  // namespace talven::app
