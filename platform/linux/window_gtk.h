// A window drawn by GTK 3: a toplevel with a header bar and a content area
// in the window's background colour, where the interface's view goes.
#pragma once

#include <gtk/gtk.h>

#include "platform/window.h"

namespace talven::platform {

class GtkWindowSurface;

// What a surface needs of the desktop that draws it: to be known while it
// exists, so a lost display can detach every surface, and a wake of the
// toolkit's loop after each change it makes to the toolkit's objects.
class GtkSurfaceHost {
 public:
  virtual void addSurface(GtkWindowSurface* surface) = 0;
  virtual void removeSurface(GtkWindowSurface* surface) = 0;
  virtual void wakeToolkit() = 0;

 protected:
  ~GtkSurfaceHost() = default;
};

class GtkWindowSurface final : public WindowSurface {
 public:
  // Takes what `window` holds now; the toplevel is shown on the next pass
  // of the main loop unless the window was ordered out or shown by then,
  // so a secondary instance never flashes its window.
  GtkWindowSurface(GtkSurfaceHost& desktop, Window& window);
  ~GtkWindowSurface() override;
  GtkWindowSurface(const GtkWindowSurface&) = delete;
  GtkWindowSurface& operator=(const GtkWindowSurface&) = delete;

  // The toolkit's objects, null once detached.
  GtkWindow* gtkWindow() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }
  GtkHeaderBar* headerBar() const { return headerBar_ != nullptr ? GTK_HEADER_BAR(headerBar_) : nullptr; }
  // The title shown in the title bar; hidden with the title.
  GtkLabel* titleLabel() const { return titleLabel_ != nullptr ? GTK_LABEL(titleLabel_) : nullptr; }
  GtkWidget* contentArea() const { return content_; }
  // The display has gone and the toolkit may not run again: its objects
  // are forgotten, never destroyed.
  void abandon();

  bool isAttached() const override { return window_ != nullptr; }
  void setTitle(const std::string& title, bool titleVisible) override;
  void setBackgroundColor(Color color) override;
  void setFrame(Rect frame) override;
  void setContentView(ViewController* controller) override;
  void orderOut() override;
  void makeKeyAndOrderFront() override;
  void miniaturize() override;
  void deminiaturize() override;
  bool isMiniaturized() const override;
  bool canBecomeKeyWindow() const override;
  bool canBecomeMainWindow() const override;
  void setCanBecomeKeyAndMain(bool key, bool main) override;

 private:
  // Destroys the toolkit's objects.
  void detach();
  static gboolean showAfterLoading(gpointer self);
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  void cancelShowAfterLoading();
  // Hands the pending startup token (Application) to the toolkit window;
  // false when there was none.
  bool takePendingStartupToken();

  GtkSurfaceHost& desktop_;
  Window& owner_;
  GtkWidget* window_ = nullptr;
  GtkWidget* headerBar_ = nullptr;
  GtkWidget* titleLabel_ = nullptr;
  GtkWidget* content_ = nullptr;
  GtkWidget* contentView_ = nullptr;
  GtkCssProvider* style_ = nullptr;
  guint showSource_ = 0;
  bool iconifiedBeforeShown_ = false;
};

}  // namespace talven::platform
