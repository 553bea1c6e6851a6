// ReadState of the TPM-sealed store against the memory store's, both holding the same 100
// entries: a sealed read is a lookup that takes no lock and must cost no more than 1.2 times the
// memory store's. A changing sealed write (a TPM seal on swtpm and a file rewrite) is reported
// against the plain file store's, without a target: its cost is the software TPM's.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench.h"
#include "feature/tpm/store.h"
#include "testing/swtpm.h"
#include "vav/store/mem/mem.h"
#include "vav/store/store.h"

int main() {
  testing::SwTPM tpm;
  if (!tpm.ok()) {
    std::fprintf(stderr, "tpmstore: no software TPM: %s\n", tpm.why().c_str());
    return 1;
  }
  auto sealed = feature::tpm::NewStore({}, "tpmseal:" + tpm.dir() + "/sealed.state");
  auto plain = vav::store::NewFileStore({}, tpm.dir() + "/plain.state");
  if (!sealed || !plain) {
    std::fprintf(stderr, "tpmstore: opening the stores failed\n");
    return 1;
  }
  vav::store::mem::Store mem;
  std::vector<vav::StateKey> keys;
  for (int i = 0; i < 100; i++) {
    keys.emplace_back("profile-" + std::to_string(1000 + i));
    std::string v(512, char('a' + i % 26));
    (void)(*sealed)->WriteState(keys.back(), v);
    (void)mem.WriteState(keys.back(), v);
  }
  std::vector<double> s_runs, m_runs;
  size_t sink = 0;
  for (int r = 0; r < 7; r++) {
    s_runs.push_back(bench::NsPerOp([&](int64_t n) {
      for (int64_t i = 0; i < n; i++) sink += (*sealed)->ReadState(keys[i % 100])->size();
    }));
    m_runs.push_back(bench::NsPerOp([&](int64_t n) {
      for (int64_t i = 0; i < n; i++) sink += mem.ReadState(keys[i % 100])->size();
    }));
  }
  bench::DoNotOptimize(sink);
  std::sort(s_runs.begin(), s_runs.end());
  std::sort(m_runs.begin(), m_runs.end());
  bool ok = bench::Report("tpmstore sealed ReadState vs memory store ReadState", "ns/op", s_runs[3],
                          m_runs[3], s_runs[3] / m_runs[3], true, 1.2);

  int64_t flip = 0;
  double sw = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          (void)(*sealed)->WriteState(keys[5], (flip++ & 1) ? "a" : "b");
        }
      },
      3, 200);
  double pw = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++)
          (void)(*plain)->WriteState(keys[5], (flip++ & 1) ? "a" : "b");
      },
      3, 200);
  std::printf(
      "tpmstore changed WriteState on swtpm: %.0f ns/op, file store %.0f ns/op (%.1fx; "
      "reported, no target)\n",
      sw, pw, sw / pw);
  return ok ? 0 : 1;
}
