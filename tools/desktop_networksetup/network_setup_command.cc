#include "tools/desktop_networksetup/network_setup_command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include <nlohmann/json.hpp>

#include "platform/utf8_validation.h"
#include "tools/desktop_networksetup/desktop_choice.h"
#include "tools/desktop_networksetup/restore_memory.h"
#include "tools/desktop_networksetup/restore_memory_file.h"
#include "tools/desktop_networksetup/restore_memory_lock.h"
#include "tools/desktop_networksetup/service_identifier.h"

namespace talven::desktop_networksetup {

namespace {

constexpr const char kServiceListHeader[] = "An asterisk (*) denotes that a network service is disabled.";
constexpr const char kMemoryPublished[] = "memory-published";
constexpr const char kStoreWritten[] = "store-written";
constexpr const char kStoreGivenBack[] = "store-given-back";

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

// One command as it applies to each store: the verb's shape and kind, and
// its address or state.
struct Command {
  Verb::Shape shape;
  ProxyKind kind;
  std::string host;
  int port = 0;
  bool on = false;
};

// What a command does to one store and its memory, decided before any
// store is written, so that a memory too large to keep refuses the whole
// command with nothing changed.
struct StorePlan {
  enum Action { nothing, writeOnly, startMemory, replaceMemory, giveBack } action = nothing;
  KeyValues change;
  RestoreMemory memory;  // for startMemory and replaceMemory
  bool kindIsOursAfter = false;
  // The change points the kind back at the user's own proxy (a restore).
  bool backToUsersOwnProxy = false;
};

// One store in this run: its memory, settled against what the store holds
// now, and the changes planned and made on it.
class StoreRun {
 public:
  StoreRun(const StoreBinding& binding, const NetworkSetupOptions& options, std::ostream& err)
      : binding_(binding), options_(options), err_(err), file_(restoreMemoryPath(binding.storeName), binding.storeName) {}

  const std::string& storeName() const { return binding_.storeName; }
  const std::optional<RestoreMemory>& memory() const { return memory_; }
  // Why the store or its memory could not be settled; a command on it fails
  // with this.
  const std::optional<std::string>& problem() const { return problem_; }

  // Loads the memory, setting aside one that proves nothing, and makes it
  // tell only what is still true (settleMemory); `listing`: the run lists
  // the services. A store that cannot be read leaves the memory as it is,
  // noted as the store's problem.
  void settle(bool listing) {
    try {
      loadMemory();
      if (!memory_) return;
      // A change the last run was killed in the middle of is judged first:
      // what the memory says holds only once its write has landed.
      const SettledMemory settled =
          settleMemory(*binding_.model, memoryAfterChangeInFlight(*memory_, current()), current(), listing);
      if (settled.memory) {
        if (*settled.memory != *memory_) file_.replace(*settled.memory);
        memory_ = settled.memory;
        return;
      }
      if (!settled.givingBack.empty()) write(settled.givingBack);
      moment(kStoreGivenBack);
      file_.retire();
      memory_.reset();
      if (!settled.givingBack.empty()) announce();
    } catch (const SettingsUnavailable& failure) {
      problem_ = failure.what();
    }
  }

  void failIfUnsettled() const {
    if (problem_) throw SettingsUnavailable(*problem_);
  }

  bool kindIsOurs(ProxyKind kind) {
    return memory_ && desktop_networksetup::kindIsOurs(*binding_.model, *memory_, current(), kind);
  }
  // Turned on by the tool and not taken over since: ours, or pointed by the
  // tool at another address of its own since.
  bool kindIsTheTools(ProxyKind kind) const { return memory_ && memory_->kindsTurnedOn.contains(kind); }
  std::string query(ProxyKind kind) { return binding_.model->queryText(current(), kind); }

