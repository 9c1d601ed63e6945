/*
 * Starts one X server with a window manager the first time a case asks, opens the desktop backend
 * on it, and then lets cases examine the GTK widgets drawn there. The lookups for labels, missing
 * glyphs and buttons share one recursive walk over the widget tree. The environment has to be set
 * before the backend opens, because GTK reads it while opening the display.
 */
#include "tests/desktop/desktop_test_support.h"

#include <gdk/gdkx.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>

#include "platform/desktop_backend.h"
#include "platform/linux/window_gtk.h"

namespace talven::testing {

namespace {

// Visits a parent before its children, which gives the lookups below their order. The list is a
// snapshot whose nodes are freed here while the widgets stay GTK's, so `visit` must not destroy
// any.
void collect(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
  visit(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr; child = child->next) collect(GTK_WIDGET(child->data), visit);
  g_list_free(children);
}

}  // namespace

XServer& desktopServer() {
  // Lives until the process ends: the backend stays open on it.
  static XServer* const server = [] {
    auto* started = new XServer();
    // Iconifying and restoring need a window manager, as on a desktop.
    static TestWindowManager* const manager = new TestWindowManager(started->displayName());
    (void)manager;
    ::setenv("DISPLAY", started->displayName().c_str(), 1);
    // These cases are the X server's, whatever compositor the developer's
    // own session runs.
    ::setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bus and no settings daemon in a test's session.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // Static and writable, since argv is a `char**` that the toolkit may edit; the null entry ends
    // it as in a real argv.
    static char name[] = "desktop_tests";
    static char* arguments[] = {name, nullptr};
    int argc = 1;
    char** argv = arguments;
    platform::chooseDesktopBackend(argc, argv);
    if (platform::desktopBackend() == nullptr) throw std::runtime_error("the desktop backend did not open");
    return started;
  }();
  return *server;
}

::Window xWindowOf(GtkWidget* widget) {
  // A widget has no GdkWindow until it is realized, so a null or unrealized one gives 0.
  GdkWindow* drawn = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  return drawn != nullptr ? gdk_x11_window_get_xid(drawn) : 0;
}

::Window xWindowOf(const platform::Window& window) {
  auto* surface = dynamic_cast<platform::GtkWindowSurface*>(window.surface());
  return surface != nullptr ? xWindowOf(GTK_WIDGET(surface->gtkWindow())) : 0;
}

std::vector<GtkWidget*> alertDialogs() {
  std::vector<GtkWidget*> dialogs;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* entry = toplevels; entry != nullptr; entry = entry->next) {
    // GTK lists hidden toplevels too, hence the visibility test.
    if (GTK_IS_MESSAGE_DIALOG(entry->data) && gtk_widget_get_visible(GTK_WIDGET(entry->data))) {
      dialogs.push_back(GTK_WIDGET(entry->data));
    }
  }
  g_list_free(toplevels);
  return dialogs;
}

std::vector<std::string> labelTexts(GtkWidget* widget) {
  std::vector<std::string> texts;
  collect(widget, [&](GtkWidget* each) {
    if (GTK_IS_LABEL(each) && gtk_widget_get_visible(each)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(each)));
  });
  return texts;
}

int undrawableCharacters(GtkWidget* widget) {
  int unknown = 0;
  collect(widget, [&](GtkWidget* each) {
    if (GTK_IS_LABEL(each) && gtk_widget_get_visible(each)) {
      // The layout belongs to the label and is not freed here.
      unknown += pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(each)));
    }
  });
  return unknown;
}

GtkWidget* buttonLabelled(GtkWidget* widget, const std::string& label) {
  GtkWidget* found = nullptr;
  collect(widget, [&](GtkWidget* each) {
    // The walk cannot stop early, so the null test on `found` keeps the first match. A button
    // without a label returns null, which must not reach the string comparison.
    if (found == nullptr && GTK_IS_BUTTON(each) && gtk_button_get_label(GTK_BUTTON(each)) != nullptr &&
        label == gtk_button_get_label(GTK_BUTTON(each))) {
      found = each;
    }
  });
  return found;
}

void centreOnScreen(GtkWidget* widget, int& x, int& y) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  int inToplevelX = 0, inToplevelY = 0, originX = 0, originY = 0;
  // The toplevel must be realized, as its GdkWindow supplies the origin. With the origin at (100,
  // 50), the widget at (20, 30) inside it and a size of 80x24, the result is (160, 92).
  gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &inToplevelX, &inToplevelY);
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
  GtkAllocation allocation{};
  gtk_widget_get_allocation(widget, &allocation);
  x = originX + inToplevelX + allocation.width / 2;
  y = originY + inToplevelY + allocation.height / 2;
}

}  // namespace talven::testing
