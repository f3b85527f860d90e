// Under the sanitizer build, LeakSanitizer would report the allocations that
// Mesa's EGL/GL stack and SDL keep for the life of the process. Only
// allocations made inside those libraries are suppressed; velk's own leaks
// still fail the tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libEGL\n"
         "leak:libGLX\n"
         "leak:libglapi\n"
         "leak:libLLVM\n"
         "leak:_dri.so\n"
         "leak:libgallium\n"
         "leak:libSDL2\n"
         "leak:libdbus\n"
         "leak:libX11\n"
         "leak:libxcb\n"
         // The GL driver is unloaded at exit; its frames then resolve to a
         // neighbouring mapping, which here is the UBSan runtime.
         "leak:libubsan.so\n";
}
