// The host's main loop context. GLib's global default context belongs to the
// desktop toolkit, which attaches its sources there; every source of the
// host's own lives in this one, and the toolkit's context is iterated only
// from inside one source of it (toolkit_loop_linux.h). A toolkit whose
// display has gone can then be left for good while the host goes on.
#pragma once

#include <glib-unix.h>
#include <glib.h>

namespace talven::platform {

GMainContext* hostMainContext();

// Each attaches a source to the host's context and returns its id, which
// only removeHostSource understands (g_source_remove looks in the default
// context).
guint addHostIdle(gint priority, GSourceFunc function, gpointer data, GDestroyNotify notify);
guint addHostTimeout(guint milliseconds, GSourceFunc function, gpointer data, GDestroyNotify notify);
guint addHostDescriptorWatch(int descriptor, GIOCondition condition, GUnixFDSourceFunc function, gpointer data,
                             bool mayRecurse = false);
guint attachToHostContext(GSource* source);  // takes the caller's reference
void removeHostSource(guint id);

}  // namespace talven::platform
