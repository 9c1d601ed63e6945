#include "platform/linux/window_gtk.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/application.h"
#include "platform/build_settings.h"

namespace talven::platform {

namespace {

int channel(double component) { return static_cast<int>(std::lround(std::clamp(component, 0.0, 1.0) * 255.0)); }

// The whole window, title bar included, in one colour: the integrated title
// bar. Text and icons on it stay readable whatever the colour.
std::string backgroundStyle(Color color) {
  const double luminance = 0.2126 * color.red + 0.7152 * color.green + 0.0722 * color.blue;
  const std::string rgba = "rgba(" + std::to_string(channel(color.red)) + "," + std::to_string(channel(color.green)) +
                           "," + std::to_string(channel(color.blue)) + "," +
                           std::to_string(std::clamp(color.alpha, 0.0, 1.0)) + ")";
  return "* { background: " + rgba + "; border: none; box-shadow: none; color: " +
         (luminance < 0.5 ? "#ffffff" : "#000000") + "; }";
}

}  // namespace

GtkWindowSurface::GtkWindowSurface(GtkSurfaceHost& desktop, Window& window) : desktop_(desktop), owner_(window) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The surface, not GTK's reference counting, decides when it goes.
  g_object_ref_sink(window_);
  headerBar_ = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(headerBar_), TRUE);
  // A label of its own: the header bar's title would rename the X window.
  titleLabel_ = gtk_label_new(nullptr);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(headerBar_), titleLabel_);
  gtk_window_set_titlebar(GTK_WINDOW(window_), headerBar_);
  content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), content_);
  style_ = gtk_css_provider_new();
  for (GtkWidget* widget : {window_, headerBar_, content_}) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(style_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);

  setTitle(window.title(), window.titleVisibility() == kWindowTitleVisible);
  setBackgroundColor(window.backgroundColor());
  setFrame(window.frame());
  setCanBecomeKeyAndMain(window.canBecomeKeyWindow(), window.canBecomeMainWindow());
  gtk_widget_show(headerBar_);
  gtk_widget_show(content_);
  showSource_ = g_idle_add(showAfterLoading, this);
  desktop_.addSurface(this);
  desktop_.wakeToolkit();
}

GtkWindowSurface::~GtkWindowSurface() {
  desktop_.removeSurface(this);
  detach();
}

void GtkWindowSurface::detach() {
  cancelShowAfterLoading();
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  // The interface's view belongs to its controller: let go of it, never
  // destroy it with the window.
  if (contentView_ != nullptr) gtk_container_remove(GTK_CONTAINER(content_), contentView_);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(style_);
  window_ = headerBar_ = titleLabel_ = content_ = contentView_ = nullptr;
  style_ = nullptr;
  desktop_.wakeToolkit();
}

void GtkWindowSurface::abandon() {
  window_ = headerBar_ = titleLabel_ = content_ = contentView_ = nullptr;
  style_ = nullptr;
}

gboolean GtkWindowSurface::showAfterLoading(gpointer self) {
  auto* surface = static_cast<GtkWindowSurface*>(self);
  surface->showSource_ = 0;
  surface->takePendingStartupToken();
  gtk_widget_show(surface->window_);
  return G_SOURCE_REMOVE;
}

void GtkWindowSurface::cancelShowAfterLoading() {
  if (showSource_ != 0) g_source_remove(showSource_);
  showSource_ = 0;
}

// Closing the window hides it; whether the application then ends is the
// delegate's answer, as for any last window.
gboolean GtkWindowSurface::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* surface = static_cast<GtkWindowSurface*>(self);
  surface->owner_.orderOut();
  Application& application = Application::shared();
  const auto& windows = application.windows();
  const bool anyVisible = std::any_of(windows.begin(), windows.end(), [](Window* w) { return w->isVisible(); });
  ApplicationDelegate* delegate = application.delegate();
  if (!anyVisible && delegate != nullptr && delegate->applicationShouldTerminateAfterLastWindowClosed(application)) {
    application.terminate();
  }
  return TRUE;
}

void GtkWindowSurface::setTitle(const std::string& title, bool titleVisible) {
  // The X window keeps its name for task bars and window switchers; only
  // the title bar hides it. A window without a title goes by the
  // application's name there, never by a blank entry.
  gtk_window_set_title(GTK_WINDOW(window_), title.empty() ? kApplicationName : title.c_str());
  gtk_label_set_text(GTK_LABEL(titleLabel_), title.c_str());
  gtk_widget_set_visible(titleLabel_, titleVisible);
  desktop_.wakeToolkit();
}

