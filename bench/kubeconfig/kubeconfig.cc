// configure kubeconfig's edit of a 5,000-entry kubeconfig against yaml-cpp loading and emitting
// the same file: the edit may cost at most 1.3 times the plain round trip.
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <string>

#include "bench.h"
#include "cmd/larkspire/cli/configure.h"

namespace {

// A kubeconfig with n clusters, users and contexts, keys already in order.
std::string MakeKubeconfig(int n) {
  std::string c = "apiVersion: v1\nclusters:\n", u = "users:\n", x = "contexts:\n";
  for (int i = 0; i < n; i++) {
    const std::string name = "cluster-" + std::to_string(i) + ".example.com";
    c += "- cluster:\n    certificate-authority-data: "
         "TFMwdExTMUNSVWRKVGlCRFJWSlVTVVpKUTBGVVJTMHRMUzB0\n"
         "    server: https://" +
         name + ":6443\n  name: " + name + "\n";
    u += "- name: user-" + std::to_string(i) + "\n  user:\n    token: \"tok" + std::to_string(i) +
         "\"\n";
    x += "- context:\n    cluster: " + name + "\n    namespace: default\n    user: user-" +
         std::to_string(i) + "\n  name: ctx-" + std::to_string(i) + "\n";
  }
  return c + x + "current-context: ctx-0\nkind: Config\npreferences: {}\n" + u;
}

}  // namespace

int main() {
  const std::string in = MakeKubeconfig(5000);
  if (auto out = cmd::larkspire::cli::updateKubeconfig(in, "https://", "peer.mesh.example"); !out) {
    std::fprintf(stderr, "updateKubeconfig: %s\n", out.error().String().c_str());
    return 1;
  }
  double ours = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          auto out = cmd::larkspire::cli::updateKubeconfig(in, "https://", "peer.mesh.example");
          bench::DoNotOptimize(out);
        }
      },
      5, 300);
  double theirs = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          YAML::Node node = YAML::Load(in);
          YAML::Emitter e;
          e << node;
          std::string out = e.c_str();
          bench::DoNotOptimize(out);
        }
      },
      5, 300);
  bench::Report("updateKubeconfig vs yaml-cpp load and emit (5,000 entries)", "ms", ours / 1e6,
                theirs / 1e6, ours / theirs, true, 1.3);
}
