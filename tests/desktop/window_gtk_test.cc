// The desktop backend as the host uses it, on an X server of the test's own:
// the main window carries what the host sets on it and answers from the
// real window, and the alert is a dialog a person can read and dismiss.
// GoogleTest before the X headers, whose macros (None, Bool) would clash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "app/app_delegate.h"
#include "platform/alert.h"
#include "platform/application.h"
#include "platform/build_settings.h"
#include "platform/linux/window_gtk.h"
#include "platform/main_queue.h"
#include "tests/desktop/desktop_test_support.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using namespace std::chrono_literals;
using testing::XClient;

constexpr std::uint64_t kStyle = kWindowStyleMaskTitled | kWindowStyleMaskClosable | kWindowStyleMaskResizable;
constexpr const char kTitle[] = "TALVEN 未能安全退出";
constexpr const char kMessage[] = "Mihomo 安全停止失败。TALVEN 已保留窗口和菜单栏图标，请稍后重试退出。";
constexpr const char kButton[] = "知道了";

// Counts quit requests and refuses them.
class QuitRecorder : public ApplicationDelegate {
 public:
  explicit QuitRecorder(bool quitAfterLastWindow) : quitAfterLastWindow_(quitAfterLastWindow) {}
  TerminateReply applicationShouldTerminate(Application&) override {
    ++requests;
    return TerminateReply::cancel;
  }
  bool applicationShouldTerminateAfterLastWindowClosed(Application&) override { return quitAfterLastWindow_; }
  int requests = 0;

 private:
  bool quitAfterLastWindow_;
};

// A controller whose view is a toolkit widget, as the interface module's is.
class WidgetController : public ViewController {
 public:
  WidgetController() : view_(g_object_ref_sink(gtk_label_new("interface"))) {}
  ~WidgetController() override { g_object_unref(view_); }
  void* nativeView() const override { return view_; }
  GtkWidget* view() const { return GTK_WIDGET(view_); }

 private:
  gpointer view_;
};

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { client = std::make_unique<XClient>(testing::desktopServer().displayName()); }
  void TearDown() override {
    Application::shared().setDelegate(nullptr);
    for (Window* window : std::vector<Window*>(Application::shared().windows())) {
      Application::shared().removeWindow(window);
    }
  }
  bool runUntil(const std::function<bool()>& condition, Duration timeout = 30s) {
    return runMainLoopUntil(condition, timeout);
  }
  GtkWindowSurface& surfaceOf(const Window& window) {
    auto* surface = dynamic_cast<GtkWindowSurface*>(window.surface());
    EXPECT_NE(surface, nullptr) << "the window is not drawn";
    return *surface;
  }
  bool shown(const Window& window) {
    return runUntil([&] { return xWindowOf(window) != 0 && client->isViewable(xWindowOf(window)); });
  }
  static ::Window xWindowOf(const Window& window) { return testing::xWindowOf(window); }

  std::unique_ptr<XClient> client;
};

TEST_F(DesktopWindowTest, MainWindowCarriesWhatTheHostSetsOnIt) {
  Window window({40, 30, 640, 400}, kStyle);
  window.setTitle("TALVEN 主窗口");
  window.setTitleVisibility(kWindowTitleVisible);
  window.setBackgroundColor(Color::fromSRGB(24.0 / 255, 27.0 / 255, 59.0 / 255, 1));
  ASSERT_TRUE(shown(window));
  GtkWindow* drawn = surfaceOf(window).gtkWindow();
  const ::Window xid = xWindowOf(window);

  EXPECT_EQ(client->title(xid), "TALVEN 主窗口");
  EXPECT_STREQ(gtk_label_get_text(surfaceOf(window).titleLabel()), "TALVEN 主窗口");
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(surfaceOf(window).titleLabel())));
  EXPECT_EQ(client->processId(xid), ::getpid());
  EXPECT_EQ(client->windowClass(xid), (std::vector<std::string>{kApplicationIdentifier, kApplicationIdentifier}));
  int width = 0, height = 0;
  gtk_window_get_size(drawn, &width, &height);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 400);
  // Without the interface's view the content area is empty, in the colour.
  GtkWidget* content = surfaceOf(window).contentArea();
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(content); }));
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(content, GTK_WIDGET(drawn), 0, 0, &x, &y);
  GtkAllocation area{};
  gtk_widget_get_allocation(content, &area);
  ASSERT_GT(area.height, 100);
  EXPECT_TRUE(runUntil([&] { return client->pixelAt(xid, x + area.width / 2, y + area.height / 2) == 0x181b3b; }))
      << std::hex << client->pixelAt(xid, x + area.width / 2, y + area.height / 2);

  // A hidden title leaves the title bar empty; the X window keeps its name.
  window.setTitleVisibility(kWindowTitleHidden);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(surfaceOf(window).titleLabel())));
  EXPECT_STREQ(gtk_window_get_title(drawn), "TALVEN 主窗口");

  window.setFrame({10, 20, 500, 300}, true);
  EXPECT_TRUE(runUntil([&] {
    gtk_window_get_size(drawn, &width, &height);
    return width == 500 && height == 300;
  }));

  window.orderOut();
  EXPECT_TRUE(runUntil([&] { return !client->isViewable(xid); }));
  window.makeKeyAndOrderFront();
  EXPECT_TRUE(runUntil([&] { return client->isViewable(xid) && client->inputFocus() == xid; }));
}

