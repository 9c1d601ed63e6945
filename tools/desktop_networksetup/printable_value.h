// A stored value as it may stand on one line of the tool's output.
#pragma once

#include <string>
#include <string_view>

namespace talven::desktop_networksetup {

// `value` unchanged when it is UTF-8 without control characters. Otherwise
// every backslash is doubled, a line feed, carriage return and tab become
// "\n", "\r" and "\t", and any other control character or byte that is not
// UTF-8 becomes "\xNN": the value then reads as one line, never as the lines
// it holds, and (holding a backslash) never as a plain host name such as
// our listener's.
std::string printableValue(std::string_view value);

}  // namespace talven::desktop_networksetup
