// The fixture of the TPM tests: a software TPM per test, a log that the test can read, and a
// shell for tpm2-tools, jq, openssl and PyNaCl.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "feature/tpm/store.h"
#include "testing/swtpm.h"
#include "types/logger/logger.h"
#include "vav/store/store.h"

namespace feature::tpm {

class TPMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tpm_.ok()) GTEST_SKIP() << "no software TPM: " << tpm_.why();
  }

  types::logger::Logf logf() {
    return types::logger::Logf([this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lock(mu_);
      logs_ += types::logger::FormatLine(f, a);
      logs_ += '\n';
    });
  }
  std::string logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // Runs a shell script with env set (tpm2-tools reach the same TPM), returning its standard
  // output; bounded by a timeout so that a TPM held by a connection cannot hang the test.
  std::string Sh(const std::string& script, const std::map<std::string, std::string>& env = {}) {
    std::string cmd;
    for (const auto& [k, v] : env) cmd += k + "='" + v + "' ";
    std::string file = tpm_.dir() + "/script.sh";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      std::fwrite(script.data(), 1, script.size(), f);
      std::fclose(f);
    }
    cmd += "timeout 30 bash " + file;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      std::array<char, 4096> buf;
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      pclose(p);
    }
    return out;
  }

  // Makes sure "tpmseal:" goes to this store's provider.
  static void EnsureProvider() {
    vav::store::testing::UnregisterForTest(vav::store::kTPMPrefix);
    vav::store::Register(std::string(vav::store::kTPMPrefix), &NewStore);
  }

  ::testing::SwTPM tpm_;

 private:
  std::mutex mu_;
  std::string logs_;
};

}  // namespace feature::tpm
