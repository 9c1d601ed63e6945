#include "platform/network_setup_tool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace talven::platform {
namespace {

// The tool a host runs: the built-in path when there is one, else the
// installed tool under its own tree's libexec, else the one beside it (a
// build tree's bin/), else where the installed one was expected.
TEST(NetworkSetupTool, ChosenFromTheSettingOrTheHostsOwnExecutable) {
  struct Case {
    std::string configured;
    std::optional<std::string> executable;
    std::set<std::string> existing;
    std::string chosen;
  };
  const std::string installed = "/opt/t v/libexec/talven/talven-networksetup-desktop";
  for (const Case& row : {
           Case{"/usr/sbin/networksetup", "/opt/t v/bin/talven-host", {installed}, "/usr/sbin/networksetup"},
           Case{"", "/opt/t v/bin/talven-host", {installed, "/opt/t v/bin/talven-networksetup-desktop"}, installed},
           Case{"", "/b/build/bin/talven-host", {"/b/build/bin/talven-networksetup-desktop"},
                "/b/build/bin/talven-networksetup-desktop"},
           Case{"", "/opt/t v/bin/talven-host", {}, installed},
           Case{"", "/talven-host", {}, "/libexec/talven/talven-networksetup-desktop"},
           Case{"", std::nullopt, {installed}, ""},
           Case{"", "relative/bin/talven-host", {}, ""},
       }) {
    EXPECT_EQ(chooseNetworkSetupTool(row.configured, row.executable,
                                     [&](const std::string& path) { return row.existing.count(path) > 0; }),
              row.chosen)
        << row.executable.value_or("(none)");
  }
}

}  // namespace
}  // namespace talven::platform