TEST_F(DesktopWindowTest, OrderedOutDuringSetUpIsNeverShown) {
  Window window({0, 0, 300, 200}, kStyle);
  window.orderOut();
  runUntil([] { return false; }, 500ms);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(surfaceOf(window).gtkWindow())));
  EXPECT_EQ(xWindowOf(window) == 0 || !client->isViewable(xWindowOf(window)), true);
}

// A person iconifies the window through the desktop; the host learns it only
// from the real window, and revealing brings it back on top with the focus.
TEST_F(DesktopWindowTest, MiniaturizedStateComesFromTheRealWindow) {
  Window window({0, 0, 400, 300}, kStyle);
  ASSERT_TRUE(shown(window));
  const ::Window xid = xWindowOf(window);
  client->iconify(xid);
  EXPECT_TRUE(runUntil([&] { return window.isMiniaturized(); }));
  EXPECT_FALSE(client->isViewable(xid));

  const ::Window cover = client->mapCoveringWindow(800, 600);
  window.deminiaturize();
  window.makeKeyAndOrderFront();
  EXPECT_TRUE(runUntil([&] {
    return !window.isMiniaturized() && client->isViewable(xid) && client->isTopmostViewable(xid) &&
           client->inputFocus() == xid;
  }));
  XDestroyWindow(client->display(), cover);

  // The host's own request goes through the desktop the same way.
  window.miniaturize();
  EXPECT_TRUE(runUntil([&] { return window.isMiniaturized() && !client->isViewable(xid); }));
}

TEST_F(DesktopWindowTest, KeyAndMainAnswersComeFromTheRealWindow) {
  Window window({0, 0, 300, 200}, kStyle);
  EXPECT_TRUE(window.canBecomeKeyWindow());
  EXPECT_TRUE(window.canBecomeMainWindow());
  // What another part of the process (a plug-in) does to the toolkit window
  // is what the answers follow.
  GtkWindow* drawn = surfaceOf(window).gtkWindow();
  gtk_window_set_accept_focus(drawn, FALSE);
  gtk_window_set_type_hint(drawn, GDK_WINDOW_TYPE_HINT_UTILITY);
  EXPECT_FALSE(window.canBecomeKeyWindow());
  EXPECT_FALSE(window.canBecomeMainWindow());
  window.setCanBecomeKeyAndMain(true, true);
  EXPECT_TRUE(gtk_window_get_accept_focus(drawn));
  EXPECT_EQ(gtk_window_get_type_hint(drawn), GDK_WINDOW_TYPE_HINT_NORMAL);
}

TEST_F(DesktopWindowTest, InterfaceViewFillsTheContentAreaAndIsLetGoWhenReplaced) {
  Window window({0, 0, 400, 300}, kStyle);
  auto controller = std::make_unique<WidgetController>();
  GtkWidget* view = controller->view();
  window.setContentViewController(std::move(controller));
  EXPECT_EQ(gtk_widget_get_parent(view), surfaceOf(window).contentArea());
  ASSERT_TRUE(shown(window));
  EXPECT_TRUE(runUntil([&] { return gtk_widget_get_mapped(view); }));
  g_object_ref(view);
  window.setContentViewController(nullptr);
  EXPECT_EQ(gtk_widget_get_parent(view), nullptr);
  g_object_unref(view);
}

