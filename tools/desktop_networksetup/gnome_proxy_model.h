// How the tool's proxy kinds map onto GNOME's system proxy in GSettings
// ("org.gnome.system.proxy"). Keys are named by their place below the
// schema's path ("mode", "http/host"); values are GVariant text as
// g_variant_print writes it with types ("'manual'", "7890", "false").
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tools/desktop_networksetup/desktop_choice.h"
#include "tools/desktop_networksetup/proxy_store.h"

namespace talven::desktop_networksetup {


// The children of the schema the mapping reads, each with its "host" and
// "port". "ftp" is no kind of ours, but a host there keeps "mode" manual.
inline constexpr std::array<const char*, 4> kGnomeProxyChildren = {"http", "https", "ftp", "socks"};
inline constexpr const char kGnomeModeKey[] = "mode";
inline constexpr const char kGnomeHttpAuthenticationKey[] = "http/use-authentication";

class GnomeProxyModel : public ProxyModel {
 public:
  // "mode", the host and port of http, https and socks, and http's
  // use-authentication.
  std::vector<std::string> managedKeys() const override;
  // The managed keys and ftp's host and port.
  std::vector<std::string> observedKeys() const override;
  std::vector<std::string> modeKeys() const override { return {kGnomeModeKey}; }
  // http's use-authentication.
  std::vector<std::string> safeguardKeys() const override { return {kGnomeHttpAuthenticationKey}; }
  // The kind's child's host and port.
  std::vector<std::string> addressKeys(ProxyKind kind) const override;

  // GNOME uses a child's proxy only in manual mode and only when its host is
  // not empty and its port is not 0. Automatic mode (a PAC address) therefore
  // reads as every kind disabled.
  bool kindInUse(const KeyValues& current, ProxyKind kind) const override;
  std::string queryText(const KeyValues& current, ProxyKind kind) const override;

  // Setting a kind's proxy writes its host and port, and turns http's
  // use-authentication off, so that no client attaches the user's proxy
  // password to an address of the tool's choosing.
  KeyValues addressChange(const KeyValues& current, ProxyKind kind, const std::string& host,
                          int port) const override;
  // Turning a kind on selects manual mode (and turns use-authentication off,
  // as above). GNOME has no switch per kind, so turning one off clears its
  // host, and leaves manual mode for "none" once no child has a proxy left in
  // it; automatic and none mode are left as they are.
  KeyValues stateChange(const KeyValues& current, ProxyKind kind, bool on) const override;
};

// GVariant text of a string, an int32 and a boolean, as the store reads them back.
std::string gvariantStringText(const std::string& value);
std::string gvariantIntegerText(int value);

}  // namespace talven::desktop_networksetup
