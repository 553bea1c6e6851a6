// The sanitizer suppressions of a test binary that runs GTK: put LK_GTK_SUPPRESSIONS() once in
// one of its files, at global scope.
#pragma once

// GTK, GLib and fontconfig keep process-lifetime caches; fontconfig's loader thread shares its
// cache with GLib through synchronisation ThreadSanitizer does not see.
#define LK_GTK_SUPPRESSIONS()                                                                      \
  extern "C" const char* __lsan_default_suppressions() {                                           \
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\n" \
           "leak:libX11\nleak:libcairo\nleak:libpango\nleak:libgio-2\n";                           \
  }                                                                                                \
  extern "C" const char* __tsan_default_suppressions() {                                           \
    return "race:libfontconfig.so.1\ncalled_from_lib:libfontconfig.so.1\n";                        \
  }
