// What a launcher would start from a desktop entry, as GLib reads it:
//   talven-desktop-entry-launch FILE.desktop
// prints what launching the entry runs, one argument a line, the program
// first: its Exec after the key file's escapes, split into arguments as
// GLib's launch splits it, with %% as a literal %. Exits 1 when GLib does
// not take the file as an entry.
#include <gio/gdesktopappinfo.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.desktop\n", argv[0]);
    return 2;
  }
  GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(argv[1]);
  if (entry == nullptr) {
    std::fprintf(stderr, "GLib does not take %s as a desktop entry\n", argv[1]);
    return 1;
  }
  gchar** arguments = nullptr;
  GError* error = nullptr;
  const bool split = g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(entry)), nullptr, &arguments, &error);
  g_object_unref(entry);
  if (!split) {
    std::fprintf(stderr, "GLib cannot split the entry's Exec: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  for (gchar** argument = arguments; *argument != nullptr; ++argument) {
    std::string text;
    for (const char* byte = *argument; *byte != '\0'; ++byte) {
      text += *byte;
      if (byte[0] == '%' && byte[1] == '%') ++byte;
    }
    std::printf("%s\n", text.c_str());
  }
  g_strfreev(arguments);
  return 0;
}