// Closing the window hides it; the application ends only when its delegate
// says so, and the host's delegate never does.
TEST_F(DesktopWindowTest, ClosingTheWindowQuitsOnlyWhenTheDelegateSaysSo) {
  auto& application = Application::shared();
  app::AppDelegate host;
  QuitRecorder quitting(true);
  for (ApplicationDelegate* delegate : {static_cast<ApplicationDelegate*>(&host),
                                        static_cast<ApplicationDelegate*>(&quitting)}) {
    application.setDelegate(delegate);
    Window window({0, 0, 300, 200}, kStyle);
    application.addWindow(&window);
    ASSERT_TRUE(shown(window));
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(surfaceOf(window).gtkWindow()))));
    gtk_main_do_event(close);
    gdk_event_free(close);
    EXPECT_TRUE(runUntil([&] { return !client->isViewable(xWindowOf(window)); }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_NE(window.surface(), nullptr) << "hidden, not destroyed";
    EXPECT_FALSE(application.hasTerminated());
    application.removeWindow(&window);
  }
  EXPECT_EQ(quitting.requests, 1);
}

void expectAlertTexts(GtkWidget* dialog) {
  const auto texts = testing::labelTexts(dialog);
  EXPECT_NE(std::find(texts.begin(), texts.end(), kTitle), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), kMessage), texts.end());
  EXPECT_NE(testing::buttonLabelled(dialog, kButton), nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), kTitle);
  // Every Chinese character has a font that draws it.
  EXPECT_EQ(testing::undrawableCharacters(dialog), 0);
}

Alert terminationAlert() {
  Alert alert;
  alert.messageText = kTitle;
  alert.informativeText = kMessage;
  alert.buttonTitles = {kButton};
  return alert;
}

TEST_F(DesktopWindowTest, SheetIsAttachedToTheWindowLeavesTheLoopRunningAndItsButtonClosesIt) {
  Window window({0, 0, 640, 400}, kStyle);
  ASSERT_TRUE(shown(window));
  testing::LogCapture log;
  terminationAlert().beginSheetModalForWindow(window);
  EXPECT_TRUE(log.lines().empty()) << "shown on screen, not in the log";

  ::Window sheet = 0;
  ASSERT_TRUE(runUntil([&] { return (sheet = client->findViewable(kTitle)) != 0; }));
  EXPECT_EQ(client->transientFor(sheet), xWindowOf(window));
  ASSERT_EQ(testing::alertDialogs().size(), 1u);
  GtkWidget* dialog = testing::alertDialogs().front();
  expectAlertTexts(dialog);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), surfaceOf(window).gtkWindow());

  // The main loop goes on while the sheet is up.
  bool ran = false;
  postToMainQueue([&] { ran = true; });
  EXPECT_TRUE(runUntil([&] { return ran; }));

  // A person clicks again when the first click came before the dialog was
  // ready for it.
  auto lastClick = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  EXPECT_TRUE(runUntil([&] {
    const auto dialogs = testing::alertDialogs();
    if (dialogs.empty()) return client->findViewable(kTitle) == 0;
    GtkWidget* button = testing::buttonLabelled(dialogs.front(), kButton);
    if (button != nullptr && gtk_widget_get_mapped(button) &&
        std::chrono::steady_clock::now() - lastClick > std::chrono::seconds(1)) {
      int x = 0, y = 0;
      testing::centreOnScreen(button, x, y);
      client->clickAt(x, y);
      lastClick = std::chrono::steady_clock::now();
    }
    return false;
  }));
  EXPECT_TRUE(client->isViewable(xWindowOf(window)));
}

