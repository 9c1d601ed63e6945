// The core-process channel's vocabulary, shared by the host that serves it
// and the clients that call it: one row a method (its name and the arguments
// it takes), the arguments' keys, and the encoding of every reply.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_launcher.h"
#include "core/core_output_capture.h"
#include "platform/flutter/encodable_value.h"
#include "proxy/network_service_identities.h"

namespace talven::channel {

inline constexpr const char kCoreProcessChannelName[] = "talven/core_process";

inline constexpr const char kTokenArgument[] = "token";
inline constexpr const char kDirectoryArgument[] = "directory";
inline constexpr const char kExpectedContentsArgument[] = "expectedContents";

// What a method takes: a map with these text entries, or nothing.
enum class ArgumentShape {
  none,
  token,               // "token": non-empty text
  directory,           // "directory": an absolute path
  directoryAndRecord,  // the same, then "expectedContents": a PID record's text
};

enum class CoreProcessMethod {
  beginProxyLifecycleTransaction,
  endProxyLifecycleTransaction,
  listNetworkServiceIdentities,
  launchOwnedCore,
  ownedCoreStatus,
  terminateOwnedCore,
  terminateOwnedCoreRecord,
  removeOwnedCorePidRecord,
};

struct CoreProcessMethodRow {
  CoreProcessMethod method;
  const char* name;
  ArgumentShape arguments;
};

// Every method the channel serves, in the order of the enumeration, so a
// method's row is found by its value; the host's dispatch table follows the
// same order, which it checks as it compiles.
inline constexpr CoreProcessMethodRow kCoreProcessMethods[] = {
    {CoreProcessMethod::beginProxyLifecycleTransaction, "beginProxyLifecycleTransaction", ArgumentShape::none},
    {CoreProcessMethod::endProxyLifecycleTransaction, "endProxyLifecycleTransaction", ArgumentShape::token},
    {CoreProcessMethod::listNetworkServiceIdentities, "listNetworkServiceIdentities", ArgumentShape::none},
    {CoreProcessMethod::launchOwnedCore, "launchOwnedCore", ArgumentShape::directory},
    {CoreProcessMethod::ownedCoreStatus, "ownedCoreStatus", ArgumentShape::directoryAndRecord},
    {CoreProcessMethod::terminateOwnedCore, "terminateOwnedCore", ArgumentShape::directory},
    {CoreProcessMethod::terminateOwnedCoreRecord, "terminateOwnedCoreRecord", ArgumentShape::directoryAndRecord},
    {CoreProcessMethod::removeOwnedCorePidRecord, "removeOwnedCorePidRecord", ArgumentShape::directoryAndRecord},
};

constexpr bool rowsFollowTheEnumeration() {
  for (std::size_t index = 0; index < std::size(kCoreProcessMethods); ++index) {
    if (static_cast<std::size_t>(kCoreProcessMethods[index].method) != index) return false;
  }
  return true;
}
static_assert(rowsFollowTheEnumeration());

constexpr const CoreProcessMethodRow& coreProcessMethod(CoreProcessMethod method) {
  return kCoreProcessMethods[static_cast<std::size_t>(method)];
}

// The row named `name`, or null for a method the channel does not serve.
const CoreProcessMethodRow* findCoreProcessMethod(std::string_view name);

// The values a call carries; each shape sends only its own.
struct CoreProcessArguments {
  std::string token{};
  std::string directory{};
  std::string expectedContents{};
};

// The arguments of a call of that shape: null for none, else a map of text.
platform::flutter::EncodableValue encodeArguments(ArgumentShape shape, const CoreProcessArguments& arguments);

// The replies, each as the channel sends it.
// launchOwnedCore: {"pid", "pidRecordContents"}.
platform::flutter::EncodableValue encodeLaunchReply(const core::CoreLaunchResult& launched);
// ownedCoreStatus: {"isRunning", "standardOutput", "standardError"} and
// "exitCode" once ended; null when no tracked core matches the record.
platform::flutter::EncodableValue encodeStatusReply(const std::optional<core::CoreProcessStatus>& status);
// listNetworkServiceIdentities: service name to identifier.
platform::flutter::EncodableValue encodeNetworkServiceIdentities(const proxy::NetworkServiceIdentityMap& identities);

}  // namespace talven::channel
