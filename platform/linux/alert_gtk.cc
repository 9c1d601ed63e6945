// The alert as a GTK message dialog: its window's title is the alert's
// message text, so the desktop and a person's tools can find it by name.
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/host_main_context_linux.h"
#include "platform/linux/window_gtk.h"

namespace talven::platform {

namespace {

// A modal run's state, on the running caller's stack.
struct ModalRun {
  GMainLoop* loop = nullptr;
  bool answered = false;
};

void onModalResponse(GtkDialog*, gint, gpointer run) {
  static_cast<ModalRun*>(run)->answered = true;
  g_main_loop_quit(static_cast<ModalRun*>(run)->loop);
}

void onModalDestroy(GtkWidget*, gpointer run) { g_main_loop_quit(static_cast<ModalRun*>(run)->loop); }

// Any answer, a button or the window's close, ends a sheet.
void onSheetResponse(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

}  // namespace

GtkWidget* GtkDesktop::showAlertDialog(const Alert& alert, GtkWindow* parent) {
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | (parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : 0));
  GtkWidget* dialog = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             alert.messageText.c_str());
  if (!alert.informativeText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
  const std::vector<std::string> titles = alert.buttonTitles.empty() ? std::vector<std::string>{"OK"} : alert.buttonTitles;
  for (std::size_t index = 0; index < titles.size(); ++index) {
    // A plain label: the title's underscores are not mnemonics.
    GtkWidget* button = gtk_button_new_with_label(titles[index].c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(index));
    gtk_widget_show(button);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  dialogs_.emplace(dialog, alert);
  g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(+[](GtkDesktop* desktop, GtkWidget* gone) {
                             desktop->dialogs_.erase(gone);
                           }),
                           this);
  gtk_widget_show(dialog);
  wakeToolkit();
  return dialog;
}

bool GtkDesktop::presentShownAlertAgain(const Alert& alert) {
  for (const auto& [dialog, shown] : dialogs_) {
    if (shown != alert) continue;
    gtk_window_present(GTK_WINDOW(dialog));
    wakeToolkit();
    return true;
  }
  return false;
}

bool GtkDesktop::beginAlertSheet(const Alert& alert, WindowSurface& parent) {
  if (displayLost_) return false;
  if (presentShownAlertAgain(alert)) return true;
  GtkWidget* dialog = showAlertDialog(alert, static_cast<GtkWindowSurface&>(parent).gtkWindow());
  g_signal_connect(dialog, "response", G_CALLBACK(onSheetResponse), nullptr);
  // Shown only when the display held while it was being shown.
  return !displayLost_;
}

bool GtkDesktop::runAlertModal(const Alert& alert) {
  if (displayLost_) return false;
  // The run already waiting for that dialog goes on; this one has nothing to wait for.
  if (presentShownAlertAgain(alert)) return true;
  ModalRun run{g_main_loop_new(hostMainContext(), FALSE)};
  GtkWidget* dialog = showAlertDialog(alert, nullptr);
  g_object_ref(dialog);
  g_signal_connect(dialog, "response", G_CALLBACK(onModalResponse), &run);
  g_signal_connect(dialog, "destroy", G_CALLBACK(onModalDestroy), &run);
  // The rest of the main loop goes on meanwhile: the channel, the core's
  // output and the toolkit.
  if (dialogs_.count(dialog) != 0) g_main_loop_run(run.loop);
  // A dialog destroyed meanwhile has dropped its handlers already.
  g_signal_handlers_disconnect_by_data(dialog, &run);
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  wakeToolkit();
  g_main_loop_unref(run.loop);
  return run.answered;
}

}  // namespace talven::platform
