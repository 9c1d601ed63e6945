// The two alerts the lifecycle shows, with their texts: a quit refused
// because it could not be done safely, and a start that could not take the
// instance lock. On a desktop each is a dialog; headless its texts go to
// the log.
#pragma once

#include <string>

#include "lifecycle/window_reveal.h"

namespace talven::lifecycle {

inline constexpr const char kTerminationFailureTitle[] = "TALVEN 未能安全退出";
inline constexpr const char kTerminationFailureButton[] = "知道了";
inline constexpr const char kProxyRestoreFailureMessage[] =
    "系统代理恢复失败。TALVEN 已保留窗口和菜单栏图标，未继续终止当前 Mihomo 核心；请修复网络后重试退出。";
inline constexpr const char kCoreStopFailureMessage[] =
    "Mihomo 安全停止失败。TALVEN 已保留窗口和菜单栏图标，请稍后重试退出。";

// Main thread: reveals the main window and shows the failure alert on it,
// or application-modal when there is no window.
void presentTerminationFailure(const std::string& message, const MainWindowTest& isMainWindow);

// The alert of a start that ends because the lock could not be taken; the
// reason follows the informative text.
inline constexpr const char kInstanceLockFailureTitle[] = "TALVEN 无法启动";
inline constexpr const char kInstanceLockFailureMessage[] =
    "无法确认只有一个 TALVEN 在运行，本次启动已结束。原因：";
inline constexpr const char kInstanceLockFailureButton[] = "知道了";
// Shows that alert (on a desktop a dialog the user answers; headless its
// texts in the log) and returns once it was answered.
void presentInstanceLockFailure(const std::string& reason);

}  // namespace talven::lifecycle
