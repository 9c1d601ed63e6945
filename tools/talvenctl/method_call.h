// The call that talvenctl's command line asks for.
#pragma once

#include <variant>

#include "platform/flutter/standard_codec.h"
#include "tools/talvenctl/options.h"

namespace talven::talvenctl {

// The method call, or the usage exit status once the reason is printed
// (arguments that are no JSON or nest too deep, a record file that cannot be
// read).
std::variant<platform::flutter::MethodCall, int> buildMethodCall(const Options& options);

}  // namespace talven::talvenctl
