// The safe termination: the system proxy is put back before the owned core
// is stopped, and a quit that cannot do both safely is refused with an alert.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace talven::lifecycle {

inline constexpr const char kTunSessionRequestName[] = ".tun-session-request";

inline constexpr const char kTerminationFailureTitle[] = "TALVEN 未能安全退出";
inline constexpr const char kTerminationFailureButton[] = "知道了";
inline constexpr const char kProxyRestoreFailureMessage[] =
    "系统代理恢复失败。TALVEN 已保留窗口和菜单栏图标，未继续终止当前 Mihomo 核心；请修复网络后重试退出。";
inline constexpr const char kCoreStopFailureMessage[] =
    "Mihomo 安全停止失败。TALVEN 已保留窗口和菜单栏图标，请稍后重试退出。";

inline constexpr const char kLostDisplayQuitLine[] =
    "[AppDelegate] The display is gone for good, so the host quits as a quit request would, without an alert";
inline constexpr const char kLostDisplayRestoreRefusedLine[] =
    "[AppDelegate] The quit without a display could not restore the system proxy; exiting anyway, keeping the "
    "snapshot and VeyraCore for the next start";
inline constexpr const char kLostDisplayStopRefusedLine[] =
    "[AppDelegate] The quit without a display could not stop VeyraCore safely; exiting anyway, keeping its PID file "
    "for the next start";

// The decision of the preflight. The core is stopped only after the proxy is
// restored (or there was nothing to restore), and not at all while a TUN
// session is requested: its teardown belongs to the privileged runner.
bool performSafeTerminationPreflight(bool hadProxyState, bool hasTunSessionRequest,
                                     const std::function<bool()>& restoreProxy,
                                     const std::function<bool()>& terminateCore,
                                     const std::function<void(const std::string&)>& onFailure);

// Main thread: reveals the main window and shows the failure alert on it,
// or application-modal when there is no window.
void presentTerminationFailure(const std::string& message);

// "TALVEN/.tun-session-request" under `base`, then under
// "<bundle identifier>/TALVEN/" when the build has a bundle identifier.
std::vector<std::string> tunRequestURLs(const std::string& base);
// Any entry at a request path counts, links and directories included, and
// so does one whose presence cannot be ruled out.
bool hasTunSessionRequest();

}  // namespace talven::lifecycle
