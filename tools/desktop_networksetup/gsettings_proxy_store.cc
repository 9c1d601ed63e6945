#include "tools/desktop_networksetup/gsettings_proxy_store.h"

#include <optional>
#include <string_view>
#include <vector>

#include "tools/desktop_networksetup/gnome_proxy_model.h"

namespace talven::desktop_networksetup {

namespace {

struct SchemaRelease {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaHandle = std::unique_ptr<GSettingsSchema, SchemaRelease>;

struct VariantRelease {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantHandle = std::unique_ptr<GVariant, VariantRelease>;

SchemaHandle schemaOf(GSettings* settings) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  return SchemaHandle(schema);
}

// The GVariant type of `key` in `schema`, as text; none when the schema
// lacks the key.
std::optional<std::string> keyType(GSettingsSchema* schema, const char* key) {
  if (!g_settings_schema_has_key(schema, key)) return std::nullopt;
  GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(schema, key);
  gchar* type = g_variant_type_dup_string(g_settings_schema_key_get_value_type(schemaKey));
  std::string text = type;
  g_free(type);
  g_settings_schema_key_unref(schemaKey);
  return text;
}

bool hasKeyOfType(GSettingsSchema* schema, const char* key, const char* type) { return keyType(schema, key) == type; }

bool hasChild(GSettingsSchema* schema, const char* name) {
  gchar** children = g_settings_schema_list_children(schema);
  bool found = false;
  for (gchar** child = children; *child != nullptr; ++child) {
    if (std::string_view(*child) == name) found = true;
  }
  g_strfreev(children);
  return found;
}

std::string keyPath(GSettings* settings, const std::string& key) {
  gchar* path = nullptr;
  g_object_get(settings, "path", &path, nullptr);
  std::string text = std::string(path != nullptr ? path : "") + key;
  g_free(path);
  return text;
}

}  // namespace

GLibWarningWatch::GLibWarningWatch() { g_log_set_writer_func(&GLibWarningWatch::write, this, nullptr); }

GLogWriterOutput GLibWarningWatch::write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer watch) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    static_cast<GLibWarningWatch*>(watch)->sawWarning_ = true;
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

GSettingsProxyStore::GSettingsProxyStore(const GLibWarningWatch& watch) : watch_(watch) {
  const std::string schemaName = kGnomeProxySchema;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  SchemaHandle schema(source != nullptr ? g_settings_schema_source_lookup(source, kGnomeProxySchema, TRUE) : nullptr);
  if (!schema) throw SettingsUnavailable("the GSettings schema " + schemaName + " is not installed");
  if (!hasKeyOfType(schema.get(), "mode", "s")) {
    throw SettingsUnavailable("the GSettings schema " + schemaName + " has no \"mode\" key");
  }
  for (const char* child : kGnomeProxyChildren) {
    if (!hasChild(schema.get(), child)) {
      throw SettingsUnavailable("the GSettings schema " + schemaName + " has no \"" + child + "\" child");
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
  for (const char* child : kGnomeProxyChildren) {
    SettingsHandle settings(g_settings_get_child(root_.get(), child));
    const SchemaHandle childSchema = schemaOf(settings.get());
    if (!hasKeyOfType(childSchema.get(), "host", "s") || !hasKeyOfType(childSchema.get(), "port", "i")) {
      throw SettingsUnavailable("the GSettings schema " + schemaName + "." + child +
                                " has no string \"host\" and integer \"port\"");
    }
    children_.emplace(child, std::move(settings));
  }
}

bool GSettingsProxyStore::hasBackend(const GLibWarningWatch& watch) {
  try {
    const GSettingsProxyStore probe(watch);
  } catch (const SettingsUnavailable&) {
    return false;
  }
  return !watch.sawWarning();
}

GSettingsProxyStore::Key GSettingsProxyStore::keyNamed(const std::string& key) const {
  const auto slash = key.find('/');
  if (slash == std::string::npos) return {root_.get(), key};
  const auto child = children_.find(key.substr(0, slash));
  if (child == children_.end()) throw SettingsUnavailable("the setting " + key + " is not one of the proxy's");
  return {child->second.get(), key.substr(slash + 1)};
}

KeyValues GSettingsProxyStore::read(const std::vector<std::string>& keys) const {
  KeyValues values;
  for (const auto& name : keys) {
    const Key key = keyNamed(name);
    const SchemaHandle schema = schemaOf(key.settings);
    // A schema without the key (an older one without use-authentication)
    // reads as the default, which the mapping never needs to change.
    if (!keyType(schema.get(), key.name.c_str())) {
      values[name] = std::nullopt;
      continue;
    }
    const VariantHandle value(g_settings_get_user_value(key.settings, key.name.c_str()));
    if (!value) {
      values[name] = std::nullopt;
      continue;
    }
    gchar* text = g_variant_print(value.get(), TRUE);
    values[name] = std::string(text);
    g_free(text);
  }
  if (watch_.sawWarning()) throw SettingsUnavailable("GSettings reported a problem");
  return values;
}

void GSettingsProxyStore::write(const KeyValues& change) {
  struct Write {
    Key key;
    VariantHandle value;  // none: reset
  };
  std::vector<Write> writes;
  for (const auto& [name, text] : change) {
    Key key = keyNamed(name);
    const SchemaHandle schema = schemaOf(key.settings);
    const auto type = keyType(schema.get(), key.name.c_str());
    if (!type) throw SettingsUnavailable("the setting " + keyPath(key.settings, key.name) + " does not exist");
    VariantHandle value;
    if (text) {
      GVariant* parsed = g_variant_parse(G_VARIANT_TYPE(type->c_str()), text->c_str(), nullptr, nullptr, nullptr);
      if (parsed == nullptr) {
        throw SettingsUnavailable("the value " + *text + " does not fit the setting " + keyPath(key.settings, key.name));
      }
      value.reset(g_variant_ref_sink(parsed));
    }
    writes.push_back({std::move(key), std::move(value)});
  }

  if (watch_.sawWarning()) throw SettingsUnavailable("GSettings reported a problem; nothing was written");
  // A locked key would be dropped silently when the set is applied, so every
  // key is checked before anything is set.
  for (const auto& write : writes) {
    if (!g_settings_is_writable(write.key.settings, write.key.name.c_str())) {
      throw SettingsUnavailable("the setting " + keyPath(write.key.settings, write.key.name) + " is not writable");
    }
  }
  for (const auto& write : writes) {
    if (!write.value) {
      g_settings_reset(write.key.settings, write.key.name.c_str());
    } else if (!g_settings_set_value(write.key.settings, write.key.name.c_str(), write.value.get())) {
      g_settings_revert(root_.get());
      throw SettingsUnavailable("the setting " + keyPath(write.key.settings, write.key.name) + " was refused");
    }
  }
  g_settings_apply(root_.get());
  g_settings_sync();
  if (watch_.sawWarning()) throw SettingsUnavailable("GSettings reported a problem; the change may not be stored");
}

}  // namespace talven::desktop_networksetup
