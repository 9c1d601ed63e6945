// The desktop's system proxy in GSettings, read and written through GIO on
// the default backend (dconf in a desktop session, the keyfile backend when
// GSETTINGS_BACKEND says so).
#pragma once

#include <gio/gio.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/gnome_networksetup/gnome_proxy_settings.h"

namespace talven::gnome_networksetup {

inline constexpr const char kProxySchema[] = "org.gnome.system.proxy";

// A settings failure the tool reports on standard error with a non-zero status.
class SettingsUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GIO reports a backend that could not store a change (a keyfile it cannot
// replace, a dconf service it cannot reach) only as a warning in its log. The
// watch sees every warning of the process while it lives, and passes each on
// to standard error as GLib would.
class GLibWarningWatch {
 public:
  GLibWarningWatch();  // once a process, before anything logs
  GLibWarningWatch(const GLibWarningWatch&) = delete;
  GLibWarningWatch& operator=(const GLibWarningWatch&) = delete;

  bool sawWarning() const { return sawWarning_; }

 private:
  static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer watch);
  bool sawWarning_ = false;
};

struct GObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsHandle = std::unique_ptr<GSettings, GObjectRelease>;

class GSettingsProxyStore {
 public:
  // Finds the installed schema, makes sure it has the keys this tool uses and
  // that the backend keeps what is written; throws SettingsUnavailable.
  explicit GSettingsProxyStore(const GLibWarningWatch& watch);

  GnomeProxySettings read() const;

  // Writes the change as one set (delayed, then applied together) and waits
  // until the backend has stored it. Nothing is written when any of its keys
  // is not writable, or when GIO has already warned. Throws SettingsUnavailable.
  void write(const GnomeProxyChange& change);

  // Waits for every pending operation and throws when GIO warned of anything
  // since the store was opened, so no output rests on settings it doubted.
  void finish() const;

 private:
  const GLibWarningWatch& watch_;
  SettingsHandle root_;
  std::array<SettingsHandle, kProxyChildCount> children_;
  bool httpHasAuthentication_ = false;
};

}  // namespace talven::gnome_networksetup
