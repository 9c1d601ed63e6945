#include "tools/desktop_networksetup/restore_memory.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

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

nlohmann::json valuesJson(const KeyValues& values) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values) object[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  return object;
}

std::optional<KeyValues> valuesFromJson(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  KeyValues values;
  for (const auto& [key, value] : object.items()) {
    if (value.is_null()) {
      values[key] = std::nullopt;
    } else if (value.is_string()) {
      values[key] = value.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return values;
}

}  // namespace

RestoreMemory memoryBeforeFirstChange(const ProxyModel& model, const KeyValues& current) {
  RestoreMemory memory;
  for (const auto& key : model.managedKeys()) {
    const auto found = current.find(key);
    memory.originals[key] = found != current.end() ? found->second : std::nullopt;
  }
  return memory;
}

void noteWrite(RestoreMemory& memory, const KeyValues& change) {
  for (const auto& [key, value] : change) memory.written[key] = value;
}

void noteState(RestoreMemory& memory, ProxyKind kind, bool on) {
  if (on) {
    memory.kindsTurnedOn.insert(kind);
  } else {
    memory.kindsTurnedOn.erase(kind);
  }
}

KeyValues withChange(KeyValues current, const KeyValues& change) {
  for (const auto& [key, value] : change) current[key] = value;
  return current;
}

bool kindIsOurs(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current, ProxyKind kind) {
  if (!memory.kindsTurnedOn.contains(kind) || !model.kindInUse(current, kind)) return false;
  const std::string shown = shownAddress(model.queryText(current, kind));
  // The user has pointed it elsewhere since: theirs now.
  if (shown != shownAddress(model.queryText(withChange(current, memory.written), kind))) return false;
  const KeyValues before = withChange(current, memory.originals);
  const bool usersOwn = model.kindInUse(before, kind) && shownAddress(model.queryText(before, kind)) == shown;
  return !usersOwn;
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
    const auto now = current.find(key);
    const std::optional<std::string> currentValue = now != current.end() ? now->second : std::nullopt;
    if (currentValue != wrote) continue;
    const auto original = memory.originals.find(key);
    const std::optional<std::string> originalValue =
        original != memory.originals.end() ? original->second : std::nullopt;
    if (originalValue != currentValue) change[key] = originalValue;
  }
  return change;
}

std::string restoreMemoryText(const RestoreMemory& memory, std::string_view storeName) {
  nlohmann::json kinds = nlohmann::json::array();
  for (const auto& [kind, name] : kKindNames) {
    if (memory.kindsTurnedOn.contains(kind)) kinds.push_back(name);
  }
  const nlohmann::json document = {{"store", std::string(storeName)},
                                   {"originals", valuesJson(memory.originals)},
                                   {"written", valuesJson(memory.written)},
                                   {"kindsTurnedOn", kinds}};
  return document.dump() + "\n";
}

std::optional<RestoreMemory> parseRestoreMemory(std::string_view text, std::string_view storeName) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object() || document.size() != 4) return std::nullopt;
  const auto store = document.find("store");
  const auto originals = document.find("originals");
  const auto written = document.find("written");
  const auto kinds = document.find("kindsTurnedOn");
  if (store == document.end() || originals == document.end() || written == document.end() ||
      kinds == document.end() || !store->is_string() || *store != storeName || !kinds->is_array()) {
    return std::nullopt;
  }
  RestoreMemory memory;
  auto originalValues = valuesFromJson(*originals);
  auto writtenValues = valuesFromJson(*written);
  if (!originalValues || !writtenValues) return std::nullopt;
  memory.originals = std::move(*originalValues);
  memory.written = std::move(*writtenValues);
  for (const auto& kind : *kinds) {
    bool known = false;
    for (const auto& [value, name] : kKindNames) {
      if (kind.is_string() && kind == name) {
        memory.kindsTurnedOn.insert(value);
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return memory;
}

}  // namespace talven::desktop_networksetup
