// A stand-in machine for the installer tests: a private LK_WINAPI_ROOT in the test's temporary
// directory with msiexec in its System32, and MSI packages made by wixl.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/tmpdir.h"
#include "testing/updateserver/updateserver.h"
#include "winapi/fileapi.h"

namespace windows::internal::update::testutil {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

inline bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Waits (up to 10 s) for pred.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A test update server with its files in a temporary directory of its own.
class ServerDir {
 public:
  explicit ServerDir(const char* prefix, const std::string& signingKey = "") {
    testing::TmpName tmpl(std::string(prefix) + "-XXXXXX");
    dir_ = mkdtemp(tmpl) ? std::string(tmpl) : "";
    auto s = testing::updateserver::Server::Start(dir_, signingKey);
    if (s) {
      srv_ = std::move(*s);
    } else {
      error_ = s.error().String();
    }
  }
  ~ServerDir() {
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }
  testing::updateserver::Server* Get() const { return srv_.get(); }
  const std::string& Error() const { return error_; }

 private:
  std::string dir_, error_;
  std::unique_ptr<testing::updateserver::Server> srv_;
};

class Machine {
 public:
  Machine() {
    testing::TmpName tmpl("update-machine-XXXXXX");
    dir_ = mkdtemp(tmpl) ? std::string(tmpl) : "";
    root_ = dir_ + "/root";
    std::filesystem::create_directories(root_ + "/Windows/System32");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((root_).c_str(), 0755);
    ::chmod((root_ + "/Windows").c_str(), 0755);
    ::chmod((root_ + "/Windows/System32").c_str(), 0755);
    std::filesystem::create_directories(root_ + "/Users");
    ::chmod((root_ + "/Users").c_str(), 01777);
    std::filesystem::copy_file(std::string(LK_BINDIR) + "/msiexec", Msiexec());
    ::chmod(Msiexec().c_str(), 0755);
    oldRoot_ = getenv("LK_WINAPI_ROOT") ? getenv("LK_WINAPI_ROOT") : "";
    setenv("LK_WINAPI_ROOT", root_.c_str(), 1);
  }
  ~Machine() {
    unsetenv("LK_MSIEXEC_HOLD");
    if (oldRoot_.empty()) {
      unsetenv("LK_WINAPI_ROOT");
    } else {
      setenv("LK_WINAPI_ROOT", oldRoot_.c_str(), 1);
    }
    Sh("chmod -R u+rwX '" + dir_ + "' 2>/dev/null");
    std::filesystem::remove_all(dir_);
  }
  const std::string& Dir() const { return dir_; }
  const std::string& Root() const { return root_; }
  std::string Msiexec() const { return root_ + "/Windows/System32/msiexec.exe"; }
  std::string Temp() const { return winapi::GetTempPath().value_or(""); }
  std::string Log() const { return dir_ + "/update-install.log"; }
  std::string Installed() const { return root_ + "/Program Files/Ostrel/Brackwood"; }
  // The names in the temporary folder.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Temp(), ec)) {
      out.push_back(e.path().filename());
    }
    return out;
  }

  // An MSI of wixl's making that installs Program Files/Ostrel/Brackwood: a script that
  // appends "<tag> <its argument>" to <Dir>/tray.calls.
  std::string MakeMSI(const std::string& version, const std::string& tag) const {
    std::string script = dir_ + "/tray-" + tag;
    WriteFile(script, "#!/bin/sh\necho \"" + tag + " $1\" >> '" + dir_ + "/tray.calls'\n", 0755);
    std::string msi = MakeMSIOf(version, script);
    std::filesystem::remove(script);
    return msi;
  }
  // An MSI that installs the file program as Program Files/Ostrel/Brackwood; "" when wixl
  // fails.
  std::string MakeMSIOf(const std::string& version, const std::string& program) const {
    std::string w = dir_ + "/wix-" + version;
    std::filesystem::create_directories(w);
    std::error_code ec;
    std::filesystem::copy_file(program, w + "/Brackwood", ec);
    if (ec) return "";
    WriteFile(
        w + "/p.wxs",
        R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Ostrel" Version=")" +
            version +
            R"(" Manufacturer="Test" UpgradeCode="6f330b47-2577-43ad-9095-1861ca25889c" Language="1033">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="p.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Ostrel">
          <Component Id="Main" Guid="b0c1b2c3-0000-4000-8000-000000000001">
            <File Id="Brackwood" Source="Brackwood"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="F" Level="1"><ComponentRef Id="Main"/></Feature>
  </Product>
</Wix>
)");
    if (!Sh("cd '" + w + "' && wixl -o p.msi p.wxs >/dev/null 2>&1")) return "";
    std::string msi = ReadFile(w + "/p.msi");
    std::filesystem::remove_all(w);
    return msi;
  }

  // The pid of the running msiexec stand-in, or 0.
  pid_t MsiexecPid() const {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == Msiexec()) return pid_t(std::stol(e.path().filename()));
    }
    return 0;
  }

 private:
  std::string dir_, root_, oldRoot_;
};

// Holds the next msiexec before it touches its package, until Release.
class Hold {
 public:
  explicit Hold(const Machine& m) : path_(m.Dir() + "/hold.fifo") {
    mkfifo(path_.c_str(), 0600);
    setenv("LK_MSIEXEC_HOLD", path_.c_str(), 1);
  }
  ~Hold() { Release(); }
  // Forgets the hold of an msiexec that is gone.
  void Abandon() {
    released_ = true;
    unsetenv("LK_MSIEXEC_HOLD");
    unlink(path_.c_str());
  }
  void Release() {
    if (released_) return;
    released_ = true;
    unsetenv("LK_MSIEXEC_HOLD");
    // Opening for writing waits for the reader; O_NONBLOCK fails when none is there.
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd >= 0) close(fd);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  bool released_ = false;
};

}  // namespace windows::internal::update::testutil
