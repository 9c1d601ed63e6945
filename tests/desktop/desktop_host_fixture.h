// A real talven-host in a sandbox of its own on a desktop of the test's: the
// saved proxy state its quit restores, the cores it runs, and what its log
// says. Shared by the cases on an X server and on a Wayland compositor.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/host_sandbox.h"

namespace talven::testing {

inline constexpr const char kAlertTitle[] = "TALVEN 未能安全退出";
inline constexpr const char kRestoreFailure[] =
    "系统代理恢复失败。TALVEN 已保留窗口和菜单栏图标，未继续终止当前 Mihomo 核心；请修复网络后重试退出。";

class DesktopHostFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A saved proxy state whose restore the network settings tool refuses, so
  // that a quit is refused with the restore failure; or lets through.
  void prepareRestore(bool failing);
  std::string snapshotPath() const { return sandbox.dataHome() + "/TALVEN/system_proxy.json"; }
  nlohmann::json wifi() const;
  // Whether the proxy is back as the snapshot saved it.
  bool proxyRestored() const;
  // A stand-in core where the snapshot lives.
  pid_t launchCore();
  // Closing the dead display unloads the GL driver that the toolkit probed
  // at start; the sanitizer can attribute that driver's allocation (and so
  // apply its suppression) only from a full stack.
  void keepFullStacksForTheToolkit();
  bool logShows(const std::string& text);

  HostSandbox sandbox;
  std::vector<pid_t> cores;
};

}  // namespace talven::testing
