// The X server that one desktop test process shares between its cases, with
// the GTK backend opened on it, and GTK-side helpers for looking at what
// the host drew.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/window.h"
#include "tests/desktop/x_server.h"

namespace talven::testing {

// Starts the X server with the tests' window manager and opens the desktop
// backend on it, once a process.
XServer& desktopServer();

// The X window that draws `window`; 0 when headless.
::Window xWindowOf(const platform::Window& window);
::Window xWindowOf(GtkWidget* widget);
// The alert dialogs on screen now.
std::vector<GtkWidget*> alertDialogs();
// Every label's text inside `widget`, in widget order.
std::vector<std::string> labelTexts(GtkWidget* widget);
// The number of characters of the labels inside `widget` that no installed
// font can draw.
int undrawableCharacters(GtkWidget* widget);
// The button inside `widget` with this label, or null.
GtkWidget* buttonLabelled(GtkWidget* widget, const std::string& label);
// The centre of `widget` in root-window coordinates.
void centreOnScreen(GtkWidget* widget, int& x, int& y);

}  // namespace talven::testing
