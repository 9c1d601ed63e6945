#include <unistd.h>

#include "platform/alert.h"
#include "platform/log.h"

namespace talven::platform {

void showAlertHeadless(const Alert& alert) {
  for (const std::string* text : {&alert.messageText, &alert.informativeText}) {
    const std::string line = *text + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    log(*text);
  }
}

}  // namespace talven::platform
