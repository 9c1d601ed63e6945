// The browsers themselves, where they are installed, judging what
// talven-networksetup-desktop writes on each desktop: GNOME's settings in the
// real dconf on a private session bus and, on KDE, the user's kioslaverc.
// Each browser runs headless with a fresh profile and asks for one page
// through whatever proxy it reads from the desktop; a proxy standing for our
// listener and one standing for the user's own show where the request went.
// The browsers are not installed where the suite usually runs, so each row
// skips there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "proxy/proxy_command_runner.h"
#include "tests/support/browser_run.h"
#include "tests/support/gnome_settings.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/kde_settings.h"
#include "tests/support/recording_proxy.h"
#include "tests/support/test_support.h"

namespace talven::testing {
namespace {

// A bound for a broken build only: a browser asks within seconds.
constexpr std::chrono::seconds kRequestBound{120};

// Where the user keeps a proxy of their own: in the desktop's settings
// (GNOME's, and on KDE kioslaverc too), and perhaps in the session's
// environment too (`http_proxy` and its kin), as on a desktop with no proxy
// setting of its own.
enum class UsersProxy { inTheDesktopSettings, inTheEnvironmentToo };

struct BrowserOnDesktop {
  Browser browser;
  const char* desktop;  // XDG_CURRENT_DESKTOP
  UsersProxy usersProxy;
  // Whether the browser takes its proxy from a store the tool writes; where
  // it does not, it keeps to the user's own proxy throughout.
  bool followsTheTool;
};

std::string rowText(const BrowserOnDesktop& row) {
  std::string desktop;
  for (const char character : std::string(row.desktop)) {
    if (std::isalnum(static_cast<unsigned char>(character))) desktop += character;
  }
  return std::string(browserName(row.browser)) + "On" + desktop +
         (row.usersProxy == UsersProxy::inTheEnvironmentToo ? "WithTheUsersProxyInTheEnvironmentToo" : "");
}
std::string rowName(const ::testing::TestParamInfo<BrowserOnDesktop>& row) { return rowText(row.param); }
// For the test's own name in every report.
void PrintTo(const BrowserOnDesktop& row, std::ostream* stream) { *stream << rowText(row); }

class BrowserProxyTest : public ::testing::TestWithParam<BrowserOnDesktop> {
 protected:
  BrowserProxyTest() : dconf(root.path()), environment(dconf.environment()) {
    const auto& row = GetParam();
    environment["XDG_CURRENT_DESKTOP"] = row.desktop;
    // Chromium reads kioslaverc only at $HOME/.config, where KDE programs
    // and GNOME's dconf find their files below XDG_CONFIG_HOME: one place.
    std::filesystem::create_directories(root.file("home"));
    std::filesystem::create_directory_symlink(root.file("config"), root.file("home/.config"));
    environment["HOME"] = root.file("home");
    if (isKde()) {
      // A Plasma 5 session as its programs know one, with no system-wide
      // kioslaverc of the machine's under the user's.
      std::filesystem::create_directories(root.file("system"));
      environment["XDG_CONFIG_DIRS"] = root.file("system");
      environment["KDE_FULL_SESSION"] = "true";
      environment["KDE_SESSION_VERSION"] = std::string(1, '5');  // not = "5": GCC 12's -Wrestrict misfires on it
    }
  }

  bool isKde() const { return std::string(GetParam().desktop) == "KDE"; }
  std::string service() const { return isKde() ? kKdeDesktopProxyService : kDesktopProxyService; }