void GtkWindowSurface::setBackgroundColor(Color color) {
  const std::string css = backgroundStyle(color);
  gtk_css_provider_load_from_data(style_, css.c_str(), -1, nullptr);
  desktop_.wakeToolkit();
}

void GtkWindowSurface::setFrame(Rect frame) {
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)));
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int>(std::lround(frame.width))),
                    std::max(1, static_cast<int>(std::lround(frame.height))));
  desktop_.wakeToolkit();
}

void GtkWindowSurface::setContentView(ViewController* controller) {
  if (contentView_ != nullptr) gtk_container_remove(GTK_CONTAINER(content_), contentView_);
  contentView_ = controller != nullptr ? static_cast<GtkWidget*>(controller->nativeView()) : nullptr;
  desktop_.wakeToolkit();
  if (contentView_ == nullptr) return;
  gtk_widget_set_hexpand(contentView_, TRUE);
  gtk_widget_set_vexpand(contentView_, TRUE);
  gtk_box_pack_start(GTK_BOX(content_), contentView_, TRUE, TRUE, 0);
  gtk_widget_show(contentView_);
}

void GtkWindowSurface::orderOut() {
  cancelShowAfterLoading();
  gtk_widget_hide(window_);
  desktop_.wakeToolkit();
}

// Where the desktop prevents focus stealing, the request to come forward
// carries what the desktop weighs against what the person did since: a
// launcher's token, or the time of the person's last interaction, never a
// time of 0 (a window manager takes that for a client's fault, and for
// "now"). On Wayland the toolkit does that itself: it activates the surface
// with the token, or with one it asks the compositor for against the serial
// of the person's last input. On X11 the time is the display's user time
// (the last key or button, or the launch token's time); a token with no time
// of its own leaves the rest to the window manager, which activates the
// window whose startup it knows; with neither, the datagram's request is the
// person's of now, and the X server says when that is.
void GtkWindowSurface::makeKeyAndOrderFront() {
  cancelShowAfterLoading();
  const bool withToken = takePendingStartupToken();
  GtkWindow* window = GTK_WINDOW(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (!GDK_IS_X11_DISPLAY(display)) {
    gtk_window_present(window);
    desktop_.wakeToolkit();
    return;
  }
  // Not mapped by this: the server's time needs a window of its own.
  gtk_widget_realize(window_);
  if (const guint32 userTime = gdk_x11_display_get_user_time(display); userTime != GDK_CURRENT_TIME) {
    gtk_window_present_with_time(window, userTime);
  } else if (withToken) {
    gtk_widget_show(window_);
    gtk_window_deiconify(window);
  } else {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gtk_widget_get_window(window_)));
  }
  desktop_.wakeToolkit();
}

// The toolkit presents the window as that startup's, with the launch's time
// as the user's last interaction, and tells the launcher the startup is
// complete once the window is on screen.
bool GtkWindowSurface::takePendingStartupToken() {
  const auto token = Application::shared().takePendingStartupToken();
  if (!token) return false;
  gtk_window_set_startup_id(GTK_WINDOW(window_), token->c_str());
  return true;
}

void GtkWindowSurface::miniaturize() {
  if (gtk_widget_get_window(window_) == nullptr) iconifiedBeforeShown_ = true;
  gtk_window_iconify(GTK_WINDOW(window_));
  desktop_.wakeToolkit();
}

void GtkWindowSurface::deminiaturize() {
  iconifiedBeforeShown_ = false;
  gtk_window_deiconify(GTK_WINDOW(window_));
  desktop_.wakeToolkit();
}

bool GtkWindowSurface::isMiniaturized() const {
  GdkWindow* drawn = gtk_widget_get_window(window_);
  if (drawn == nullptr) return iconifiedBeforeShown_;
  return (gdk_window_get_state(drawn) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool GtkWindowSurface::canBecomeKeyWindow() const {
  return gtk_window_get_accept_focus(GTK_WINDOW(window_)) && gtk_widget_is_sensitive(window_);
}

bool GtkWindowSurface::canBecomeMainWindow() const {
  return gtk_window_get_type_hint(GTK_WINDOW(window_)) == GDK_WINDOW_TYPE_HINT_NORMAL;
}

void GtkWindowSurface::setCanBecomeKeyAndMain(bool key, bool main) {
  gtk_window_set_accept_focus(GTK_WINDOW(window_), key);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), key);
  gtk_window_set_type_hint(GTK_WINDOW(window_), main ? GDK_WINDOW_TYPE_HINT_NORMAL : GDK_WINDOW_TYPE_HINT_UTILITY);
  desktop_.wakeToolkit();
}

}  // namespace talven::platform
