// Linked into the programs only when they are built with a sanitizer.
//
// Leaks: fontconfig, under GTK's text drawing, keeps its font cache until the
// process ends by design; cairo's drawing caches and the GL driver's state of
// a display whose X server died stay with that display, which can no longer
// be closed properly, and so does the accessibility bridge's connection to
// the bus that the display named. Every other leak still fails the run.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libcairo.so\n"
         "leak:libGLX_mesa.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n";
}

// Races: fontconfig's font cache is filled from GTK's worker threads under
// locks that ThreadSanitizer cannot see in the uninstrumented library, so it
// would report the library against itself. GLib's mutexes are futexes that
// it calls directly, so work handed to the main loop from another thread
// (allocated there, freed by the loop) looks unordered for the same reason. Once the X server has gone, the X
// library releases its display lock on the failed call's way out and then
// again in the next call it serves; the connection is dead by then and only
// answers at once. GTK's Wayland backend talks to the session bus through
// GDBus, whose worker thread sends buffers that GLib's thread pool filled,
// ordered by the same futexes. Races and lock faults in our own code still
// fail.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\n"
         "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "mutex:libX11.so\n";
}
