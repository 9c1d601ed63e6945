// The runtime directory's one value: the key the table is looked up under,
// and the entries formed from the location it was made from.
#include "core/runtime_directory.h"

#include <gtest/gtest.h>

#include <string>

namespace talven::core {
namespace {

TEST(RuntimeDirectory, TheKeyIsStandardisedAndTheEntriesFollowTheLocation) {
  struct Case {
    RuntimeDirectory directory;
    std::string key;
    std::string entriesUnder;
    // Where the store opens the record's directory: never with a trailing
    // separator, which would let an open that refuses a final link follow one.
    std::string recordDirectory;
  };
  const Case cases[] = {
      // The channel's value: everything under the standardised path.
      {RuntimeDirectory::standardized("/run/talven/./cores/../core/"), "/run/talven/core", "/run/talven/core/", "/run/talven/core"},
      {RuntimeDirectory::standardized("/"), "/", "/", "/"},
      // A location as given keeps its "..", which the system resolves after
      // a link, while the table is still looked up under the standardised key.
      {RuntimeDirectory::at("/run/link/../core"), "/run/core", "/run/link/../core/", "/run/link/../core"},
      {RuntimeDirectory::at("/run/core/"), "/run/core", "/run/core/", "/run/core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.directory.key, c.key);
    EXPECT_EQ(c.directory.executable, c.entriesUnder + "VeyraCore");
    EXPECT_EQ(c.directory.configuration, c.entriesUnder + "config.yaml");
    EXPECT_EQ(c.directory.pidRecord.path(), c.entriesUnder + "VeyraCore.pid");
    EXPECT_EQ(c.directory.pidRecord.directory, c.recordDirectory);
    EXPECT_EQ(c.directory.pidRecord.name, "VeyraCore.pid");
    EXPECT_EQ(c.directory.temporary, c.entriesUnder + "tmp");
    const RuntimeDirectory standardized = c.directory.standardizedDirectory();
    EXPECT_EQ(standardized.key, c.key);
    EXPECT_EQ(standardized.pidRecord.path(), (c.key == "/" ? "" : c.key) + "/VeyraCore.pid");
    EXPECT_EQ(standardized.pidRecord.directory, c.key);
  }
}

}  // namespace
}  // namespace talven::core
