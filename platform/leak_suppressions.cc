// Linked into the programs only when they are built with AddressSanitizer.
// Fontconfig, under GTK's text drawing, keeps its font cache until the
// process ends by design; cairo's drawing caches and the GL driver's state
// of a display whose X server died stay with that display, which can no
// longer be closed properly. Every other leak still fails the run.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libcairo.so\n"
         "leak:libGLX_mesa.so\n";
}