  // The user's own proxy in GNOME's settings (which every desktop's
  // GSettings keeps), on KDE in kioslaverc too, and in the session's
  // environment where the row says so.
  void setTheUsersOwnProxy() {
    const std::string port = std::to_string(users.port());
    if (GetParam().usersProxy == UsersProxy::inTheEnvironmentToo) {
      for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
        environment[name] = "http://127.0.0.1:" + port;
      }
    }
    dconf.load("[/]\nmode='manual'\n\n[http]\nhost='127.0.0.1'\nport=" + port + "\n\n[https]\nhost='127.0.0.1'\nport=" +
               port + "\n");
    if (isKde()) {
      writeFile(userKioslaverc(root.path()), "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 " + port +
                                                 "\nhttpsProxy=http://127.0.0.1 " + port + "\n");
    }
  }
  // What the desktop's programs read, to compare after the give-back.
  std::string storesSeen() {
    return dconf.dump() + (isKde() ? kdeProxySettingsSeen(environment) : std::string());
  }

  void tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{builtProgram("talven-networksetup-desktop")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    expectQuietSuccess(runCommand(command, &environment), arguments[0]);
  }
  // As the host does at a launch and at a quit.
  void pointEveryKindAtOurs() {
    for (const auto& kind : proxy::kProxyKinds) {
      tool({kind.setCommand, service(), "127.0.0.1", std::to_string(ours.port())});
      tool({kind.stateCommand, service(), "on"});
    }
  }
  void turnEveryKindOff() {
    for (const auto& kind : proxy::kProxyKinds) tool({kind.stateCommand, service(), "off"});
  }

  // Runs the browser on `host`'s page until `expected` has been asked for it,
  // and checks that `other` never was.
  void browseThrough(const std::string& executable, const std::string& host, const RecordingProxy& expected,
                     const char* expectedName, const RecordingProxy& other) {
    const std::string run = root.file(std::string(browserName(GetParam().browser)) + "-" + host);
    std::map<std::string, std::string> browserEnvironment;
    for (const auto& [name, value] : environment) {
      if (!name.ends_with("SAN_OPTIONS")) browserEnvironment[name] = value;
    }
    BrowserRun browser({GetParam().browser, executable, run + "-profile", "http://" + host + "/", browserEnvironment,
                        run + ".log"});
    // A page is asked for before it loads, so a browser that has ended has
    // asked all it will.
    waitUntil([&] { return expected.askedFor(host) || other.askedFor(host) || browser.hasExited(); }, kRequestBound);
    const auto leftBehind = browser.end();
    EXPECT_TRUE(expected.askedFor(host)) << "the page was asked for through " << expectedName << "\n"
                                                  << describe(run + ".log");
    EXPECT_FALSE(other.askedFor(host)) << "the page went through the other proxy";
    EXPECT_EQ(leftBehind, std::vector<std::string>{}) << "processes of the browser outlived it";
  }

  std::string describe(const std::string& log) const {
    std::ostringstream text;
    for (const auto& [name, proxy] : {std::pair<const char*, const RecordingProxy*>{"our listener", &ours},
                                      std::pair<const char*, const RecordingProxy*>{"the user's proxy", &users}}) {
      const auto lines = proxy->requestLines();
      text << name << " was asked " << lines.size() << " times";
      for (std::size_t index = 0; index < lines.size() && index < 8; ++index) text << "\n  " << lines[index];
      text << "\n";
    }
    const std::string output = readFile(log);
    text << "the browser's last output:\n" << output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
    return text.str();
  }

