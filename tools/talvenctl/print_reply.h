// Printing the host's reply as JSON.
#pragma once

#include "platform/bytes.h"

namespace talven::talvenctl {

// Prints the reply on standard output (a value, or an error's three values)
// and returns the exit status it means.
int printReply(const platform::Bytes& reply);

}  // namespace talven::talvenctl
