// The system log: one line on standard error and the same text to syslog.
#pragma once

#include <functional>
#include <string_view>

namespace talven::platform {

void log(std::string_view line);

using LogSink = std::function<void(std::string_view line)>;
// Tests capture lines here; while a sink is set, it receives every line in
// place of standard error and syslog. Pass null to restore the default.
void setLogSink(LogSink sink);

}  // namespace talven::platform
