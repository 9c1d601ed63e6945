// A runtime directory with the stand-in core installed as "VeyraCore", for
// the launcher and terminator tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/core_launcher.h"
#include "core/runtime_directory.h"
#include "platform/error_or.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace talven::testing {

class CoreRuntimeDirectory {
 public:
  // Installs the stand-in core and "tmp"; `configuration` becomes config.yaml.
  explicit CoreRuntimeDirectory(const std::string& configuration = "");

  const std::string& path() const { return directory_.path(); }
  std::string file(const std::string& name) const { return directory_.file(name); }
  std::string executable() const { return file("VeyraCore"); }
  std::string pidRecord() const { return file("VeyraCore.pid"); }
  // The same record as the store is handed it.
  core::PidRecordLocation recordLocation() const { return core::RuntimeDirectory::at(path()).pidRecord; }
  void writeConfiguration(const std::string& configuration) const;

  // Starts the installed core the way the launcher does, without a record.
  std::shared_ptr<platform::Process> startCore() const;
  // Waits for the "ready_file" a configuration written by `readyConfiguration`
  // names: the core has set up its signal handling by then.
  bool waitUntilReady() const;
  // `configuration` plus the key that makes the core announce readiness.
  std::string readyConfiguration(const std::string& configuration) const;

 private:
  TemporaryDirectory directory_;
};

// The launched core; a failed launch fails the test (with its errno and
// description) and gives an empty result.
core::CoreLaunchResult launchedCore(const core::CoreLaunchOutcome& outcome);

// Fails the test when a record publication the test relies on failed.
void expectPublished(const std::optional<platform::DescribedError>& failure);

}  // namespace talven::testing
