#include "platform/linux/host_main_context_linux.h"

namespace talven::platform {

GMainContext* hostMainContext() {
  static GMainContext* const context = g_main_context_new();
  return context;
}

guint attachToHostContext(GSource* source) {
  const guint id = g_source_attach(source, hostMainContext());
  g_source_unref(source);
  return id;
}

guint addHostIdle(gint priority, GSourceFunc function, gpointer data, GDestroyNotify notify) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, function, data, notify);
  return attachToHostContext(source);
}

guint addHostTimeout(guint milliseconds, GSourceFunc function, gpointer data, GDestroyNotify notify) {
  GSource* source = g_timeout_source_new(milliseconds);
  g_source_set_callback(source, function, data, notify);
  return attachToHostContext(source);
}

guint addHostDescriptorWatch(int descriptor, GIOCondition condition, GUnixFDSourceFunc function, gpointer data,
                             bool mayRecurse) {
  GSource* source = g_unix_fd_source_new(descriptor, condition);
  g_source_set_can_recurse(source, mayRecurse);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(function)), data,
                        nullptr);
  return attachToHostContext(source);
}

void removeHostSource(guint id) {
  if (id == 0) return;
  if (GSource* source = g_main_context_find_source_by_id(hostMainContext(), id)) g_source_destroy(source);
}

}  // namespace talven::platform
