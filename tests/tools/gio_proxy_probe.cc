// Asks GIO's default proxy resolver, as every GIO program does, which proxies
// to use for each address on the command line, and prints them, one address
// a line, separated by spaces ("direct://" when none).
#include <gio/gio.h>

#include <cstdio>

int main(int argc, char** argv) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  for (int index = 1; index < argc; ++index) {
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, argv[index], nullptr, &error);
    if (proxies == nullptr) {
      std::fprintf(stderr, "gio-proxy-probe: %s: %s\n", argv[index], error->message);
      g_error_free(error);
      return 1;
    }
    for (gchar** proxy = proxies; *proxy != nullptr; ++proxy) std::printf("%s%s", proxy == proxies ? "" : " ", *proxy);
    std::printf("\n");
    g_strfreev(proxies);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
