// The channel connection's Linux side, for the socket server beside it.
#pragma once

#include <glib-unix.h>
#include <glib.h>

#include <memory>

#include "platform/flutter/socket_connection.h"
#include "platform/unique_fd.h"

namespace talven::platform::flutter {

// A descriptor watch on the main context. GLib takes a watch's descriptor
// out of the poll set around each of its callbacks unless the watch may
// recurse, and every such change wakes the loop through its event
// descriptor: two writes and one more poll for every request. Nothing here
// runs the loop from inside a callback, and each connection refuses to
// enter an event twice, so the watches may recurse.
guint watchChannelDescriptor(int descriptor, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data);
// Removes the source, if any, and zeroes its id.
void removeChannelSource(guint& source);

// An accepted, non-blocking socket of the effective user, watched on the
// host's main context for the connection it is attached to.
std::unique_ptr<ConnectionIo> makeConnectionIo(UniqueFd socket);

}  // namespace talven::platform::flutter
