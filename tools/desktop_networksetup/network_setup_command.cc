#include "tools/desktop_networksetup/network_setup_command.h"

#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/utf8_validation.h"
#include "tools/desktop_networksetup/restore_memory.h"
#include "tools/desktop_networksetup/restore_memory_file.h"
#include "tools/desktop_networksetup/service_identifier.h"

namespace talven::desktop_networksetup {

namespace {

constexpr const char kServiceListHeader[] = "An asterisk (*) denotes that a network service is disabled.";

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
  throw CommandFailure{kUsageFailure, name + " is not a supported verb"};
}

int portArgument(const std::string& text) {
  bool digits = !text.empty() && text.size() <= 5;
  for (const char character : text) digits = digits && character >= '0' && character <= '9';
  if (!digits || std::stoi(text) > 65535) throw CommandFailure{kUsageFailure, text + " is not a valid port number"};
  return std::stoi(text);
}

// The stores hold UTF-8 text, and a host must come back on one line of the
// query's output.
std::string hostArgument(const std::string& text) {
  if (!platform::isValidUtf8(text)) throw CommandFailure{kUsageFailure, "the server name is not valid UTF-8"};
  if (text.find_first_of("\r\n") != std::string::npos) {
    throw CommandFailure{kUsageFailure, "the server name holds a line break"};
  }
  return text;
}

bool stateArgument(const std::string& text) {
  if (text != "on" && text != "off") throw CommandFailure{kUsageFailure, text + " is neither on nor off"};
  return text == "on";
}

// A change of the store, with the memory kept around it: the first change
// that is not a kind going off records what every managed key held; each
// change notes what it wrote before writing it, so no crash leaves a write
// the memory does not know; a kind going off while none is the tool's any
// more puts the store back and retires the memory.
void changeStore(ProxyStore& store, const ProxyModel& model, const Verb& verb, const std::string& host, int port,
                 bool on, const StoreContext& context) {
  const KeyValues current = store.read(model.observedKeys());
  const KeyValues change = verb.shape == Verb::address ? model.addressChange(current, verb.kind, host, port)
                                                       : model.stateChange(current, verb.kind, on);
  RestoreMemoryFile file(restoreMemoryPath(context.storeName), context.storeName);
  std::optional<RestoreMemory> memory = file.load();
  const auto announce = [&] {
    if (context.afterChange) context.afterChange();
  };

  if (!memory) {
    const bool startsMemory = !change.empty() && !(verb.shape == Verb::state && !on);
    if (!startsMemory) {
      if (change.empty()) return;
      store.write(change);
      announce();
      return;
    }
    RestoreMemory first = memoryBeforeFirstChange(model, current);
    noteWrite(first, change);
    if (verb.shape == Verb::state) noteState(first, verb.kind, on);
    file.publishFirst(first);
    try {
      store.write(change);
    } catch (...) {
      file.retire();
      throw;
    }
    announce();
    return;
  }

  const RestoreMemory previous = *memory;
  noteWrite(*memory, change);
  if (verb.shape == Verb::state) noteState(*memory, verb.kind, on);
  const KeyValues after = withChange(current, change);
  if (verb.shape == Verb::state && !anyKindIsOurs(model, *memory, after)) {
    const KeyValues restoring = withChange(change, restoringChange(*memory, after));
    if (!restoring.empty()) store.write(restoring);
    file.retire();
    if (!restoring.empty()) announce();
    return;
  }
  if (change.empty() && *memory == previous) return;
  file.replace(*memory);
  if (change.empty()) return;
  try {
    store.write(change);
  } catch (...) {
    file.replace(previous);
    throw;
  }
  announce();
}

std::string serviceIdentitiesText(const ProxyModel& model, const StoreContext& context) {
  const nlohmann::json identities = nlohmann::json::array(
      {{{"name", model.serviceName()}, {"serviceID", currentUserStoreServiceIdentifier(context.storeName)}}});
  return identities.dump() + "\n";
}

// Runs one command; its standard output, returned only once the store is
// known to be read or written.
std::string run(const std::vector<std::string>& arguments, const ProxyModel& model,
                const std::function<std::unique_ptr<ProxyStore>()>& openStore, const StoreContext& context) {
  if (arguments.empty()) throw CommandFailure{kUsageFailure, "usage: talven-networksetup-desktop -verb [arguments]"};
  const Verb& verb = verbNamed(arguments[0]);
  if (arguments.size() != 1 + argumentCount(verb.shape)) {
    throw CommandFailure{kUsageFailure, "wrong number of arguments for " + arguments[0]};
  }
  if (verb.shape == Verb::serviceList) return std::string(kServiceListHeader) + "\n" + model.serviceName() + "\n";
  if (verb.shape == Verb::serviceIdentities) return serviceIdentitiesText(model, context);
  if (arguments[1] != model.serviceName()) {
    throw CommandFailure{kUnknownServiceFailure, arguments[1] + " is not a recognized network service."};
  }
  std::string host;
  int port = 0;
  bool on = false;
  if (verb.shape == Verb::address) {
    host = hostArgument(arguments[2]);
    port = portArgument(arguments[3]);
  } else if (verb.shape == Verb::state) {
    on = stateArgument(arguments[2]);
  }

  try {
    const std::unique_ptr<ProxyStore> store = openStore();
    if (verb.shape == Verb::query) return model.queryText(store->read(model.observedKeys()), verb.kind);
    changeStore(*store, model, verb, host, port, on, context);
    return "";
  } catch (const SettingsUnavailable& failure) {
    throw CommandFailure{kSettingsFailure, failure.what()};
  }
}

}  // namespace

int runNetworkSetupCommand(const std::vector<std::string>& arguments, const ProxyModel& model,
                           const std::function<std::unique_ptr<ProxyStore>()>& openStore,
                           const StoreContext& context, std::ostream& out, std::ostream& err) {
  try {
    const std::string output = run(arguments, model, openStore, context);
    out << output << std::flush;
    if (!out) throw CommandFailure{kSettingsFailure, "the output could not be written"};
    return 0;
  } catch (const CommandFailure& failure) {
    err << "talven-networksetup-desktop: " << failure.message << std::endl;
    return failure.status;
  }
}

}  // namespace talven::desktop_networksetup