  // `following`: an on/off command the service's first store decided for
  // this one, which then points at our listener exactly while the first does.
  StorePlan plan(const Command& command, const std::string& service, bool following) {
    const ProxyModel& model = *binding_.model;
    const KeyValues& now = current();
    StorePlan plan;
    // A kind the user has taken over here is theirs: nothing of it is
    // written, and turning it off only forgets it.
    if (memory_ && memory_->kindsTakenOver.contains(command.kind)) {
      if (command.shape != Verb::state || command.on) return plan;
      plan.memory = *memory_;
      noteTurnedOff(plan.memory, command.kind);
      if (anyKindIsOurs(model, plan.memory, now)) {
        plan.action = StorePlan::replaceMemory;
        ensureRestoreMemoryFits(plan.memory, binding_.storeName);
      } else {
        plan.action = StorePlan::giveBack;
        plan.change = givingBackChange(model, plan.memory, now);
      }
      return plan;
    }
    plan.change = command.shape == Verb::address ? model.addressChange(now, command.kind, command.host, command.port)
                                                 : model.stateChange(now, command.kind, command.on);
    // A kind pointed back at the user's own proxy (a restore writing it
    // back) keeps what the user set for it, their credentials and
    // exceptions included, whatever they set while it was ours: the
    // safeguards are for an address of the tool's.
    plan.backToUsersOwnProxy =
        isUsersOwnProxy(model, memory_ ? memory_->originals : now, withChange(now, plan.change), command.kind);
    if (plan.backToUsersOwnProxy) {
      for (const auto& key : model.safeguardKeys()) plan.change.erase(key);
    }
    const KeyValues after = withChange(now, plan.change);
    const bool turnsOff = command.shape == Verb::state && !command.on;
    if (!memory_) {
      if (plan.change.empty()) return plan;
      if (turnsOff) {
        plan.action = StorePlan::writeOnly;
        return plan;
      }
      plan.action = StorePlan::startMemory;
      plan.memory = memoryBeforeFirstChange(model, now, service);
    } else {
      plan.action = StorePlan::replaceMemory;
      plan.memory = *memory_;
    }
    noteWrite(plan.memory, plan.change);
    if (command.shape == Verb::state && command.on) {
      noteTurnedOn(plan.memory, model, after, command.kind, following ? std::optional(true) : std::nullopt);
    } else if (turnsOff) {
      noteTurnedOff(plan.memory, command.kind);
    }
    if (memory_ && command.shape == Verb::state && !anyKindIsOurs(model, plan.memory, after)) {
      plan.action = StorePlan::giveBack;
      plan.change = withChange(plan.change, givingBackChange(model, plan.memory, after));
      return plan;
    }
    if (memory_ && plan.change.empty() && plan.memory == *memory_) {
      plan.action = StorePlan::nothing;
    } else {
      // The memory is published ahead of the write: until that lands, what
      // it said before stays the truth for a run that finds the write never
      // made.
      if (memory_ && !plan.change.empty()) noteChangeInFlight(plan.memory, *memory_, now, plan.change);
      ensureRestoreMemoryFits(plan.memory, binding_.storeName);
    }
    plan.kindIsOursAfter = desktop_networksetup::kindIsOurs(model, plan.memory, after, command.kind);
    return plan;
  }

  // Every change is noted in the memory before it is written, so no crash
  // leaves a write the memory does not know; a write the store refuses puts
  // the memory back as it was.
  void apply(const StorePlan& plan) {
    switch (plan.action) {
      case StorePlan::nothing:
        return;
      case StorePlan::writeOnly:
        write(plan.change);
        break;
      case StorePlan::startMemory:
        file_.publishFirst(plan.memory);
        moment(kMemoryPublished);
        try {
          write(plan.change);
        } catch (...) {
          file_.retire();
          throw;
        }
        memory_ = plan.memory;
        break;
      case StorePlan::replaceMemory: {
        const RestoreMemory previous = *memory_;
        file_.replace(plan.memory);
        memory_ = plan.memory;
        if (plan.change.empty()) return;
        moment(kMemoryPublished);
        try {
          write(plan.change);
        } catch (...) {
          file_.replace(previous);
          memory_ = previous;
          throw;
        }
        // Written: the memory no longer needs what it said before, which
        // would otherwise stand ready to be taken for the truth should the
        // user later set a key of the change back to its earlier value.
        memory_->changeInFlight.reset();
        file_.replace(*memory_);
        break;
      }
      case StorePlan::giveBack:
        if (!plan.change.empty()) write(plan.change);
        moment(kStoreGivenBack);
        file_.retire();
        memory_.reset();
        if (plan.change.empty()) return;
        break;
    }
    moment(kStoreWritten);
    announce();
  }

 private:
  void loadMemory() {
    try {
      memory_ = file_.load();
    } catch (const UntrustedRestoreMemory& untrusted) {
      // A memory that proves nothing must not block a quit for good: it is
      // kept for the user under another name, and the store is given back
      // as the host saved it.
      const std::string aside = file_.setAside();
      std::string keys;
      for (const auto& key : binding_.model->managedKeys()) keys += (keys.empty() ? "" : ", ") + key;
      err_ << "talven-networksetup-desktop: " << untrusted.what() << "; it is set aside as " << aside
           << ", and what it held of the " << binding_.storeName << " store (" << keys
           << ") cannot be put back exactly: only what the host saved comes back" << std::endl;
      memory_.reset();
    }
  }

  ProxyStore& store() {
    if (!store_) store_ = binding_.open();
    return *store_;
  }
  const KeyValues& current() {
    if (!current_) current_ = store().read(binding_.model->observedKeys());
    return *current_;
  }
  void write(const KeyValues& change) {
    current_.reset();
    store().write(change);
  }
  void announce() {
    if (binding_.afterChange) binding_.afterChange();
  }
  void moment(const char* name) const {
    if (options_.atMoment) options_.atMoment(name);
  }

