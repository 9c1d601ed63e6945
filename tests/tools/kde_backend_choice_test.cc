// Which KDE backend the desktop tool hands over to: the one the host that
// runs it holds, named by one of the host's own descriptors, and nothing
// else its environment names; otherwise the one beside the tool.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/held_program.h"
#include "platform/network_setup_tool.h"
#include "platform/unique_fd.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::testing {
namespace {

std::string backendScript(const std::string& says) { return "#!/bin/sh\necho " + says + "\n"; }

TEST(KdeBackendChoice, TheToolRunsTheBackendItsHostHoldsAndNoOtherProgramNamedToIt) {
  TemporaryDirectory root;
  const std::string installed = root.file("libexec");
  std::filesystem::create_directories(installed);
  const std::string tool = installed + "/talven-networksetup-desktop";
  std::filesystem::copy_file(builtProgram("talven-networksetup-desktop"), tool);
  std::filesystem::permissions(tool, std::filesystem::perms(0755));
  writeFile(installed + "/" + platform::kKdeNetworkSetupBackendName, backendScript("beside"), 0755);

  // The backend this process (the tool's parent here, as the host is) holds,
  // removed from its directory since, as a package removal would.
  const std::string removed = root.file("removed");
  std::filesystem::create_directories(removed);
  writeFile(removed + "/backend", backendScript("held"), 0755);
  const platform::HeldProgram held = platform::HeldProgram::hold(removed + "/backend");
  ASSERT_TRUE(held.isHeld());
  std::filesystem::remove_all(removed);
  const std::string heldName = *held.programForChildren();
  const std::string heldNumber = heldName.substr(heldName.rfind('/') + 1);

  // Another program, still at its path, and a held file that is no program.
  writeFile(root.file("other"), backendScript("other"), 0755);
  writeFile(root.file("data"), backendScript("data"), 0644);
  const platform::UniqueFd data(::open(root.file("data").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(data);
  const std::string ours = "/proc/" + std::to_string(::getpid()) + "/fd/";

  const struct {
    std::optional<std::string> named;
    const char* runs;
  } cases[] = {
      {heldName, "held"},
      {std::nullopt, "beside"},
      {root.file("other"), "beside"},
      {"/proc/self/fd/" + heldNumber, "beside"},  // the tool's own table, not the host's
      {"/proc/1/fd/" + heldNumber, "beside"},      // a process that did not start it
      {heldName + "/", "beside"},
      {ours + heldNumber + "/../" + heldNumber, "beside"},
      {ours + "+" + heldNumber, "beside"},
      {ours, "beside"},
      {ours + std::to_string(data.get()), "beside"},  // held, but not executable
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}, {"XDG_CURRENT_DESKTOP", "KDE"}};
    if (c.named) environment[platform::kKdeNetworkSetupBackendVariable] = *c.named;
    const auto result = runCommand({tool, "-listallnetworkservices"}, &environment);
    EXPECT_EQ(result.exitStatus, 0) << c.named.value_or("(unset)") << ": " << result.standardError;
    EXPECT_EQ(result.standardOutput, std::string(c.runs) + "\n") << c.named.value_or("(unset)");
  }
}

}  // namespace
}  // namespace talven::testing
