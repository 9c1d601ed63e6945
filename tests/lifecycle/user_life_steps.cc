/*
 * Turns the steps of a simulated user's life into text and back, draws random lists of them from a
 * seed, and cuts a failing list down. The name tables drive both directions: writing looks a value
 * up by its enum or bit, reading looks it up by its text, so the two stay in agreement. Drawing
 * also picks desktops, stores and changes by table position, which makes the tables' order part of
 * what a seed means. Shrinking knows nothing of what steps do and relies wholly on the caller's
 * predicate.
 */
#include "tests/lifecycle/user_life_steps.h"

#include <array>
#include <random>
#include <sstream>
#include <utility>

namespace talven::lifecycle {

namespace {

// drawSteps indexes this table, so reordering or adding rows changes the sequence that an existing
// seed gives.
constexpr std::array<std::pair<Desktop, const char*>, 5> kDesktopNames = {{
    {Desktop::gnome, "GNOME"},
    {Desktop::kde, "KDE"},
    {Desktop::cinnamon, "X-Cinnamon"},
    {Desktop::xfce, "XFCE"},
    {Desktop::none, "none"},
}};
constexpr std::array<std::pair<UserStore, const char*>, 2> kStoreNames = {{
    {UserStore::gnome, "gnome"},
    {UserStore::kde, "kde"},
}};
constexpr std::array<std::pair<UserChange, const char*>, 4> kChangeNames = {{
    {UserChange::manual, "manual"},
    {UserChange::automatic, "automatic"},
    {UserChange::off, "off"},
    {UserChange::credentials, "credentials"},
}};
// The order here is the order in which kindsText writes the kinds: bits 1 and 4 give "web+socks".
constexpr std::array<std::pair<unsigned, const char*>, 3> kKindNames = {{
    {kWebBit, "web"},
    {kSecureWebBit, "secureWeb"},
    {kSocksBit, "socks"},
}};

template <typename Value, std::size_t count>
const char* nameOf(const std::array<std::pair<Value, const char*>, count>& names, Value value) {
  for (const auto& [known, name] : names) {
    if (known == value) return name;
  }
  // Reached only for a value without a table row; the parser does not accept "?", so a new enum
  // value needs a row to survive the round trip.
  return "?";
}

template <typename Value, std::size_t count>
std::optional<Value> valueNamed(const std::array<std::pair<Value, const char*>, count>& names,
                                const std::string& text) {
  for (const auto& [value, name] : names) {
    if (text == name) return value;
  }
  return std::nullopt;
}

std::string kindsText(unsigned kinds) {
  std::string text;
  for (const auto& [bit, name] : kKindNames) {
    if ((kinds & bit) == 0) continue;
    if (!text.empty()) text += "+";
    text += name;
  }
  return text;
}

std::optional<unsigned> parseKinds(const std::string& text) {
  unsigned kinds = 0;
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, '+');) {
    const auto bit = valueNamed(kKindNames, part);
    // One unknown or empty part rejects the whole text, so "web++socks" fails; a repeated kind
    // merely sets its bit again.
    if (!bit) return std::nullopt;
    kinds |= *bit;
  }
  if (kinds == 0) return std::nullopt;
  return kinds;
}

// Takes one to four digits after the prefix, which keeps the number at 9999 or less and the sum
// far from overflowing an int. Zero is refused because crashAt uses it for no crash.
std::optional<int> parseCrash(const std::string& word) {
  constexpr std::string_view prefix = "crash@";
  if (!word.starts_with(prefix) || word.size() == prefix.size() || word.size() > prefix.size() + 4) return std::nullopt;
  int number = 0;
  for (const char digit : word.substr(prefix.size())) {
    if (digit < '0' || digit > '9') return std::nullopt;
    number = number * 10 + (digit - '0');
  }
  if (number == 0) return std::nullopt;
  return number;
}

