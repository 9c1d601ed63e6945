#include <uuid/uuid.h>

#include "platform/uuid.h"

namespace talven::platform {

std::string makeUuidString() {
  uuid_t value;
  uuid_generate_random(value);
  char text[37];
  uuid_unparse_upper(value, text);
  return text;
}

}  // namespace talven::platform
