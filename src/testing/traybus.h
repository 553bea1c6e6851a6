// A private session bus for tests of the notification-area icon: a dbus-daemon of the test's own
// (DBUS_SESSION_BUS_ADDRESS points at it while the TrayBus lives), python3-dbusmock as the item
// watcher, and a small dbus-python client that reads an item's menu and images.
//
//   testing::TrayBus bus;
//   if (!bus.ok()) GTEST_SKIP() << bus.why();
//   ASSERT_TRUE(bus.StartWatcher());
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/child.h"
#include "testing/tmpdir.h"

namespace testing {

class TrayBus {
 public:
  TrayBus() {
    if (Shell("command -v dbus-daemon gdbus dbus-monitor >/dev/null").first != 0 ||
        Shell("/usr/bin/python3 -c 'import dbusmock, dbus' 2>/dev/null").first != 0) {
      why_ = "needs dbus-daemon, gdbus, dbus-monitor and python3-dbusmock";
      return;
    }
    TmpName tmpl("traybus-XXXXXX");
    if (!mkdtemp(tmpl)) {
      why_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl.str();
    addr_ = "unix:path=" + dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << addr_
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    std::ofstream(dir_ + "/watcher.py") << kWatcher;
    std::ofstream(dir_ + "/client.py") << kClient;
    busPID_ = SpawnLogged({"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf"},
                          dir_ + "/dbus.log");
    for (int i = 0; i < 400 && !std::filesystem::exists(dir_ + "/bus"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(dir_ + "/bus")) {
      why_ = "dbus-daemon did not start";
      return;
    }
    if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS")) oldAddr_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", addr_.c_str(), 1);
    ok_ = true;
  }
  ~TrayBus() {
    StopMonitor();
    StopWatcher();
    StopChild(busPID_);
    if (oldAddr_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", oldAddr_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TrayBus(const TrayBus&) = delete;
  TrayBus& operator=(const TrayBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }

  // Starts the watcher and waits until it owns its name.
  bool StartWatcher() {
    watcherPID_ = SpawnLogged(
        {"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", dir_ + "/watcher.py"},
        dir_ + "/watcher.log");
    for (int i = 0; i < 400; i++) {
      if (Shell("gdbus call --session --dest org.freedesktop.DBus --object-path "
                "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                "org.kde.StatusNotifierWatcher 2>/dev/null")
              .second.find("true") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  void StopWatcher() {
    StopChild(watcherPID_);
    watcherPID_ = -1;
  }
  // The item names the running watcher was asked to register, in order.
  std::vector<std::string> Registrations() {
    auto [rc, out] = Client("calls");
    std::vector<std::string> names;
    size_t at = 0, nl;
    while (rc == 0 && (nl = out.find('\n', at)) != std::string::npos) {
      names.push_back(out.substr(at, nl - at));
      at = nl + 1;
    }
    return names;
  }
  // Waits (up to 10 s) until the watcher has n registrations.
  bool WaitRegistrations(size_t n) {
    for (int i = 0; i < 400; i++) {
      if (Registrations().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Records the bus's signals from an item until StopMonitor; Monitored() returns the lines.
  void StartMonitor() {
    monitorPID_ = SpawnLogged({"dbus-monitor", "--session", "--monitor", "type='signal'"},
                              dir_ + "/monitor.log");
    // dbus-monitor prints its own NameAcquired signal once it listens.
    for (int i = 0; i < 400 && Monitored().find("NameAcquired") == std::string::npos; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void StopMonitor() {
    StopChild(monitorPID_);
    monitorPID_ = -1;
  }
  std::string Monitored() const {
    std::ifstream f(dir_ + "/monitor.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Runs the dbus-python client: "layout NAME" prints one line per menu row ("id|prop=value|..."
  // with the properties sorted), "pixmaps NAME DIR" writes each IconPixmap image to
  // DIR/WxH.rgba as RGBA, "tooltip NAME" prints the item's tool-tip text.
  std::pair<int, std::string> Client(const std::string& args) {
    return Shell("/usr/bin/python3 " + dir_ + "/client.py " + args + " 2>&1");
  }

  static std::pair<int, std::string> Shell(const std::string& cmd) { return ShellRun(cmd); }

 private:
  static constexpr char kWatcher[] = R"PY(
BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False
def load(mock, parameters):
    mock.AddMethod(MAIN_IFACE, 'RegisterStatusNotifierItem', 's', '', '')
)PY";
  static constexpr char kClient[] = R"PY(
import sys, dbus, os
bus = dbus.SessionBus()
cmd = sys.argv[1]
if cmd == 'calls':
    w = bus.get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher')
    for c in w.GetCalls(dbus_interface='org.freedesktop.DBus.Mock'):
        if c[1] == 'RegisterStatusNotifierItem':
            print(str(c[2][0]))
    sys.exit(0)
item = bus.get_object(sys.argv[2], '/StatusNotifierItem')
props = dbus.Interface(item, 'org.freedesktop.DBus.Properties')
def text(v):
    if isinstance(v, dbus.Boolean):
        return 'true' if v else 'false'
    return str(v)
if cmd == 'layout':
    menu = bus.get_object(sys.argv[2], str(props.Get('org.kde.StatusNotifierItem', 'Menu')))
    rev, (rid, rprops, children) = menu.GetLayout(0, -1, [], dbus_interface='com.canonical.dbusmenu')
    for c in children:
        cid, cprops, _ = c
        print('|'.join([str(int(cid))] + ['%s=%s' % (k, text(cprops[k])) for k in sorted(cprops)]))
elif cmd == 'pixmaps':
    for w, h, data in props.Get('org.kde.StatusNotifierItem', 'IconPixmap'):
        b = bytes(data)
        out = bytearray(len(b))
        out[0::4], out[1::4], out[2::4], out[3::4] = b[1::4], b[2::4], b[3::4], b[0::4]
        open(os.path.join(sys.argv[3], '%dx%d.rgba' % (w, h)), 'wb').write(out)
        print('%dx%d' % (w, h))
elif cmd == 'tooltip':
    print(str(props.Get('org.kde.StatusNotifierItem', 'ToolTip')[2]))
)PY";

  bool ok_ = false;
  std::string why_;
  std::string dir_;
  std::string addr_;
  std::optional<std::string> oldAddr_;
  pid_t busPID_ = -1;
  pid_t watcherPID_ = -1;
  pid_t monitorPID_ = -1;
};

}  // namespace testing