// An alert asked for again while an equal one is up is that one, presented
// again, whether as a sheet or modally; another reason gets its own, and
// once answered, the next one is new.
TEST_F(DesktopWindowTest, AnAlertAskedForAgainWhileItIsUpIsPresentedAgain) {
  Window window({0, 0, 640, 400}, kStyle);
  ASSERT_TRUE(shown(window));
  for (int refusal = 0; refusal < 20; ++refusal) terminationAlert().beginSheetModalForWindow(window);
  ASSERT_TRUE(runUntil([&] { return client->findViewable(kTitle) != 0; }));
  ASSERT_EQ(testing::alertDialogs().size(), 1u);
  GtkWidget* first = testing::alertDialogs().front();
  testing::LogCapture log;
  terminationAlert().runModal();  // returns at once: the sheet is the one shown
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(testing::alertDialogs(), std::vector<GtkWidget*>{first});

  Alert otherReason = terminationAlert();
  otherReason.informativeText = "another reason";
  otherReason.beginSheetModalForWindow(window);
  otherReason.beginSheetModalForWindow(window);
  EXPECT_EQ(testing::alertDialogs().size(), 2u);
  for (GtkWidget* dialog : testing::alertDialogs()) gtk_dialog_response(GTK_DIALOG(dialog), 0);
  EXPECT_TRUE(testing::alertDialogs().empty());
  terminationAlert().beginSheetModalForWindow(window);
  EXPECT_EQ(testing::alertDialogs().size(), 1u) << "an answered alert is shown anew";
  for (GtkWidget* dialog : testing::alertDialogs()) gtk_dialog_response(GTK_DIALOG(dialog), 0);
  EXPECT_TRUE(runUntil([&] { return client->findViewable(kTitle) == 0; }));
}

// Without a window the alert runs modally: it returns once the person has
// answered, by its button or by closing its window.
TEST_F(DesktopWindowTest, ModalAlertReturnsWhenAnsweredByButtonOrByClosingItsWindow) {
  struct Person {
    bool byButton;
    bool acted = false;
    std::chrono::steady_clock::time_point lastClick{};
  };
  // Run from the host's code, and from inside one of the toolkit's own
  // handlers, where the toolkit must go on while the alert waits.
  for (const auto& [byButton, fromToolkitHandler] : {std::pair{true, false}, std::pair{false, false},
                                                     std::pair{false, true}}) {
    SCOPED_TRACE(std::string(byButton ? "button" : "close") + (fromToolkitHandler ? ", from the toolkit" : ""));
    Person person{byButton};
    // The person answers from inside the modal run, once the dialog is up.
    const guint watcher = g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
          auto* person = static_cast<Person*>(data);
          const auto dialogs = testing::alertDialogs();
          if (dialogs.empty() || !gtk_widget_get_mapped(dialogs.front())) return G_SOURCE_CONTINUE;
          GtkWidget* dialog = dialogs.front();
          if (person->byButton) {
            // Clicked again until the dialog goes: the first click may come
            // before the dialog is ready for it.
            GtkWidget* button = testing::buttonLabelled(dialog, kButton);
            const auto now = std::chrono::steady_clock::now();
            if (button == nullptr || !gtk_widget_get_mapped(button) || now - person->lastClick < std::chrono::seconds(1)) {
              return G_SOURCE_CONTINUE;
            }
            int x = 0, y = 0;
            testing::centreOnScreen(button, x, y);
            XClient(testing::desktopServer().displayName()).clickAt(x, y);
            person->lastClick = now;
            person->acted = true;
            return G_SOURCE_CONTINUE;
          } else {
            // What the close button of the dialog's frame sends.
            GdkEvent* close = gdk_event_new(GDK_DELETE);
            close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
            gtk_main_do_event(close);
            gdk_event_free(close);
          }
          person->acted = true;
          return G_SOURCE_CONTINUE;
        },
        &person);
    testing::LogCapture log;
    if (fromToolkitHandler) {
      bool returned = false;
      g_idle_add(
          +[](gpointer returned) -> gboolean {
            terminationAlert().runModal();
            *static_cast<bool*>(returned) = true;
            return G_SOURCE_REMOVE;
          },
          &returned);
      EXPECT_TRUE(runUntil([&] { return returned; }));
    } else {
      terminationAlert().runModal();
    }
    g_source_remove(watcher);
    EXPECT_TRUE(person.acted) << "returned before anyone answered";
    EXPECT_TRUE(log.lines().empty()) << "answered on screen, nothing falls back to the log";
    EXPECT_TRUE(testing::alertDialogs().empty());
    EXPECT_TRUE(runUntil([&] { return client->findViewable(kTitle) == 0; }));
  }
}

}  // namespace
}  // namespace talven::platform
