// ostrel-testcoord: the test coordination server as a program, for end-to-end tests and demos.
//
//   ostrel-testcoord --listen 127.0.0.1:8080 [--tls-listen ADDR --tls-cert PEM --tls-key PEM]
//                    [--admin-socket PATH] [--state-dir DIR] [--no-dns]
//
// Prints "listening ADDRESS", "tls-listening ADDRESS" (with --tls-listen) and
// "noise-key mkey:..." once it accepts, then serves until killed.
// --admin-socket serves the admin API (see admin.h) on a Unix socket.
// --announce-wrong-key makes GET /key announce a fresh key in place of the channel's Noise key.
// --mirror copies every channel's inner HTTP/2 stream in clear to a loopback TCP leg on PORT,
// for packet analysers (tshark -d tcp.port==PORT,http2).
// With --state-dir the server's keys persist in DIR/keys (created 0600) across restarts, and
// its nodes, auth keys, packet filter and relay map in DIR/nodes.json.
// Every full map carries a DNS configuration with mesh DNS on and the mesh domain "test.example"
// as search domain, unless the node had one pushed; --no-dns leaves it out.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fstream>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/net/net.h"
#include "base/tls/tls.h"
#include "testing/coordserver/admin.h"
#include "testing/coordserver/control.h"
#include "testing/coordserver/server.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Usage() {
  std::fprintf(stderr,
               "usage: ostrel-testcoord --listen ADDR:PORT [--tls-listen ADDR:PORT --tls-cert PEM "
               "--tls-key PEM] [--admin-socket PATH] [--state-dir DIR] [--mirror 127.0.0.1:PORT] "
               "[--no-dns] [--announce-wrong-key]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", mirror, stateDir, adminSocket, tlsListen, tlsCert, tlsKey;
  bool noDNS = false, wrongKey = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--no-dns") {
      noDNS = true;
      continue;
    }
    if (a == "--announce-wrong-key") {
      wrongKey = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    if (a == "--listen") {
      listen = argv[++i];
    } else if (a == "--admin-socket") {
      adminSocket = argv[++i];
    } else if (a == "--tls-listen") {
      tlsListen = argv[++i];
    } else if (a == "--tls-cert") {
      tlsCert = argv[++i];
    } else if (a == "--tls-key") {
      tlsKey = argv[++i];
    } else if (a == "--mirror") {
      mirror = argv[++i];
    } else if (a == "--state-dir") {
      stateDir = argv[++i];
    } else {
      return Usage();
    }
  }
  testing::coordserver::ServerOptions opts;
  if (!stateDir.empty()) {
    std::string path = stateDir + "/keys";
    if (auto text = std::optional<std::string>(ReadAll(path)); !text->empty()) {
      auto nl = text->find('\n');
      if (nl == std::string::npos || opts.NoiseKey.UnmarshalText(text->substr(0, nl)) ||
          opts.LegacyKey.UnmarshalText(text->substr(nl + 1, text->find('\n', nl + 1) - nl - 1))) {
        std::fprintf(stderr, "ostrel-testcoord: %s is not a key file\n", path.c_str());
        return 1;
      }
    } else {
      opts.NoiseKey = types::key::NewMachine();
      opts.LegacyKey = types::key::NewMachine();
      std::string keys = opts.NoiseKey.MarshalText() + "\n" + opts.LegacyKey.MarshalText() + "\n";
      if (auto err = atomicfile::WriteFile(path, keys, 0600)) {
        std::fprintf(stderr, "ostrel-testcoord: %s\n", err.String().c_str());
        return 1;
      }
    }
  }
  opts.Logf = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  };
  opts.MirrorAddr = mirror;
  if (wrongKey) opts.AnnouncedNoiseKey = types::key::NewMachine().Public();
  testing::coordserver::Control ctl;
  ctl.DefaultDNS = !noDNS;
  opts.Inner = ctl.Handler();
  // A restarted server knows its nodes again; changes are written within a tenth of a second.
  std::jthread saver;  // stopped and joined on every way out
  if (!stateDir.empty()) {
    const std::string nodesPath = stateDir + "/nodes.json";
    if (std::string text = ReadAll(nodesPath); !text.empty()) {
      if (auto err = ctl.Restore(text)) {
        std::fprintf(stderr, "ostrel-testcoord: %s: %s\n", nodesPath.c_str(), err.String().c_str());
        return 1;
      }
    }
    saver = std::jthread([&ctl, nodesPath](std::stop_token stop) {
      uint64_t saved = ctl.SnapshotVersion();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (uint64_t v = ctl.SnapshotVersion(); v != saved) {
          saved = v;
          if (auto err = atomicfile::WriteFile(nodesPath, ctl.Snapshot(), 0600))
            std::fprintf(stderr, "ostrel-testcoord: %s\n", err.String().c_str());
        }
      }
    });
  }
  testing::coordserver::Server srv(std::move(opts));
  ctl.SetPeerOf([&srv](std::string_view addr) { return srv.PeerOf(addr); });
  base::http::Server admin;
  admin.Handler = testing::coordserver::AdminHandler(ctl);
  std::unique_ptr<base::net::Listener> adminL;
  std::thread adminT;
  if (!adminSocket.empty()) {
    ::unlink(adminSocket.c_str());
    auto al = base::net::Listen("unix", adminSocket);
    if (!al) {
      std::fprintf(stderr, "ostrel-testcoord: %s\n", al.error().String().c_str());
      return 1;
    }
    adminL = std::move(*al);
    adminT = std::thread([&] { admin.Serve(*adminL); });
  }
  auto l = base::net::Listen("tcp", listen);
  if (!l) {
    std::fprintf(stderr, "ostrel-testcoord: %s\n", l.error().String().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*l)->LocalAddr().String().c_str());
  std::unique_ptr<base::net::Listener> tlsL;
  std::thread tlsT;
  if (!tlsListen.empty()) {
    auto cert = base::tls::X509KeyPair(ReadAll(tlsCert), ReadAll(tlsKey));
    if (!cert) {
      std::fprintf(stderr, "ostrel-testcoord: %s\n", cert.error().String().c_str());
      return 1;
    }
    auto tl = base::net::Listen("tcp", tlsListen);
    if (!tl) {
      std::fprintf(stderr, "ostrel-testcoord: %s\n", tl.error().String().c_str());
      return 1;
    }
    tlsL = std::move(*tl);
    std::printf("tls-listening %s\n", tlsL->LocalAddr().String().c_str());
    base::tls::Config cfg;
    cfg.Certificates.push_back(std::move(*cert));
    tlsT = std::thread([&srv, &tlsL, cfg] { srv.ServeTLS(*tlsL, cfg); });
  }
  std::printf("noise-key %s\n", srv.NoisePublic().String().c_str());
  std::fflush(stdout);
  auto err = srv.Serve(**l);
  srv.Close();
  admin.Close();
  if (tlsT.joinable()) tlsT.join();
  if (adminT.joinable()) adminT.join();
  std::fprintf(stderr, "ostrel-testcoord: %s\n", err ? err.String().c_str() : "stopped");
  return 1;
}
