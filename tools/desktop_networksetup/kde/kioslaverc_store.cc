#include "tools/desktop_networksetup/kde/kioslaverc_store.h"

#include <KConfig>
#include <KConfigGroup>
#include <QStandardPaths>

#include "platform/utf8_validation.h"
#include "tools/desktop_networksetup/kde/kde_proxy_model.h"

namespace talven::desktop_networksetup {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

KConfigGroup proxyGroup(KConfig& config) { return KConfigGroup(&config, kKdeProxySettingsGroup); }

// Whether a system-wide file gives `key` exactly `value` as its default.
bool isSystemDefault(KConfig& config, const KConfigGroup& group, const std::string& key, const std::string& value) {
  if (!group.hasDefault(text(key))) return false;
  config.setReadDefaults(true);
  const bool same = group.readEntry(text(key), QString()) == text(value);
  config.setReadDefaults(false);
  return same;
}

}  // namespace

std::string kdeExactEntry(const std::string& bytes) { return kKdeExactEntryMark + bytes; }

std::optional<std::string> parseKdeExactEntry(const std::string& value) {
  if (!value.starts_with(kKdeExactEntryMark)) return std::nullopt;
  return value.substr(std::string_view(kKdeExactEntryMark).size());
}

KioslavercStore::KioslavercStore()
    : config_(std::make_unique<KConfig>(QString::fromLatin1(kKdeProxySettingsFile), KConfig::NoGlobals)) {}

KioslavercStore::~KioslavercStore() = default;

std::string KioslavercStore::userFilePath() const {
  return (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
          config_->name())
      .toStdString();
}

KeyValues KioslavercStore::read(const std::vector<std::string>& keys) const {
  const KConfigGroup group = proxyGroup(*config_);
  KeyValues values;
  for (const auto& key : keys) {
    if (!group.hasKey(text(key))) {
      values[key] = std::nullopt;
      continue;
    }
    // Text reads as KDE programs read it. Bytes that are not UTF-8 would
    // come back as U+FFFD from text: such an entry is read as its bytes.
    const QByteArray raw = group.readEntry(key.c_str(), QByteArray());
    const std::string bytes(raw.constData(), static_cast<std::size_t>(raw.size()));
    const bool plain = platform::isValidUtf8(bytes) && !bytes.starts_with(kKdeExactEntryMark);
    values[key] = plain ? group.readEntry(text(key), QString()).toStdString() : kdeExactEntry(bytes);
  }
  return values;
}

void KioslavercStore::write(const KeyValues& change) {
  KConfigGroup group = proxyGroup(*config_);
  // KConfig drops a write to an immutable entry without a word, so the set
  // is refused here before any of it is written. An entry is immutable when
  // it, its group or its whole file is marked so, in any of the files.
  for (const auto& [key, value] : change) {
    if (group.isEntryImmutable(text(key))) {
      throw SettingsUnavailable("the key " + key + " of \"" + kKdeProxySettingsGroup + "\" in " +
                                config_->name().toStdString() + " is marked immutable");
    }
  }
  for (const auto& [key, value] : change) {
    if (const auto exact = value ? parseKdeExactEntry(*value) : std::nullopt) {
      group.writeEntry(key.c_str(), QByteArray(exact->data(), static_cast<qsizetype>(exact->size())));
    } else if (value && isSystemDefault(*config_, group, key, *value)) {
      group.revertToDefault(text(key));
    } else if (value) {
      group.writeEntry(text(key), text(*value));
    } else {
      group.deleteEntry(text(key));
    }
  }
  if (!config_->sync()) {
    // A KConfig that failed to sync tries again when destroyed, and on a
    // lock it could not take it then waits forever; the change is given up.
    config_->markAsClean();
    throw SettingsUnavailable(userFilePath() + " could not be written");
  }
}

}  // namespace talven::desktop_networksetup
