#include "channel/core_process_methods.h"

#include <cstdint>
#include <utility>

namespace talven::channel {

using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;

const CoreProcessMethodRow* findCoreProcessMethod(std::string_view name) {
  for (const auto& row : kCoreProcessMethods) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

EncodableValue encodeArguments(ArgumentShape shape, const CoreProcessArguments& arguments) {
  switch (shape) {
    case ArgumentShape::none:
      return EncodableValue();
    case ArgumentShape::token:
      return EncodableValue(EncodableMap{{EncodableValue(kTokenArgument), EncodableValue(arguments.token)}});
    case ArgumentShape::directory:
      return EncodableValue(EncodableMap{{EncodableValue(kDirectoryArgument), EncodableValue(arguments.directory)}});
    case ArgumentShape::directoryAndRecord:
      return EncodableValue(
          EncodableMap{{EncodableValue(kDirectoryArgument), EncodableValue(arguments.directory)},
                       {EncodableValue(kExpectedContentsArgument), EncodableValue(arguments.expectedContents)}});
  }
  return EncodableValue();
}

EncodableValue encodeLaunchReply(const core::CoreLaunchResult& launched) {
  return EncodableValue(EncodableMap{{EncodableValue("pid"), EncodableValue::fromInteger(launched.pid)},
                                     {EncodableValue("pidRecordContents"), EncodableValue(launched.pidRecordContents)}});
}

EncodableValue encodeStatusReply(const std::optional<core::CoreProcessStatus>& status) {
  if (!status) return EncodableValue();
  EncodableMap map{
      {EncodableValue("isRunning"), EncodableValue(status->isRunning)},
      {EncodableValue("standardOutput"), EncodableValue(status->standardOutput)},
      {EncodableValue("standardError"), EncodableValue(status->standardError)},
  };
  if (status->exitCode) {
    map.emplace(EncodableValue("exitCode"), EncodableValue::fromInteger(std::int64_t{*status->exitCode}));
  }
  return EncodableValue(std::move(map));
}

EncodableValue encodeNetworkServiceIdentities(const proxy::NetworkServiceIdentityMap& identities) {
  EncodableMap map;
  for (const auto& [name, identifier] : identities) map[EncodableValue(name)] = EncodableValue(identifier);
  return EncodableValue(std::move(map));
}

}  // namespace talven::channel