  const StoreBinding& binding_;
  const NetworkSetupOptions& options_;
  std::ostream& err_;
  RestoreMemoryFile file_;
  std::unique_ptr<ProxyStore> store_;
  std::optional<KeyValues> current_;
  std::optional<RestoreMemory> memory_;
  std::optional<std::string> problem_;
};

// A service as this run lists it: the stores it stands for, the first the
// one whose answers a query shows unless another is still ours.
struct ListedService {
  std::string service;
  std::vector<StoreRun*> stores;
};

std::vector<ListedService> listedServices(const NetworkSetupOptions& options, std::vector<StoreRun>& runs) {
  std::vector<ListedService> services;
  const auto serviceNamed = [&](const std::string& service) -> ListedService& {
    for (auto& listed : services) {
      if (listed.service == service) return listed;
    }
    return services.emplace_back(ListedService{service, {}});
  };
  const auto runOf = [&](const std::string& storeName) -> StoreRun* {
    for (auto& run : runs) {
      if (run.storeName() == storeName) return &run;
    }
    return nullptr;
  };
  if (options.desktopService) {
    ListedService& desktop = serviceNamed(*options.desktopService);
    for (const auto& storeName : options.desktopStores) {
      if (StoreRun* run = runOf(storeName)) desktop.stores.push_back(run);
    }
  }
  // A store still the tool's stays with the service that changed it.
  for (auto& run : runs) {
    if (!run.memory()) continue;
    std::string service = run.memory()->service;
    if (serviceDisplayName(service).empty()) service = run.storeName();
    ListedService& listed = serviceNamed(service);
    // A service's own store leads, as on its own desktop, whether or not it
    // still has a memory: the others follow what it does.
    if (listed.stores.empty()) {
      if (StoreRun* own = runOf(service); own != nullptr && own != &run) listed.stores.push_back(own);
    }
    bool present = false;
    for (const StoreRun* store : listed.stores) present = present || store == &run;
    if (present) continue;
    // A service's own store comes first, as on its own desktop: the others
    // follow what it does.
    if (run.storeName() == service) {
      listed.stores.insert(listed.stores.begin(), &run);
    } else {
      listed.stores.push_back(&run);
    }
  }
  return services;
}

std::string serviceListText(const std::vector<ListedService>& services) {
  std::string text = std::string(kServiceListHeader) + "\n";
  for (const auto& listed : services) text += serviceDisplayName(listed.service) + "\n";
  return text;
}

std::string serviceIdentitiesText(const std::vector<ListedService>& services) {
  nlohmann::json identities = nlohmann::json::array();
  for (const auto& listed : services) {
    identities.push_back({{"name", serviceDisplayName(listed.service)},
                          {"serviceID", currentUserStoreServiceIdentifier(listed.service)}});
  }
  return identities.dump() + "\n";
}

// A query over a service's stores: the first store where the kind is still
// the tool's, so that a quit finds it and gives it back; otherwise the
// first store's answer, the one the desktop's own programs read first.
std::string queryText(const ListedService& service, ProxyKind kind) {
  for (StoreRun* store : service.stores) {
    if (store->kindIsOurs(kind)) return store->query(kind);
  }
  return service.stores.front()->query(kind);
}

// A change of a service: every store of it takes the address; the first
// store takes the on/off command, and the others follow what it did, so that
// each points at our listener exactly while the first does: a kind the
// first no longer has of ours (the host wrote the user's own proxy back) is
// given back in the others, each from its own memory.
void changeService(const ListedService& service, const Command& command) {
  std::vector<std::pair<StoreRun*, StorePlan>> plans;
  // The host writes a kind back where its query found it still ours: while
  // some store has it the tool's, a store that has not is no target of the
  // command (its kind is the user's, or nothing of ours there).
  bool theToolsSomewhere = false;
  for (const StoreRun* store : service.stores) {
    theToolsSomewhere = theToolsSomewhere || store->kindIsTheTools(command.kind);
  }
  const auto isTarget = [&](const StoreRun& store) {
    return !theToolsSomewhere || store.kindIsTheTools(command.kind);
  };
  // Without its own store (an executable that cannot reach it) a service
  // has no store to follow: the others then give back what they hold.
  StoreRun& first = *service.stores.front();
  const bool led = first.storeName() == service.service;
  std::size_t followers = 0;
  bool leaderIsOurs = false;
  // The leader's own proxy written back (a restore) is no address for the
  // others, which are given back from their own memories once it is on.
  bool leaderGoesBack = false;
  if (led) {
    followers = 1;
    if (isTarget(first)) {
      const StorePlan firstPlan = first.plan(command, service.service, false);
      plans.emplace_back(&first, firstPlan);
      leaderIsOurs = firstPlan.kindIsOursAfter;
      leaderGoesBack = command.shape == Verb::address && firstPlan.backToUsersOwnProxy;
    }
  }
  for (std::size_t index = followers; index < service.stores.size(); ++index) {
    StoreRun& other = *service.stores[index];
    if (!isTarget(other) || leaderGoesBack) continue;
    Command followed = command;
    if (command.shape == Verb::state) {
      followed.on = command.on && leaderIsOurs;
      if (!followed.on && !other.memory()) continue;
    }
    plans.emplace_back(&other, other.plan(followed, service.service, command.shape == Verb::state));
  }
  for (const auto& [store, plan] : plans) store->apply(plan);
}

// Runs one command; its standard output, returned only once the stores are
// known to be read or written.
std::string run(const std::vector<std::string>& arguments, const NetworkSetupOptions& options, std::ostream& err) {
  if (arguments.empty()) throw CommandFailure{kUsageFailure, "usage: talven-networksetup-desktop -verb [arguments]"};
  const Verb& verb = verbNamed(arguments[0]);
  if (arguments.size() != 1 + argumentCount(verb.shape)) {
    throw CommandFailure{kUsageFailure, "wrong number of arguments for " + arguments[0]};
  }
  const bool listing = verb.shape == Verb::serviceList || verb.shape == Verb::serviceIdentities;
  Command command{verb.shape, verb.kind};
  if (verb.shape == Verb::address) {
    command.host = hostArgument(arguments[2]);
    command.port = portArgument(arguments[3]);
  } else if (verb.shape == Verb::state) {
    command.on = stateArgument(arguments[2]);
  }

  try {
    // Runs take turns, so two at once give what one after the other would.
    std::optional<RestoreMemoryLock> lock;
    std::vector<StoreRun> runs;
    try {
      lock.emplace();
      removeStepsLeftByKilledRuns();
      runs.reserve(options.stores.size());
      for (const auto& binding : options.stores) {
        bool inDesktop = false;
        for (const auto& name : options.desktopStores) inDesktop = inDesktop || name == binding.storeName;
        StoreRun& store = runs.emplace_back(binding, options, err);
        if (inDesktop || platform::pathEntryExists(restoreMemoryPath(binding.storeName))) {
          store.settle(listing);
        }
      }
    } catch (const SettingsUnavailable&) {
      // The listings need no memory: without one the desktop's own service
      // is still named, and a query then fails where the memory matters.
      if (!listing) throw;
      runs.clear();
    }
    const std::vector<ListedService> services = listedServices(options, runs);
    if (verb.shape == Verb::serviceList) return serviceListText(services);
    if (verb.shape == Verb::serviceIdentities) return serviceIdentitiesText(services);

    if (services.empty()) {
      throw CommandFailure{kSettingsFailure, options.desktopDescription +
                                                 " has no system proxy store this tool knows (KDE, GNOME, Unity, "
                                                 "X-Cinnamon, Pantheon and MATE have one, and any desktop with a "
                                                 "GSettings backend)"};
    }
    const ListedService* service = nullptr;
    for (const auto& listed : services) {
      if (serviceDisplayName(listed.service) == arguments[1]) service = &listed;
    }
    if (service == nullptr || service->stores.empty()) {
      throw CommandFailure{kUnknownServiceFailure, arguments[1] + " is not a recognized network service."};
    }
    for (const StoreRun* store : service->stores) store->failIfUnsettled();
    if (verb.shape == Verb::query) return queryText(*service, verb.kind);
    changeService(*service, command);
    return "";
  } catch (const SettingsUnavailable& failure) {
    throw CommandFailure{kSettingsFailure, failure.what()};
  }
}

}  // namespace

std::string serviceDisplayName(const std::string& service) {
  if (service == kGnomeStoreName) return kGnomeProxyServiceName;
  if (service == kKdeStoreName) return kKdeProxyServiceName;
  return "";
}

void endAtMomentNamedInEnvironment(const char* moment) {
  const char* named = std::getenv("TALVEN_NETWORKSETUP_END_AT");
  if (named != nullptr && std::strcmp(named, moment) == 0) ::kill(::getpid(), SIGKILL);
}

int runNetworkSetupCommand(const std::vector<std::string>& arguments, const NetworkSetupOptions& options,
                           std::ostream& out, std::ostream& err) {
  try {
    const std::string output = run(arguments, options, err);
    out << output << std::flush;
    if (!out) throw CommandFailure{kSettingsFailure, "the output could not be written"};
    return 0;
  } catch (const CommandFailure& failure) {
    err << "talven-networksetup-desktop: " << failure.message << std::endl;
    return failure.status;
  }
}

}  // namespace talven::desktop_networksetup
