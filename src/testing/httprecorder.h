// A response writer for tests and fuzzers that keeps one answer in memory: the status of the
// first WriteHeader (200 on a bare Write), the header fields and the body.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/http/response.h"

namespace testing::http {

class Recorder : public base::http::ResponseWriter {
 public:
  base::http::Header& Header() override { return h; }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    if (code == 0) code = 200;
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }

  base::http::Header h;
  int code = 0;
  std::string body;
};

}  // namespace testing::http