  TemporaryDirectory root;
  DconfSession dconf;
  std::map<std::string, std::string> environment;
  RecordingProxy ours;
  RecordingProxy users;
};

// While the tool has pointed every kind at our listener, a browser that reads
// what it wrote asks through ours; once it has given the stores back, through
// the user's own proxy again. One that reads none of it keeps to the user's.
TEST_P(BrowserProxyTest, ThePageGoesThroughOursWhereTheBrowserReadsTheToolsStoresThenThroughTheUsersProxy) {
  const auto& row = GetParam();
  const std::string executable = installedBrowser(row.browser);
  if (executable.empty()) GTEST_SKIP() << browserName(row.browser) << " is not installed";

  setTheUsersOwnProxy();
  const std::string before = storesSeen();
  pointEveryKindAtOurs();
  if (row.followsTheTool) {
    browseThrough(executable, "while-ours.talven-probe.invalid", ours, "our listener", users);
  } else {
    browseThrough(executable, "while-ours.talven-probe.invalid", users, "the user's proxy", ours);
  }

  turnEveryKindOff();
  EXPECT_EQ(storesSeen(), before) << "every store was given back as it was";
  browseThrough(executable, "given-back.talven-probe.invalid", users, "the user's proxy", ours);
}

// What the browsers were seen to read: Firefox the session's proxy variables
// first, scheme by scheme, on every desktop, then GNOME's settings, never
// kioslaverc; Chromium GNOME's settings on the GNOME family and kioslaverc on
// KDE, over those variables, and on XFCE only the variables.
constexpr auto kSettings = UsersProxy::inTheDesktopSettings;
constexpr auto kEnvironmentToo = UsersProxy::inTheEnvironmentToo;
INSTANTIATE_TEST_SUITE_P(EveryDesktop, BrowserProxyTest,
                         ::testing::Values(BrowserOnDesktop{Browser::firefox, "GNOME", kSettings, true},
                                           BrowserOnDesktop{Browser::firefox, "X-Cinnamon", kSettings, true},
                                           BrowserOnDesktop{Browser::firefox, "KDE", kSettings, true},
                                           BrowserOnDesktop{Browser::firefox, "XFCE", kSettings, true},
                                           BrowserOnDesktop{Browser::firefox, "GNOME", kEnvironmentToo, false},
                                           BrowserOnDesktop{Browser::firefox, "X-Cinnamon", kEnvironmentToo, false},
                                           BrowserOnDesktop{Browser::firefox, "KDE", kEnvironmentToo, false},
                                           BrowserOnDesktop{Browser::firefox, "XFCE", kEnvironmentToo, false},
                                           BrowserOnDesktop{Browser::chromium, "GNOME", kSettings, true},
                                           BrowserOnDesktop{Browser::chromium, "X-Cinnamon", kSettings, true},
                                           BrowserOnDesktop{Browser::chromium, "KDE", kSettings, true},
                                           BrowserOnDesktop{Browser::chromium, "GNOME", kEnvironmentToo, true},
                                           BrowserOnDesktop{Browser::chromium, "X-Cinnamon", kEnvironmentToo, true},
                                           BrowserOnDesktop{Browser::chromium, "KDE", kEnvironmentToo, true},
                                           BrowserOnDesktop{Browser::chromium, "XFCE", kEnvironmentToo, false}),
                         rowName);

// The bound on each run, with a stand-in for the browser that starts a
// process in its group and one that leaves it (as a crash reporter's daemon
// does): both are gone at the end, and only the one that left is named.
TEST(BrowserRunTest, EveryProcessOfTheRunIsGoneAtItsEndAndOneThatLeftTheGroupIsNamed) {
  TemporaryDirectory root;
  const std::string browser = root.file("browser");
  writeFile(browser,
            "#!/bin/sh\n"
            "sleep 600 & echo $! > \"$0.in-group\"\n"
            "setsid sleep 600 & echo $! > \"$0.left\"\n"
            "exec sleep 600\n",
            0755);
  BrowserRun run({Browser::firefox, browser, root.file("profile"), "http://talven-probe.invalid/",
                  {{"PATH", "/usr/bin:/bin"}}, root.file("browser.log"), std::chrono::seconds(2)});
  ASSERT_TRUE(waitUntil([&] { return !readFile(browser + ".left").empty(); }));
  const int inGroup = std::stoi(readFile(browser + ".in-group"));
  const int left = std::stoi(readFile(browser + ".left"));
  ASSERT_TRUE(waitUntil([&] { return ::getsid(left) == left; })) << "the stand-in left the group";

  EXPECT_EQ(run.end(), std::vector<std::string>{std::to_string(left) + " sleep"});
  EXPECT_TRUE(waitUntil([&] { return !processIsAlive(inGroup) && !processIsAlive(left); }));
}

}  // namespace
}  // namespace talven::testing
