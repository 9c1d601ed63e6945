#include "core/owned_core_processes.h"

#include <chrono>
#include <utility>

#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "core/runtime_directory.h"
#include "platform/file_system.h"

namespace talven::core {

bool containLaunchedCoreProcess(platform::Process& process) {
  return process.terminateThenKill(std::chrono::seconds(2));
}

std::optional<CoreProcessStatus> OwnedCoreProcesses::status(const RuntimeDirectory& directory,
                                                            const std::string& expectedContents) {
  const auto entry = cores_.find(directory.key);
  if (entry == cores_.end() || entry->second.pidRecordContents != expectedContents) return std::nullopt;
  return entry->second.takeStatus();
}

bool OwnedCoreProcesses::removeRecord(const RuntimeDirectory& directory, const std::string& expectedContents) {
  // A text that is not a record never names a file to remove.
  if (!CorePidRecord::fromText(expectedContents)) return false;
  if (!removePidFileIfMatching(directory.pidRecord, expectedContents)) return false;
  forget(directory, expectedContents);
  return true;
}

void OwnedCoreProcesses::forget(const RuntimeDirectory& directory, const std::string& expectedContents) {
  const auto entry = cores_.find(directory.key);
  if (entry == cores_.end() || entry->second.pidRecordContents != expectedContents) return;
  if (!entry->second.process->isRunning()) entry->second.outputCapture->closeAfterExit();
  cores_.erase(entry);
}

std::optional<bool> OwnedCoreProcesses::containWithoutRecord(const RuntimeDirectory& directory,
                                                             const std::optional<std::string>& expectedContents) {
  const auto entry = cores_.find(directory.key);
  if (entry == cores_.end()) return std::nullopt;
  if (expectedContents && *expectedContents != entry->second.pidRecordContents) return std::nullopt;
  if (!containLaunchedCoreProcess(*entry->second.process)) return false;
  entry->second.outputCapture->closeAfterExit();
  cores_.erase(entry);
  return true;
}

std::optional<bool> OwnedCoreProcesses::containForExactStop(const RuntimeDirectory& directory,
                                                            const std::string& expectedContents) {
  const auto contained = containWithoutRecord(directory, expectedContents);
  if (!contained || !*contained) return contained;
  // The tracked core's own record is where its launch published it: under
  // the standardised path.
  const PidRecordLocation pidRecord = directory.standardizedDirectory().pidRecord;
  const auto contents = readCorePidContents(pidRecord);
  if (!contents || *contents != expectedContents) return true;  // gone, or another core's
  if (removePidFileIfMatching(pidRecord, expectedContents)) return true;
  const auto remaining = readCorePidContents(pidRecord);
  return !remaining || *remaining != expectedContents;
}

void OwnedCoreProcesses::track(const std::string& key, NativeOwnedCoreProcess core) {
  cores_.emplace(key, std::move(core));
}

const NativeOwnedCoreProcess* OwnedCoreProcesses::find(const std::string& key) const {
  const auto entry = cores_.find(key);
  return entry == cores_.end() ? nullptr : &entry->second;
}

std::optional<std::string> OwnedCoreProcesses::onlyTrackedDirectory() const {
  if (cores_.size() != 1) return std::nullopt;
  return cores_.begin()->first;
}

std::vector<std::string> OwnedCoreProcesses::trackedDirectories() const {
  std::vector<std::string> directories;
  directories.reserve(cores_.size());
  for (const auto& [directory, core] : cores_) directories.push_back(directory);
  return directories;
}

}  // namespace talven::core
