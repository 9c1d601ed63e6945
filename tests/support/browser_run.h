// An installed web browser run once as a desktop's user would run it:
// headless, with a fresh profile, asked for one address, and bounded, so that
// nothing it started outlives the run.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace talven::testing {

enum class Browser { firefox, chromium };

const char* browserName(Browser browser);
// Where the browser is installed; empty when it is not.
std::string installedBrowser(Browser browser);

struct BrowserLaunch {
  Browser browser = Browser::firefox;
  std::string executable;  // installedBrowser's answer
  std::string profile;     // a directory of its own, created when missing
  std::string url;
  // The browser's whole environment.
  std::map<std::string, std::string> environment;
  std::string logFile;  // its standard output and error go there
  // How long the run's processes have after the kill before those still
  // there count as left behind: only a broken run waits it out.
  std::chrono::milliseconds goneWithin = std::chrono::seconds(30);
};

// The browser leads a process group of its own, and every process it starts
// carries a mark in its environment (or names the profile on its command
// line), by which one that leaves the group (a crash reporter's daemon) is
// found all the same.
class BrowserRun {
 public:
  explicit BrowserRun(const BrowserLaunch& launch);  // throws when it cannot be started
  ~BrowserRun();
  BrowserRun(const BrowserRun&) = delete;
  BrowserRun& operator=(const BrowserRun&) = delete;

  // Whether the browser itself has ended (Chromium does once the page has
  // loaded; either does when it cannot start).
  bool hasExited();
  // Kills the whole group, reaps the browser and waits for every process of
  // the run to be gone; those still there after that are killed one by one
  // and named ("PID NAME"): the processes it left behind, none when it is bounded.
  std::vector<std::string> end();

 private:
  std::string mark_;
  std::string profile_;
  std::chrono::milliseconds goneWithin_;
  std::optional<ChildProcess> child_;
  bool ended_ = false;
};

}  // namespace talven::testing
