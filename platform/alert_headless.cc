#include "platform/alert.h"
#include "platform/log.h"

namespace talven::platform {

// The log writes standard error (and syslog), so each text is there once.
void showAlertHeadless(const Alert& alert) {
  for (const std::string* text : {&alert.messageText, &alert.informativeText}) log(*text);
}

}  // namespace talven::platform