std::optional<LifeStep> parseStep(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  if (words.empty()) return std::nullopt;
  LifeStep step;
  // Counts the words the step itself takes. One word may remain after them, and it must be the
  // crash: "start GNOME crash@4" uses 2 of 3 words, so words[2] goes to parseCrash.
  std::size_t used = 1;
  if (words[0] == "start" && words.size() >= 2) {
    step.kind = LifeStep::Kind::start;
    const auto desktop = valueNamed(kDesktopNames, words[1]);
    if (!desktop) return std::nullopt;
    step.desktop = *desktop;
    used = 2;
  } else if (words[0] == "point" && words.size() >= 2) {
    step.kind = LifeStep::Kind::point;
    const auto kinds = parseKinds(words[1]);
    if (!kinds) return std::nullopt;
    step.kinds = *kinds;
    used = 2;
  } else if (words[0] == "user" && words.size() == 4) {
    step.kind = LifeStep::Kind::user;
    const auto store = valueNamed(kStoreNames, words[1]);
    const auto change = valueNamed(kChangeNames, words[2]);
    // The variant is a single digit below kUserChangeVariants, so 0 to 3; this check holds only
    // while that constant is at most 10.
    if (!store || !change || words[3].size() != 1 || words[3][0] < '0' || words[3][0] >= '0' + kUserChangeVariants) {
      return std::nullopt;
    }
    step.store = *store;
    step.change = *change;
    step.variant = words[3][0] - '0';
    // A user step takes no crash, so it returns before the crash word is looked for, as kill does.
    return step;
  } else if (words[0] == "quit") {
    step.kind = LifeStep::Kind::quit;
  } else if (words[0] == "kill" && words.size() == 1) {
    step.kind = LifeStep::Kind::kill;
    return step;
  } else {
    return std::nullopt;
  }
  if (words.size() == used) return step;
  if (words.size() != used + 1) return std::nullopt;
  const auto crash = parseCrash(words[used]);
  if (!crash) return std::nullopt;
  step.crashAt = *crash;
  return step;
}

}  // namespace

std::string stepText(const LifeStep& step) {
  std::string text;
  switch (step.kind) {
    case LifeStep::Kind::start:
      text = std::string("start ") + nameOf(kDesktopNames, step.desktop);
      break;
    case LifeStep::Kind::point:
      text = "point " + kindsText(step.kinds);
      break;
    case LifeStep::Kind::user:
      return std::string("user ") + nameOf(kStoreNames, step.store) + " " + nameOf(kChangeNames, step.change) + " " +
             std::to_string(step.variant);
    case LifeStep::Kind::quit:
      text = "quit";
      break;
    case LifeStep::Kind::kill:
      return "kill";
  }
  // User and kill steps have returned by now, so their text never carries a crash.
  if (step.crashAt > 0) text += " crash@" + std::to_string(step.crashAt);
  return text;
}

std::string stepsText(const LifeSteps& steps) {
  std::string text;
  for (const auto& step : steps) {
    if (!text.empty()) text += "; ";
    text += stepText(step);
  }
  return text;
}

std::optional<LifeSteps> parseSteps(const std::string& text) {
  LifeSteps steps;
  std::istringstream stream(text);
  for (std::string part; std::getline(stream, part, ';');) {
    // Blank parts are skipped, so empty text gives an empty list, not a failure.
    if (part.find_first_not_of(' ') == std::string::npos) continue;
    const auto step = parseStep(part);
    if (!step) return std::nullopt;
    steps.push_back(*step);
  }
  return steps;
}

