#include "tools/desktop_networksetup/kde/kioslaverc_store.h"

#include <algorithm>

#include <KConfig>
#include <KConfigGroup>
#include <QStandardPaths>

#include "tools/desktop_networksetup/kde/kde_proxy_model.h"

namespace talven::desktop_networksetup {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

KConfigGroup proxyGroup(KConfig& config) { return KConfigGroup(&config, kKdeProxySettingsGroup); }

}  // namespace

KioslavercStore::KioslavercStore(const std::string& name)
    : config_(std::make_unique<KConfig>(text(name), KConfig::NoGlobals)) {}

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
    values[key] = group.hasKey(text(key)) ? std::optional(group.readEntry(text(key), QString()).toStdString())
                                          : std::nullopt;
  }
  return values;
}

void KioslavercStore::write(const KeyValues& change) {
  KConfigGroup group = proxyGroup(*config_);
  // KConfig drops a write to an immutable entry without a word, so each one
  // is refused here before anything of the set is written.
  if (config_->isImmutable()) throw SettingsUnavailable(userFilePath() + " is marked immutable");
  if (group.isImmutable()) {
    throw SettingsUnavailable(std::string("the group \"") + kKdeProxySettingsGroup + "\" of " + userFilePath() +
                              " is marked immutable");
  }
  for (const auto& [key, value] : change) {
    if (group.isEntryImmutable(text(key))) {
      throw SettingsUnavailable("the key " + key + " of \"" + kKdeProxySettingsGroup + "\" in " + userFilePath() +
                                " is marked immutable");
    }
  }
  if (config_->accessMode() != KConfigBase::ReadWrite) throw SettingsUnavailable(userFilePath() + " cannot be written");

  std::vector<std::string> defaultsPutBack;
  config_->setReadDefaults(true);
  for (const auto& [key, value] : change) {
    if (value && group.hasDefault(text(key)) && group.readEntry(text(key), QString()) == text(*value)) {
      defaultsPutBack.push_back(key);
    }
  }
  config_->setReadDefaults(false);

  for (const auto& [key, value] : change) {
    if (std::find(defaultsPutBack.begin(), defaultsPutBack.end(), key) != defaultsPutBack.end()) {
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
