#include <cstring>

#include "platform/error_or.h"

namespace talven::platform {

std::string errorDescription(int errorNumber) {
  const char* text = ::strerrordesc_np(errorNumber);
  return text != nullptr ? text : "Unknown error " + std::to_string(errorNumber);
}

}  // namespace talven::platform
