// A software TPM 2.0 for tests and benchmarks: swtpm manufactured by swtpm_setup in a state
// directory of its own, served on a Unix socket, and named to the TBS stand-in and to tpm2-tools
// through LK_WINAPI_TPM_TCTI and TPM2TOOLS_TCTI.
//
//   testing::SwTPM tpm;
//   if (!tpm.ok()) GTEST_SKIP() << tpm.why();
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/tmpdir.h"

namespace testing {

class SwTPM {
 public:
  SwTPM() {
    if (std::system("command -v swtpm >/dev/null && command -v swtpm_setup >/dev/null") != 0) {
      why_ = "swtpm and swtpm_setup are not installed";
      return;
    }
    TmpName tmpl("swtpm-XXXXXX");
    if (!mkdtemp(tmpl)) {
      why_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl.str();
    ::setenv("TSS2_LOG", "all+NONE", 1);
    ok_ = Manufacture() && Start();
  }
  ~SwTPM() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SwTPM(const SwTPM&) = delete;
  SwTPM& operator=(const SwTPM&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The test's own directory (the TPM's state lives in its "state" subdirectory).
  const std::string& dir() const { return dir_; }
  std::string tcti() const { return "swtpm:path=" + dir_ + "/sock"; }

  // Starts swtpm on the current state and points both TCTI settings at it.
  bool Start() {
    if (pid_ > 0) return true;
    std::string pidfile = dir_ + "/pid";
    std::filesystem::remove(pidfile);
    std::string cmd = "swtpm socket --tpm2 --tpmstate dir=" + dir_ + "/state" +
                      " --server type=unixio,path=" + dir_ + "/sock" +
                      " --ctrl type=unixio,path=" + dir_ + "/sock.ctrl" +
                      " --flags startup-clear --daemon --pid file=" + pidfile + " >" + dir_ +
                      "/swtpm.log 2>&1";
    if (std::system(cmd.c_str()) != 0) return Fail("swtpm did not start");
    for (int i = 0; i < 200 && pid_ <= 0; ++i) {
      std::ifstream in(pidfile);
      in >> pid_;
      if (pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ <= 0) return Fail("swtpm wrote no pid file");
    ::setenv("LK_WINAPI_TPM_TCTI", tcti().c_str(), 1);
    ::setenv("TPM2TOOLS_TCTI", tcti().c_str(), 1);
    return true;
  }
  // Stops swtpm; its state stays for the next Start.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && ::kill(pid_, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
    pid_ = -1;
  }
  // Another TPM: the state is manufactured afresh, so keys sealed before no longer load.
  bool Replace() {
    Stop();
    std::filesystem::remove_all(dir_ + "/state");
    return Manufacture() && Start();
  }

 private:
  bool Manufacture() {
    std::filesystem::create_directories(dir_ + "/state");
    std::string cmd = "swtpm_setup --tpm2 --tpmstate " + dir_ + "/state --createek --overwrite >" +
                      dir_ + "/setup.log 2>&1";
    if (std::system(cmd.c_str()) != 0) return Fail("swtpm_setup failed");
    return true;
  }
  bool Fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

  std::string dir_;
  std::string why_;
  bool ok_ = false;
  pid_t pid_ = -1;
};

}  // namespace testing
