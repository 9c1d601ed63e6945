// talven-networksetup-gnome: the network settings tool's command lines over
// the GNOME desktop's system proxy in GSettings. The mapping is described in
// README.md beside it.
#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/gnome_networksetup/gnome_proxy_settings.h"
#include "tools/gnome_networksetup/gsettings_proxy_store.h"
#include "tools/gnome_networksetup/service_identifier.h"

namespace talven::gnome_networksetup {
namespace {

constexpr int kUsageError = 1;
constexpr int kSettingsUnavailable = 2;
constexpr int kUnknownService = 4;

struct Verb {
  const char* name;
  enum Shape { serviceList, serviceIdentities, query, address, state } shape;
  ProxyKind kind;  // for the proxy verbs
};

constexpr Verb kVerbs[] = {
    {"-listallnetworkservices", Verb::serviceList, ProxyKind::web},
    {"-listnetworkserviceids", Verb::serviceIdentities, ProxyKind::web},
    {"-getwebproxy", Verb::query, ProxyKind::web},
    {"-getsecurewebproxy", Verb::query, ProxyKind::secureWeb},
    {"-getsocksfirewallproxy", Verb::query, ProxyKind::socks},
    {"-setwebproxy", Verb::address, ProxyKind::web},
    {"-setsecurewebproxy", Verb::address, ProxyKind::secureWeb},
    {"-setsocksfirewallproxy", Verb::address, ProxyKind::socks},
    {"-setwebproxystate", Verb::state, ProxyKind::web},
    {"-setsecurewebproxystate", Verb::state, ProxyKind::secureWeb},
    {"-setsocksfirewallproxystate", Verb::state, ProxyKind::socks},
};

std::size_t argumentCount(Verb::Shape shape) {
  switch (shape) {
    case Verb::serviceList:
    case Verb::serviceIdentities:
      return 0;
    case Verb::query:
      return 1;
    case Verb::state:
      return 2;
    case Verb::address:
      return 3;
  }
  return 0;
}

struct CommandFailure {
  int status;
  std::string message;
};

const Verb& verbNamed(const std::string& name) {
  for (const auto& verb : kVerbs) {
    if (name == verb.name) return verb;
  }
  throw CommandFailure{kUsageError, name + " is not a supported verb"};
}

int portArgument(const std::string& text) {
  bool digits = !text.empty() && text.size() <= 5;
  for (const char character : text) digits = digits && character >= '0' && character <= '9';
  if (!digits || std::stoi(text) > 65535) throw CommandFailure{kUsageError, text + " is not a valid port number"};
  return std::stoi(text);
}

// GSettings holds UTF-8 text, and a host must come back on one line of the
// query's output.
std::string hostArgument(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    throw CommandFailure{kUsageError, "the server name is not valid UTF-8"};
  }
  if (text.find_first_of("\r\n") != std::string::npos) {
    throw CommandFailure{kUsageError, "the server name holds a line break"};
  }
  return text;
}

bool stateArgument(const std::string& text) {
  if (text != "on" && text != "off") throw CommandFailure{kUsageError, text + " is neither on nor off"};
  return text == "on";
}

std::string serviceIdentitiesText() {
  const auto machine = readMachineIdentifier(machineIdentifierFiles());
  if (!machine) {
    std::string files;
    for (const auto& file : machineIdentifierFiles()) files += (files.empty() ? "" : ", ") + file;
    throw CommandFailure{kSettingsUnavailable, "no machine identifier in " + (files.empty() ? "(no file)" : files)};
  }
  const nlohmann::json identities = nlohmann::json::array(
      {{{"name", kDesktopProxyServiceName}, {"serviceID", desktopProxyServiceIdentifier(*machine, ::geteuid())}}});
  return identities.dump() + "\n";
}

// Runs one command; its standard output, printed only once the settings are
// known to be read or stored.
std::string run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw CommandFailure{kUsageError, "usage: talven-networksetup-gnome -verb [arguments]"};
  const Verb& verb = verbNamed(arguments[0]);
  if (arguments.size() != 1 + argumentCount(verb.shape)) {
    throw CommandFailure{kUsageError, "wrong number of arguments for " + arguments[0]};
  }
  if (verb.shape != Verb::serviceList && verb.shape != Verb::serviceIdentities &&
      arguments[1] != kDesktopProxyServiceName) {
    throw CommandFailure{kUnknownService, arguments[1] + " is not a recognized network service."};
  }
  std::optional<std::string> host;
  int port = 0;
  bool on = false;
  if (verb.shape == Verb::address) {
    host = hostArgument(arguments[2]);
    port = portArgument(arguments[3]);
  } else if (verb.shape == Verb::state) {
    on = stateArgument(arguments[2]);
  }

  const GLibWarningWatch watch;
  try {
    GSettingsProxyStore store(watch);
    std::string output;
    switch (verb.shape) {
      case Verb::serviceList:
        output = std::string("An asterisk (*) denotes that a network service is disabled.\n") +
                 kDesktopProxyServiceName + "\n";
        break;
      case Verb::serviceIdentities:
        output = serviceIdentitiesText();
        break;
      case Verb::query:
        output = proxyQueryText(store.read(), verb.kind);
        break;
      case Verb::address:
        store.write(addressChange(store.read(), verb.kind, *host, port));
        break;
      case Verb::state:
        store.write(stateChange(store.read(), verb.kind, on));
        break;
    }
    store.finish();
    return output;
  } catch (const SettingsUnavailable& failure) {
    throw CommandFailure{kSettingsUnavailable, failure.what()};
  }
}

}  // namespace
}  // namespace talven::gnome_networksetup

int main(int argc, char** argv) {
  using namespace talven::gnome_networksetup;
  try {
    const std::string output = run(std::vector<std::string>(argv + 1, argv + argc));
    if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() || std::fflush(stdout) != 0) {
      return kSettingsUnavailable;
    }
    return 0;
  } catch (const CommandFailure& failure) {
    std::cerr << "talven-networksetup-gnome: " << failure.message << std::endl;
    return failure.status;
  }
}
