#include "platform/alert.h"

#include <unistd.h>

#include "platform/log.h"

namespace talven::platform {

namespace {

void show(const Alert& alert) {
  for (const std::string* text : {&alert.messageText, &alert.informativeText}) {
    const std::string line = *text + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    log(*text);
  }
}

}  // namespace

// Headless: nothing can be shown on a window, so a sheet is the same as a
// modal run whose button was pressed at once.
void Alert::beginSheetModalForWindow(Window&) const { show(*this); }

void Alert::runModal() const { show(*this); }

}  // namespace talven::platform
