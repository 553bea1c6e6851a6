// Debian's python3-cbor2 (and hashlib, base64) as the reference encoder of the record tests.
#pragma once

#include <cstdio>
#include <string>

namespace base::cbor::testing {

// Runs Python code (single-quote free) and returns its output without trailing line feeds.
inline std::string Python(const std::string& code) {
  std::string out;
  FILE* p = popen(("/usr/bin/python3 -c '" + code + "' 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace base::cbor::testing
