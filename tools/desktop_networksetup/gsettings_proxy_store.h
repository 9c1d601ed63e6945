// GNOME's system proxy in GSettings, read and written through GIO on the
// default backend (dconf in a desktop session, the keyfile backend when
// GSETTINGS_BACKEND says so). Keys and values as GnomeProxyModel names them.
#pragma once

#include <gio/gio.h>

#include <map>
#include <memory>
#include <string>

#include "tools/desktop_networksetup/proxy_store.h"

namespace talven::desktop_networksetup {

inline constexpr const char kGnomeProxySchema[] = "org.gnome.system.proxy";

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

class GSettingsProxyStore : public ProxyStore {
 public:
  // Finds the installed schema, makes sure it has the keys the mapping uses
  // and that the backend keeps what is written; throws SettingsUnavailable.
  explicit GSettingsProxyStore(const GLibWarningWatch& watch);

  // Whether the schema is installed and GSettings runs on a backend that
  // keeps what is written, without a warning from GIO: where a desktop's
  // programs may read GNOME's settings even off the GNOME family.
  static bool hasBackend(const GLibWarningWatch& watch);

  // The user's own value of each key (g_settings_get_user_value), none for a
  // key at its default. Throws when GIO has warned of anything, so no output
  // rests on settings it doubted.
  KeyValues read(const std::vector<std::string>& keys) const override;

  // Writes the change as one set (delayed, then applied together; a key
  // without a value is reset) and waits until the backend has stored it.
  // Nothing is written when any of its keys is not writable or its text not
  // of the key's type, or when GIO has already warned.
  void write(const KeyValues& change) override;

 private:
  struct Key {
    GSettings* settings;
    std::string name;
  };
  Key keyNamed(const std::string& key) const;

  const GLibWarningWatch& watch_;
  SettingsHandle root_;
  std::map<std::string, SettingsHandle> children_;
};

}  // namespace talven::desktop_networksetup
