// LoadServicesConfig of a 1,000-service file (read, HuJSON, version probe, strict records, the
// endpoint checks) against the JSON library's plain parse of the file's standardised text.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/json/json.h"
#include "bench.h"
#include "hujson/hujson.h"
#include "vav/conffile/services.h"

namespace {

std::string MakeFile() {
  std::string s = "// generated\n{\n  \"version\": \"0.0.1\",\n  \"services\": {\n";
  for (int i = 0; i < 1000; i++) {
    // The remainder by 250 keeps the last octet of the address within 0 to 249 for every service.
    s += "    \"svc:s" + std::to_string(i) + "\": { // service " + std::to_string(i) +
         "\n      \"endpoints\": {\"tcp:443\": \"https://127.0.0.1:" + std::to_string(3000 + i) +
         "\", \"tcp:8000-8002\": \"tcp://10.0.0." + std::to_string(i % 250) +
         ":9000-9002\", \"tcp:22\": \"tcp://unix:/run/s" + std::to_string(i) +
         ".sock\",},\n      \"advertised\": " + (i % 2 ? "true" : "false") + ",\n    },\n";
  }
  s += "  },\n}\n";
  return s;
}

}  // namespace

int main() {
  const std::string text = MakeFile();
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-svcconf-XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl names the real directory only from
  // here on and path has to be built after it.
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string path = tmpl + "/services.hujson";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything loads it.
  std::ofstream(path) << text;
  std::string plain = text;
  auto std_json = hujson::Standardize(std::span<char>(plain.data(), plain.size()));
  if (!std_json) return 1;
  plain = *std_json;
  // One load is checked before timing, because the timed loop does not look at its results.
  auto check = vav::conffile::LoadServicesConfig(path, "");
  if (!check || check->Services.size() != 1000) {
    std::fprintf(stderr, "load: %s\n", check ? "wrong count" : check.error().String().c_str());
    return 1;
  }
  // The two take turns, so that load from elsewhere meets both alike.
  auto ours = [&] {
    return bench::NsPerOp(
        [&](int64_t n) {
          for (int64_t i = 0; i < n; i++) {
            auto f = vav::conffile::LoadServicesConfig(path, "");
            bench::DoNotOptimize(f);
          }
        },
        1, 100);
  };
  // The baseline parses text already in memory, while each load above also reads the file again.
  auto theirs = [&] {
    return bench::NsPerOp(
        [&](int64_t n) {
          for (int64_t i = 0; i < n; i++) {
            base::json::Value v;
            bench::DoNotOptimize(base::json::Unmarshal(plain, v));
          }
        },
        1, 100);
  };
  auto r = bench::AlternateRounds(7, ours, theirs);
  // The file has to outlive the rounds, and it goes first because rmdir removes only an empty
  // directory.
  unlink(path.c_str());
  rmdir(tmpl.c_str());
  return bench::Report("LoadServicesConfig (1,000 services) vs plain JSON parse", "ms",
                       r.candidate / 1e6, r.baseline / 1e6, r.ratio, true, 3)
             ? 0
             : 1;
}
