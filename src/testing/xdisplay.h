// A private X display for tests of the window layer: Xvfb on a display number it picks itself
// (-displayfd), with openbox as the window manager, and DISPLAY pointed at it.
//
//   testing::XDisplay x;
//   if (!x.ok()) GTEST_SKIP() << x.why();
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child.h"
#include "testing/tmpdir.h"

namespace testing {

class XDisplay {
 public:
  // bottomMargin: openbox keeps that many pixels at the screen's foot out of the work area
  // (_NET_WORKAREA), as a taskbar would.
  explicit XDisplay(const std::string& screen = "1920x1080x24", int bottomMargin = 48) {
    if (std::system("command -v Xvfb >/dev/null && command -v openbox >/dev/null && "
                    "command -v xprop >/dev/null") != 0) {
      why_ = "Xvfb, openbox or xprop is not installed (apt-get install xvfb openbox x11-utils)";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    std::string fd = "3";
    xvfb_ = Spawn(
        {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, fds[1]);
    close(fds[1]);
    std::string num;
    char c;
    // Xvfb writes the display number and a newline once it accepts clients; bounded by the
    // read's end when it dies.
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) {
      why_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + num;
    ::setenv("DISPLAY", display_.c_str(), 1);
    TmpName tmpl("xdisplay-XXXXXX");
    if (!mkdtemp(tmpl)) {
      why_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl.str();
    std::ofstream(dir_ + "/rc.xml")
        << "<?xml version=\"1.0\"?>\n<openbox_config "
           "xmlns=\"http://openbox.org/3.4/rc\"><margins><top>0</top><bottom>"
        << bottomMargin
        << "</bottom><left>0</left><right>0</right></margins>"
           "<keyboard><keybind key=\"A-F4\"><action name=\"Close\"/></keybind></keyboard>"
           "</openbox_config>\n";
    openbox_ = Spawn({"openbox", "--sm-disable", "--config-file", dir_ + "/rc.xml"}, -1, dir_);
    // Ready once openbox owns the screen (it announces itself on the root window).
    for (int i = 0; i < 200; i++) {
      if (std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") ==
          0) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    why_ = "openbox did not take the screen";
  }
  ~XDisplay() {
    Stop(openbox_);
    Stop(xvfb_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }

  // The standard output of a shell command (xprop, xdotool, xsel against the display).
  static std::string Output(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
  }

  // A window's outer rectangle on the screen, the window manager's frame included: xwininfo's
  // geometry of the window with _NET_FRAME_EXTENTS around it (none when the property is unset).
  // All -1 when xwininfo does not know the window.
  struct Rect {
    int left = -1, top = -1, right = -1, bottom = -1;
    bool operator==(const Rect&) const = default;
  };
  static Rect OuterRect(const std::string& id) {
    std::string info = Output("xwininfo -id " + id + " 2>/dev/null");
    auto num = [&](const std::string& label) {
      auto at = info.find(label);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
    };
    int x = num("Absolute upper-left X:"), y = num("Absolute upper-left Y:");
    int w = num("Width:"), h = num("Height:");
    if (x == -1 || w == -1) return {};
    const Frame f = FrameExtents(id).value_or(Frame{});
    return {x - f.left, y - f.top, x + w + f.right, y + h + f.bottom};
  }
  // A window's _NET_FRAME_EXTENTS as the window manager set it; none while it has not.
  struct Frame {
    int left = 0, right = 0, top = 0, bottom = 0;
  };
  static std::optional<Frame> FrameExtents(const std::string& id) {
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
    std::string ext = Output("xprop -id " + id + " _NET_FRAME_EXTENTS 2>/dev/null");
    Frame f;
    auto eq = ext.find(" = ");
    if (eq == std::string::npos || std::sscanf(ext.c_str() + eq + 3, "%d, %d, %d, %d", &f.left,
                                               &f.right, &f.top, &f.bottom) != 4) {
      return std::nullopt;
    }
    return f;
  }

  // Sets Xft.dpi in the root window's resources, as xrdb would.
  static bool SetXftDpi(int dpi) {
    std::string cmd = "xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER 'Xft.dpi:\t" +
                      std::to_string(dpi) + "\n'";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  static pid_t Spawn(const std::vector<std::string>& argv, int fd3, const std::string& cache = "") {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      // The display goes with the test, also when the test dies.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      if (!cache.empty()) {
        // openbox's log and caches stay in the test's directory.
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        setenv("XDG_CONFIG_HOME", cache.c_str(), 1);
      }
      if (fd3 == 3) {
        fcntl(3, F_SETFD, 0);
      } else if (fd3 >= 0) {
        dup2(fd3, 3);
      }
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    return pid;
  }
  static void Stop(pid_t pid) { StopChild(pid); }

  bool ok_ = false;
  std::string why_;
  std::string display_;
  std::string dir_;
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
};

}  // namespace testing
