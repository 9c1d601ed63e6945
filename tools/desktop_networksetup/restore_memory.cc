#include "tools/desktop_networksetup/restore_memory.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/utf8_validation.h"

namespace talven::desktop_networksetup {

namespace {

constexpr std::array<std::pair<ProxyKind, const char*>, 3> kKindNames = {{
    {ProxyKind::web, "web"},
    {ProxyKind::secureWeb, "secureWeb"},
    {ProxyKind::socks, "socks"},
}};

// What the query shows of a kind's address: its Server and Port lines. The
// authentication line is left out, since the tool itself turns it off while
// a kind is pointed at its listener.
std::string shownAddress(const std::string& queryText) {
  std::string address;
  std::size_t start = 0;
  while (start < queryText.size()) {
    auto end = queryText.find('\n', start);
    if (end == std::string::npos) end = queryText.size();
    const std::string_view line(queryText.data() + start, end - start);
    if (line.starts_with("Server:") || line.starts_with("Port:")) address.append(line).push_back('\n');
    start = end + 1;
  }
  return address;
}

std::optional<std::string> valueIn(const KeyValues& values, const std::string& key) {
  const auto found = values.find(key);
  return found != values.end() ? found->second : std::nullopt;
}

bool isUsersOriginalProxy(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current,
                          ProxyKind kind) {
  return isUsersOwnProxy(model, memory.originals, current, kind);
}

// A memory's service: what StoreContext allows for a store name.
bool isServiceName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (const char character : name) {
    if (!((character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') || character == '-')) {
      return false;
    }
  }
  return true;
}

// A value as JSON holds it: text as a string, none as null, and bytes that
// are not UTF-8 (KDE's entries are bytes) as {"bytes": "<hexadecimal>"}.
nlohmann::json valueJson(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  if (platform::isValidUtf8(*value)) return *value;
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char character : *value) {
    const auto byte = static_cast<unsigned char>(character);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return {{"bytes", hex}};
}

std::optional<std::optional<std::string>> valueFromJson(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  const auto bytes = value.is_object() && value.size() == 1 ? value.find("bytes") : value.end();
  if (bytes == value.end() || !bytes->is_string()) return std::nullopt;
  const std::string hex = bytes->get<std::string>();
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string decoded;
  for (std::size_t index = 0; index < hex.size(); index += 2) {
    int byte = 0;
    for (const char digit : {hex[index], hex[index + 1]}) {
      const auto position = std::string_view("0123456789abcdef").find(digit);
      if (position == std::string_view::npos) return std::nullopt;
      byte = byte * 16 + static_cast<int>(position);
    }
    decoded.push_back(static_cast<char>(byte));
  }
  return std::optional<std::string>(decoded);
}

nlohmann::json kindsJson(const std::map<ProxyKind, std::string>& kindsTurnedOn) {
  nlohmann::json kinds = nlohmann::json::object();
  for (const auto& [kind, name] : kKindNames) {
    if (const auto found = kindsTurnedOn.find(kind); found != kindsTurnedOn.end()) kinds[name] = found->second;
  }
  return kinds;
}

nlohmann::json kindSetJson(const std::set<ProxyKind>& kindSet) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [kind, name] : kKindNames) {
    if (kindSet.contains(kind)) names.push_back(name);
  }
  return names;
}

std::optional<std::map<ProxyKind, std::string>> kindsFromJson(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  std::map<ProxyKind, std::string> kinds;
  for (const auto& [name, address] : object.items()) {
    bool known = false;
    for (const auto& [kind, kindName] : kKindNames) {
      if (name == kindName && address.is_string()) {
        kinds[kind] = address.get<std::string>();
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return kinds;
}

std::optional<std::set<ProxyKind>> kindSetFromJson(const nlohmann::json& array) {
  if (!array.is_array()) return std::nullopt;
  std::set<ProxyKind> kinds;
  for (const auto& name : array) {
    bool known = false;
    for (const auto& [kind, kindName] : kKindNames) {
      if (name.is_string() && name == kindName) {
        kinds.insert(kind);
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return kinds;
}

nlohmann::json valuesJson(const KeyValues& values) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values) object[key] = valueJson(value);
  return object;
}

std::optional<KeyValues> valuesFromJson(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  KeyValues values;
  for (const auto& [key, value] : object.items()) {
    auto decoded = valueFromJson(value);
    if (!decoded) return std::nullopt;
    values[key] = std::move(*decoded);
  }
  return values;
}

}  // namespace

RestoreMemory memoryBeforeFirstChange(const ProxyModel& model, const KeyValues& current, const std::string& service) {
  RestoreMemory memory;
  memory.service = service;
  for (const auto& key : model.managedKeys()) memory.originals[key] = valueIn(current, key);
  return memory;
}

bool isUsersOwnProxy(const ProxyModel& model, const KeyValues& originals, const KeyValues& current, ProxyKind kind) {
  const KeyValues before = withChange(current, originals);
  return model.kindInUse(before, kind) && kindAddress(model, before, kind) == kindAddress(model, current, kind);
}

std::string kindAddress(const ProxyModel& model, const KeyValues& current, ProxyKind kind) {
  return shownAddress(model.queryText(current, kind));
}

KeyValues withChange(KeyValues current, const KeyValues& change) {
  for (const auto& [key, value] : change) current[key] = value;
  return current;
}

void noteWrite(RestoreMemory& memory, const KeyValues& change) {
  for (const auto& [key, value] : change) memory.written[key] = value;
}

void noteChangeInFlight(RestoreMemory& memory, const RestoreMemory& before, const KeyValues& current,
                        const KeyValues& change) {
  ChangeInFlight inFlight{{}, before.written, before.kindsTurnedOn, before.kindsTakenOver};
  for (const auto& [key, value] : change) inFlight.earlier[key] = valueIn(current, key);
  memory.changeInFlight = std::move(inFlight);
}

RestoreMemory memoryAfterChangeInFlight(const RestoreMemory& memory, const KeyValues& current) {
  RestoreMemory settled = memory;
  settled.changeInFlight.reset();
  if (!memory.changeInFlight) return settled;
  const ChangeInFlight& inFlight = *memory.changeInFlight;
  bool holdsIntended = false;
  bool holdsEarlier = false;
  for (const auto& [key, earlier] : inFlight.earlier) {
    const std::optional<std::string> value = valueIn(current, key);
    const auto intended = memory.written.find(key);
    holdsIntended = holdsIntended || (intended != memory.written.end() && value == intended->second);
    holdsEarlier = holdsEarlier || value == earlier;
  }
  if (holdsIntended || !holdsEarlier) return settled;
  settled.written = inFlight.written;
  settled.kindsTurnedOn = inFlight.kindsTurnedOn;
  settled.kindsTakenOver = inFlight.kindsTakenOver;
  return settled;
}

void noteTurnedOn(RestoreMemory& memory, const ProxyModel& model, const KeyValues& after, ProxyKind kind,
                  std::optional<bool> pointsAtListener) {
  const bool listener = pointsAtListener ? *pointsAtListener : !isUsersOriginalProxy(model, memory, after, kind);
  if (listener) memory.kindsTurnedOn[kind] = kindAddress(model, after, kind);
}

void noteTurnedOff(RestoreMemory& memory, ProxyKind kind) {
  memory.kindsTurnedOn.erase(kind);
  memory.kindsTakenOver.erase(kind);
}

bool kindIsOurs(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current, ProxyKind kind) {
  const auto turnedOn = memory.kindsTurnedOn.find(kind);
  return turnedOn != memory.kindsTurnedOn.end() && model.kindInUse(current, kind) &&
         kindAddress(model, current, kind) == turnedOn->second;
}

bool anyKindIsOurs(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current) {
  for (const auto& [kind, name] : kKindNames) {
    if (kindIsOurs(model, memory, current, kind)) return true;
  }
  return false;
}

KeyValues restoringChange(const RestoreMemory& memory, const KeyValues& current) {
  KeyValues change;
  for (const auto& [key, wrote] : memory.written) {
    const std::optional<std::string> currentValue = valueIn(current, key);
    if (currentValue != wrote) continue;
    const std::optional<std::string> originalValue = valueIn(memory.originals, key);
    if (originalValue != currentValue) change[key] = originalValue;
  }
  return change;
}

KeyValues givingBackChange(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current) {
  KeyValues change = restoringChange(memory, current);
  // The user's new proxy: in use, at an address that is still not the one
  // they had there once the tool's own writes are put back (an address they
  // had but did not use, which the tool's mode put into use, is none).
  const KeyValues before = withChange(current, memory.originals);
  const KeyValues putBack = withChange(current, change);
  bool usersNewProxyInUse = false;
  for (const auto& [kind, name] : kKindNames) {
    usersNewProxyInUse = usersNewProxyInUse ||
                         (model.kindInUse(current, kind) && !kindIsOurs(model, memory, current, kind) &&
                          kindAddress(model, putBack, kind) != kindAddress(model, before, kind));
  }
  if (usersNewProxyInUse) {
    for (const auto& key : model.modeKeys()) change.erase(key);
  }
  return change;
}

SettledMemory settleMemory(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current,
                           bool listing) {
  RestoreMemory settled = memory;
  // Judged on the whole memory. A kind the tool itself pointed at another
  // address stays the tool's (a new listener before it is turned on again);
  // one pointed back at the user's own proxy (by a restore) is the user's.
  for (const auto& [kind, address] : memory.kindsTurnedOn) {
    if (kindIsOurs(model, memory, current, kind)) continue;
    bool wroteAddress = false;
    for (const auto& key : model.addressKeys(kind)) wroteAddress = wroteAddress || memory.written.contains(key);
    const bool pointedElsewhereByTheTool =
        model.kindInUse(current, kind) && wroteAddress &&
        kindAddress(model, current, kind) == kindAddress(model, withChange(current, memory.written), kind) &&
        !isUsersOriginalProxy(model, memory, current, kind);
    if (pointedElsewhereByTheTool) continue;
    settled.kindsTurnedOn.erase(kind);
    settled.kindsTakenOver.insert(kind);
  }
  for (auto entry = settled.written.begin(); entry != settled.written.end();) {
    entry = valueIn(current, entry->first) == entry->second ? std::next(entry) : settled.written.erase(entry);
  }
  // A kind still ours keeps the memory even with no entry left: a run
  // killed after noting a write the store never got leaves the key holding
  // the tool's earlier value, which the entry no longer names.
  if (settled.written.empty() && !anyKindIsOurs(model, settled, current)) return {std::nullopt, {}};
  // Nothing of the tool's is in use any more: every kind it turned on is
  // taken over, or it never turned one on and the services are being
  // listed, which no one does between an address and its turning on.
  if (settled.kindsTurnedOn.empty() && (!settled.kindsTakenOver.empty() || listing)) {
    return {std::nullopt, givingBackChange(model, settled, current)};
  }
  return {settled, {}};
}

std::string restoreMemoryText(const RestoreMemory& memory, std::string_view storeName) {
  nlohmann::json document = {{"store", std::string(storeName)},
                             {"service", memory.service},
                             {"originals", valuesJson(memory.originals)},
                             {"written", valuesJson(memory.written)},
                             {"kindsTurnedOn", kindsJson(memory.kindsTurnedOn)},
                             {"kindsTakenOver", kindSetJson(memory.kindsTakenOver)}};
  // Only while a change is in flight, so a memory without one reads as the
  // tool's earlier memories did.
  if (const auto& inFlight = memory.changeInFlight) {
    document["changeInFlight"] = {{"earlier", valuesJson(inFlight->earlier)},
                                  {"written", valuesJson(inFlight->written)},
                                  {"kindsTurnedOn", kindsJson(inFlight->kindsTurnedOn)},
                                  {"kindsTakenOver", kindSetJson(inFlight->kindsTakenOver)}};
  }
  return document.dump() + "\n";
}

std::optional<RestoreMemory> parseRestoreMemory(std::string_view text, std::string_view storeName) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto inFlight = document.find("changeInFlight");
  if (document.size() != (inFlight == document.end() ? 6u : 7u)) return std::nullopt;
  const auto store = document.find("store");
  const auto service = document.find("service");
  const auto originals = document.find("originals");
  const auto written = document.find("written");
  const auto kinds = document.find("kindsTurnedOn");
  const auto takenOver = document.find("kindsTakenOver");
  if (store == document.end() || service == document.end() || originals == document.end() ||
      written == document.end() || kinds == document.end() || takenOver == document.end() ||
      !store->is_string() || *store != storeName || !service->is_string() ||
      !isServiceName(service->get<std::string>())) {
    return std::nullopt;
  }
  RestoreMemory memory;
  memory.service = service->get<std::string>();
  auto originalValues = valuesFromJson(*originals);
  auto writtenValues = valuesFromJson(*written);
  auto kindsTurnedOn = kindsFromJson(*kinds);
  auto kindsTakenOver = kindSetFromJson(*takenOver);
  if (!originalValues || !writtenValues || !kindsTurnedOn || !kindsTakenOver) return std::nullopt;
  memory.originals = std::move(*originalValues);
  memory.written = std::move(*writtenValues);
  memory.kindsTurnedOn = std::move(*kindsTurnedOn);
  memory.kindsTakenOver = std::move(*kindsTakenOver);
  if (inFlight != document.end()) {
    if (!inFlight->is_object() || inFlight->size() != 4) return std::nullopt;
    const auto part = [&](const char* name) {
      const auto found = inFlight->find(name);
      return found != inFlight->end() ? *found : nlohmann::json();
    };
    auto earlier = valuesFromJson(part("earlier"));
    auto writtenBefore = valuesFromJson(part("written"));
    auto turnedOnBefore = kindsFromJson(part("kindsTurnedOn"));
    auto takenOverBefore = kindSetFromJson(part("kindsTakenOver"));
    if (!earlier || !writtenBefore || !turnedOnBefore || !takenOverBefore) return std::nullopt;
    memory.changeInFlight = ChangeInFlight{std::move(*earlier), std::move(*writtenBefore),
                                           std::move(*turnedOnBefore), std::move(*takenOverBefore)};
  }
  return memory;
}

}  // namespace talven::desktop_networksetup
