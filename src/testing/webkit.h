// Helpers for tests that run WebKitGTK pages through the WebView2 stand-in: whether WebKit's
// sandbox can start here, and pumping the UI thread until a condition holds.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "winapi/winuser/winuser.h"

namespace testing {

// WebKit's web processes run under bubblewrap with their own user and PID namespaces; where that
// cannot start (root inside a container without user namespaces), tests run with the sandbox
// off and say so once. The product keeps it on.
inline bool WebKitSandboxWorks() {
  static const bool works = [] {
    bool ok = std::system(
                  "bwrap --unshare-user --unshare-pid --die-with-parent --ro-bind / / "
                  "--dev /dev --proc /proc true >/dev/null 2>&1") == 0;
    if (!ok) {
      std::fprintf(stderr,
                   "note: WebKit's sandbox cannot start here (bubblewrap has no user namespaces, "
                   "root in a container); pages run with it off, the product keeps it on\n");
    }
    return ok;
  }();
  return works;
}

// Runs the UI thread's messages until done() holds or the timeout passes; whether it held.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    winapi::winuser::MSG m;
    while (winapi::winuser::PeekMessage(&m)) winapi::winuser::DispatchMessage(&m);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing
