// Debian's python3-cbor2 (and hashlib, base64) as the reference encoder of the record tests.
#pragma once

#include <cstdio>
#include <string>

namespace base::cbor::testing {

// Runs a shell command and returns its output (stderr included) without trailing line feeds.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs Python code (single-quote free) and returns its output as Shell does.
inline std::string Python(const std::string& code) {
  return Shell("/usr/bin/python3 -c '" + code + "'");
}

}  // namespace base::cbor::testing
