// HuJSON Standardize throughput against RapidJSON's parse of the same document as plain JSON.
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "bench.h"
#include "hujson/hujson.h"

namespace {

// A policy-file-like document of about 1 MiB with comments and trailing commas.
std::string MakeHuJSON() {
  std::string s = "// generated\n{\n  \"entries\": [\n";
  for (int i = 0; i < 6000; i++) {
    // Each row holds a block comment, a line comment and trailing commas inside both the array and
    // the object, so plain JSON parsers would reject it.
    s += "    /* entry " + std::to_string(i) + " */ {\"name\": \"host-" + std::to_string(i) +
         "\", \"port\": " + std::to_string(1000 + i) +
         ", \"tags\": [\"a\", \"b\", \"c\",], \"enabled\": true, \"weight\": 0.5,}, // row\n";
  }
  s += "  ],\n}\n";
  return s;
}

}  // namespace

int main() {
  const std::string hu = MakeHuJSON();
  std::string plain;
  {
    // Standardize gets a writable span, so it is handed a copy and hu stays intact for the timed
    // loop.
    std::string copy = hu;
    auto r = hujson::Standardize(std::span<char>(copy.data(), copy.size()));
    if (!r) {
      std::fprintf(stderr, "standardize: %s\n", r.error().String().c_str());
      return 1;
    }
    plain = *r;
  }
  std::string work;
  double ours = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      // Restores the commented input, since the previous pass may have rewritten the buffer.
      work = hu;
      auto r = hujson::Standardize(std::span<char>(work.data(), work.size()));
      bench::DoNotOptimize(r);
    }
  }, 5, 200);
  double theirs = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      work = plain;  // the same copy cost as above
      rapidjson::Document d;
      d.Parse(work.data(), work.size());
      bench::DoNotOptimize(d.HasParseError());
    }
  }, 5, 200);
  // Both rates are based on the HuJSON size, so their ratio is simply theirs / ours in time. For
  // example, 0.75 MB in 1,500,000 ns gives 0.75 / 0.0015 = 500 MB/s.
  double mb = double(hu.size()) / 1e6;
  double our_mbs = mb / (ours / 1e9), their_mbs = mb / (theirs / 1e9);
  bench::Report("hujson Standardize vs JSON parse", "MB/s", our_mbs, their_mbs, our_mbs / their_mbs,
                false, 0.5);
}