LifeSteps drawSteps(std::uint64_t seed, const DrawOptions& options) {
  // The generator and every draw are fixed by the standard (mt19937_64 and
  // plain modulo, not the library's distributions), so a seed names the same
  // sequence wherever it is run.
  std::mt19937_64 random(seed);
  // The bound must not be zero, so maximumSteps may not be below minimumSteps and
  // maximumCrashEvent must be at least 1.
  const auto below = [&](std::uint64_t bound) { return static_cast<int>(random() % bound); };
  // With the defaults this is 6 + below(9), so 6 to 14 steps.
  const int count = options.minimumSteps + below(static_cast<std::uint64_t>(options.maximumSteps - options.minimumSteps + 1));
  // About one step in three that can crash gets one. The second draw happens only then, so each
  // crash shifts all later draws.
  const auto crash = [&] { return below(3) == 0 ? 1 + below(static_cast<std::uint64_t>(options.maximumCrashEvent)) : 0; };
  LifeSteps steps;
  for (int index = 0; index < count; ++index) {
    LifeStep step;
    // The thresholds are cumulative percentages: 26 start, 22 point, 26 user, 18 quit and 8 kill.
    const int roll = below(100);
    if (roll < 26) {
      step.kind = LifeStep::Kind::start;
      step.desktop = kDesktopNames[static_cast<std::size_t>(below(kDesktopNames.size()))].first;
      step.crashAt = crash();
    } else if (roll < 48) {
      step.kind = LifeStep::Kind::point;
      // Gives 1 to 7, never an empty set of kinds, which parseKinds would refuse.
      step.kinds = 1 + static_cast<unsigned>(below(kEveryKind));
      step.crashAt = crash();
    } else if (roll < 74) {
      step.kind = LifeStep::Kind::user;
      step.store = kStoreNames[static_cast<std::size_t>(below(kStoreNames.size()))].first;
      step.change = kChangeNames[static_cast<std::size_t>(below(kChangeNames.size()))].first;
      step.variant = below(kUserChangeVariants);
    } else if (roll < 92) {
      step.kind = LifeStep::Kind::quit;
      step.crashAt = crash();
    } else {
      step.kind = LifeStep::Kind::kill;
    }
    steps.push_back(step);
  }
  return steps;
}

LifeSteps shrinkSteps(const LifeSteps& steps, const std::function<bool(const LifeSteps&)>& stillFails,
                      int maximumRuns) {
  LifeSteps failing = steps;
  std::size_t chunks = 2;
  int runs = 0;
  while (failing.size() >= 2 && runs < maximumRuns) {
    // Rounded up so the chunks cover the whole list: 10 steps in 4 chunks give size 3, with starts
    // at 0, 3, 6 and 9 and a last chunk of one step.
    const std::size_t size = (failing.size() + chunks - 1) / chunks;
    bool reduced = false;
    // Each chunk's complement: the list without that chunk.
    for (std::size_t start = 0; start < failing.size() && runs < maximumRuns; start += size) {
      LifeSteps candidate(failing.begin(), failing.begin() + static_cast<std::ptrdiff_t>(start));
      // The last chunk can be short, so its end is capped at the list's end.
      candidate.insert(candidate.end(),
                       failing.begin() + static_cast<std::ptrdiff_t>(std::min(start + size, failing.size())),
                       failing.end());
      ++runs;
      if (stillFails(candidate)) {
        failing = std::move(candidate);
        chunks = std::max<std::size_t>(chunks - 1, 2);
        reduced = true;
        // The list has just changed, so the chunk size and start no longer fit it; the outer loop
        // works them out anew.
        break;
      }
    }
    if (reduced) continue;
    // Chunks are single steps by now and dropping any one of them no longer fails, or the runs are
    // used up.
    if (chunks >= failing.size()) break;
    chunks = std::min(chunks * 2, failing.size());
  }
  // A crash that the failure does not need reads as a plain step.
  for (std::size_t index = 0; index < failing.size() && runs < maximumRuns; ++index) {
    if (failing[index].crashAt == 0) continue;
    LifeSteps candidate = failing;
    candidate[index].crashAt = 0;
    ++runs;
    // The candidate has the same length, so the index stays valid and crashes already cleared stay
    // cleared.
    if (stillFails(candidate)) failing = std::move(candidate);
  }
  return failing;
}

}  // namespace talven::lifecycle
