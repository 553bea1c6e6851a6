// Running the real ostrel against a node's daemon from a shell in the node's namespace: the
// environment that points it at the daemon, and the outcome with its two output streams apart.
#pragma once

#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {

// s quoted for a POSIX shell.
inline std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  int rc = -1;
  std::string out, err;
};

// Shell assignments that point ostrel ($O) at n's daemon; the daemon's version stands for the
// client's, so that no mismatch warning joins what the tests compare.
inline std::string ostrelEnv(const Node& n, const std::string& version) {
  return base::Sprintf(
      "export LK_WINAPI_ROOT=%s PATH=/usr/sbin:/usr/bin:/sbin:/bin USER=root "
      "LK_DEBUG_FAKE_IPC_VERSION=%s; O=%s; ",
      q(n.Root()), q(version), q(BinPath("ostrel")));
}

// Runs script (with $O for ostrel) in n's namespace; standard output and error apart. bounded
// runs every ostrel under a 30 s timeout, so that a view that waits on forever fails its case.
inline Outcome Script(const Mesh& m, const Node& n, const std::string& script,
                      const std::string& version, bool bounded = false) {
  static int seq = 0;
  const std::string base = base::Sprintf("%s/cmd%d", m.Dir(), ++seq);
  Outcome o;
  o.rc = n.Run(ostrelEnv(n, version) + (bounded ? "O='timeout 30 '$O; " : "") + "{ " + script +
               "; } >" + base + ".out 2>" + base + ".err </dev/null")
             .first;
  o.out = Sh("cat " + base + ".out; echo x");
  o.out.pop_back();
  o.err = Sh("cat " + base + ".err; echo x");
  o.err.pop_back();
  return o;
}

// Runs script in n's namespace with $W for ostrel-withheld (and $O for ostrel), each bounded.
inline Outcome Withheld(const Mesh& m, const Node& n, const std::string& script) {
  return Script(m, n, "W='timeout 120 '" + q(BinPath("ostrel-withheld")) + "; " + script,
                n.Status(".Version"), true);
}

}  // namespace e2e
