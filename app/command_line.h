// The host's own command-line options. Each is answered before anything else
// starts: no instance lease, no socket, no display.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talven::app {

// The text for --version or --help (-h), whichever comes first among the
// arguments; none when neither is there and the host should start. Other
// arguments are the toolkit's, left to it.
std::optional<std::string> commandLineInformation(const std::vector<std::string>& arguments);

}  // namespace talven::app
