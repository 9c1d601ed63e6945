// KDE's proxy settings, group "Proxy Settings" of kioslaverc, read and
// written through KConfig as every KDE program does: the user's file over the
// system-wide copies in the configuration directories, whose immutable
// entries an administrator uses to fix a setting.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/desktop_networksetup/proxy_store.h"

class KConfig;

namespace talven::desktop_networksetup {

// An entry whose bytes are not UTF-8 would come back as U+FFFD through
// text; it is read as its bytes instead, marked "\x1b\x1b" before them, so
// that it comes back byte for byte. The mapping reads such an entry as the
// text it is (no address of ours); a query shows its bytes escaped.
inline constexpr char kKdeExactEntryMark[] = "\x1b\x1b";
std::string kdeExactEntry(const std::string& bytes);
std::optional<std::string> parseKdeExactEntry(const std::string& value);

class KioslavercStore : public ProxyStore {
 public:
  // Opens kioslaverc in the user's configuration directory, cascading to
  // the system-wide ones; a file that does not exist reads as empty.
  KioslavercStore();
  ~KioslavercStore() override;
  KioslavercStore(const KioslavercStore&) = delete;
  KioslavercStore& operator=(const KioslavercStore&) = delete;

  // A key that no file sets, or that the user's file marks deleted, has no
  // value: KDE programs read no entry for it.
  KeyValues read(const std::vector<std::string>& keys) const override;

  // Writes the change into the user's file, keeping its other keys and
  // groups. A value equal to the system-wide default puts the default back
  // rather than copying it, so an administrator's later change still
  // reaches the user; no value deletes the key. Refuses before writing when
  // the file, the group or one of the keys is immutable, or the user's file
  // cannot be written; a failed write leaves the file as it was.
  void write(const KeyValues& change) override;

  // The user's file, for messages.
  std::string userFilePath() const;

 private:
  std::unique_ptr<KConfig> config_;
};

}  // namespace talven::desktop_networksetup
