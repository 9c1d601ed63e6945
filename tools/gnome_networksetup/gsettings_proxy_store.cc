#include "tools/gnome_networksetup/gsettings_proxy_store.h"

#include <string_view>
#include <variant>
#include <vector>

namespace talven::gnome_networksetup {

namespace {

struct SchemaRelease {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaHandle = std::unique_ptr<GSettingsSchema, SchemaRelease>;

struct StringRelease {
  void operator()(gchar* text) const { g_free(text); }
};
using OwnedString = std::unique_ptr<gchar, StringRelease>;

SchemaHandle schemaOf(GSettings* settings) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  return SchemaHandle(schema);
}

// Whether the schema has `key` with the GVariant type `type`.
bool hasKeyOfType(GSettingsSchema* schema, const char* key, const char* type) {
  if (!g_settings_schema_has_key(schema, key)) return false;
  GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(schema, key);
  const bool matches = g_variant_type_equal(g_settings_schema_key_get_value_type(schemaKey), G_VARIANT_TYPE(type));
  g_settings_schema_key_unref(schemaKey);
  return matches;
}

bool hasChild(GSettingsSchema* schema, const char* name) {
  gchar** children = g_settings_schema_list_children(schema);
  bool found = false;
  for (gchar** child = children; *child != nullptr; ++child) {
    if (std::string_view(*child) == name) found = true;
  }
  g_strfreev(children);
  return found;
}

std::string keyPath(GSettings* settings, const char* key) {
  gchar* path = nullptr;
  g_object_get(settings, "path", &path, nullptr);
  std::string text = std::string(path != nullptr ? path : "") + key;
  g_free(path);
  return text;
}

std::string stringValue(GSettings* settings, const char* key) {
  return OwnedString(g_settings_get_string(settings, key)).get();
}

// One key of a change, on the settings object that holds it.
struct KeyWrite {
  GSettings* settings;
  const char* key;
  std::variant<std::string, int> value;

  GVariant* variant() const {
    if (const auto* text = std::get_if<std::string>(&value)) return g_variant_new_string(text->c_str());
    return g_variant_new_int32(std::get<int>(value));
  }
};

}  // namespace

GLibWarningWatch::GLibWarningWatch() { g_log_set_writer_func(&GLibWarningWatch::write, this, nullptr); }

GLogWriterOutput GLibWarningWatch::write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer watch) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    static_cast<GLibWarningWatch*>(watch)->sawWarning_ = true;
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

GSettingsProxyStore::GSettingsProxyStore(const GLibWarningWatch& watch) : watch_(watch) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  SchemaHandle schema(source != nullptr ? g_settings_schema_source_lookup(source, kProxySchema, TRUE) : nullptr);
  if (!schema) throw SettingsUnavailable(std::string("the GSettings schema ") + kProxySchema + " is not installed");
  if (!hasKeyOfType(schema.get(), "mode", "s")) {
    throw SettingsUnavailable(std::string("the GSettings schema ") + kProxySchema + " has no \"mode\" key");
  }
  for (const char* child : kProxyChildNames) {
    if (!hasChild(schema.get(), child)) {
      throw SettingsUnavailable(std::string("the GSettings schema ") + kProxySchema + " has no \"" + child + "\" child");
    }
  }

  root_.reset(g_settings_new_full(schema.get(), nullptr, nullptr));
  GSettingsBackend* backend = nullptr;
  g_object_get(root_.get(), "backend", &backend, nullptr);
  const std::string backendType = backend != nullptr ? G_OBJECT_TYPE_NAME(backend) : "";
  if (backend != nullptr) g_object_unref(backend);
  // These backends forget everything when the process ends: a write would be
  // reported as done and be gone, and a read would show defaults.
  if (backendType == "GMemorySettingsBackend" || backendType == "GNullSettingsBackend" || backendType.empty()) {
    throw SettingsUnavailable("GSettings has no backend that keeps settings (" +
                              (backendType.empty() ? std::string("none") : backendType) + ")");
  }

  // Children made after the delay share the root's pending set, so one apply
  // stores the keys of every child together.
  g_settings_delay(root_.get());
  for (std::size_t index = 0; index < kProxyChildCount; ++index) {
    children_[index].reset(g_settings_get_child(root_.get(), kProxyChildNames[index]));
    const SchemaHandle childSchema = schemaOf(children_[index].get());
    if (!hasKeyOfType(childSchema.get(), "host", "s") || !hasKeyOfType(childSchema.get(), "port", "i")) {
      throw SettingsUnavailable(std::string("the GSettings schema ") + kProxySchema + "." + kProxyChildNames[index] +
                                " has no string \"host\" and integer \"port\"");
    }
  }
  const SchemaHandle httpSchema = schemaOf(children_[static_cast<std::size_t>(ProxyChild::http)].get());
  httpHasAuthentication_ = hasKeyOfType(httpSchema.get(), "use-authentication", "b");
}

GnomeProxySettings GSettingsProxyStore::read() const {
  GnomeProxySettings settings;
  settings.mode = stringValue(root_.get(), "mode");
  for (std::size_t index = 0; index < kProxyChildCount; ++index) {
    settings.endpoints[index].host = stringValue(children_[index].get(), "host");
    settings.endpoints[index].port = g_settings_get_int(children_[index].get(), "port");
  }
  if (httpHasAuthentication_) {
    settings.httpUsesAuthentication =
        g_settings_get_boolean(children_[static_cast<std::size_t>(ProxyChild::http)].get(), "use-authentication");
  }
  return settings;
}

void GSettingsProxyStore::write(const GnomeProxyChange& change) {
  std::vector<KeyWrite> writes;
  if (change.mode) writes.push_back({root_.get(), "mode", *change.mode});
  for (std::size_t index = 0; index < kProxyChildCount; ++index) {
    if (change.hosts[index]) writes.push_back({children_[index].get(), "host", *change.hosts[index]});
    if (change.ports[index]) writes.push_back({children_[index].get(), "port", *change.ports[index]});
  }

  if (watch_.sawWarning()) throw SettingsUnavailable("GSettings reported a problem; nothing was written");
  // A locked key would be dropped silently when the set is applied, so every
  // key is checked before anything is set.
  for (const auto& write : writes) {
    if (!g_settings_is_writable(write.settings, write.key)) {
      throw SettingsUnavailable("the setting " + keyPath(write.settings, write.key) + " is not writable");
    }
  }
  for (const auto& write : writes) {
    if (!g_settings_set_value(write.settings, write.key, write.variant())) {
      g_settings_revert(root_.get());
      throw SettingsUnavailable("the setting " + keyPath(write.settings, write.key) + " was refused");
    }
  }
  g_settings_apply(root_.get());
  g_settings_sync();
  if (watch_.sawWarning()) throw SettingsUnavailable("GSettings reported a problem; the change may not be stored");
}

void GSettingsProxyStore::finish() const {
  g_settings_sync();
  if (watch_.sawWarning()) throw SettingsUnavailable("GSettings reported a problem");
}

}  // namespace talven::gnome_networksetup
