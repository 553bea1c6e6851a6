// Fuzzes load: the input, split at the first two NUL bytes, becomes state.json, cert.pem and
// key.pem of a directory. Loading keeps what does not parse out of the manager; nothing aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "panel/svccert/svccert.h"
#include "testing/fuzzdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& dir = testing::fuzz::TempDir("svccert_fuzz");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    size_t cut = in.find('\0');
    parts[i] = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  parts[2] = in;
  const char* names[] = {"/state.json", "/cert.pem", "/key.pem"};
  for (int i = 0; i < 3; ++i) std::ofstream(dir + names[i], std::ios::binary) << parts[i];
  panel::svccert::Manager m;
  m.Dir = dir;
  m.load("d.test");
  m.Configure("d.test", "https://ca.invalid/dir");
  (void)m.NextAttempt();
  (void)m.Status();
  (void)m.Covers("app.d.test");
  return 0;
}
