// A 10,000-peer full map followed by 1,000 deltas (whole nodes that patchify, patches,
// online and last-seen changes), each decompressed, decoded and run through the map session and
// the peer diff, against RapidJSON's plain parse of the same decompressed bytes; also the heap
// bytes the full map costs per peer.
#include <rapidjson/document.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "bench.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/map_session.h"
#include "heapbytes.h"
#include "mapjson.h"
#include "types/key/node.h"

namespace {

// Builds one full map and 1,000 deltas as JSON, compresses each message by itself and times a
// fresh map session that consumes them in order. Updater receives what the session delivers,
// counting it and keeping the latest full map. main runs one untimed session to check those
// counts, then alternates timed sessions with RapidJSON parses of the uncompressed text. Once the
// check passes, the ratio of those two decides the exit code; the decode-only, full-map-only and
// heap figures are printed for context.
constexpr int kPeers = 10000;
constexpr int kDeltas = 1000;

std::string NodeJSON(int i, int port) { return bench::PeerJSON(i, port); }

std::vector<std::string> Messages() {
  std::vector<std::string> out;
  // The self node uses index kPeers, so its ID is 10001 and cannot clash with the peers' IDs 1 to
  // 10000.
  std::string full = R"({"Node":)" + NodeJSON(kPeers, 41641) + R"(,"Peers":[)";
  for (int i = 0; i < kPeers; i++) {
    if (i) full += ',';
    full += NodeJSON(i, 41641);
  }
  full +=
      R"(],"Domain":"example.mesh.test","PacketFilter":[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}]})";
  // The full map must come first, since the deltas name peers by the IDs it introduces.
  out.push_back(full);
  for (int d = 0; d < kDeltas; d++) {
    // 37 shares no factor with 10,000, so the 1,000 deltas touch 1,000 different peers: d = 271
    // gives 10027 % 10000 = 27.
    int peer = (d * 37) % kPeers;
    switch (d % 5) {
      case 0:
      case 1:  // a whole node whose endpoints moved: patchified
        out.push_back(R"({"PeersChanged":[)" + NodeJSON(peer, 42000 + d) + "]}");
        break;
      case 2:
        out.push_back(base::Sprintf(
            R"({"PeersChangedPatch":[{"NodeID":%d,"Endpoints":["203.0.113.%d:%d"],"HomeVARU":%d}]})",
            peer + 1, d % 250 + 1, 40000 + d, 1 + d % 20));
        break;
      case 3:
        // d grows by 5 between visits to this case, so its parity alternates: d = 3 sends true, d
        // = 8 sends false.
        out.push_back(
            base::Sprintf(R"({"OnlineChange":{"%d":%s}})", peer + 1, d % 2 ? "true" : "false"));
        break;
      default:
        out.push_back(
            base::Sprintf(R"({"PeerSeenChange":{"%d":%s}})", peer + 1, d % 2 ? "true" : "false"));
    }
  }
  return out;
}

class Updater : public control::controlclient::NetmapUpdater,
                public control::controlclient::NetmapDeltaUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const types::netmap::NetworkMap> nm) override {
    fulls++;
    last = std::move(nm);
  }
  // Mutations are counted, not applied, so last stays the most recent full map.
  bool UpdateNetmapDelta(const std::vector<types::netmap::NodeMutation>& m) override {
    muts += m.size();
    return true;
  }
  int fulls = 0;
  size_t muts = 0;
  std::shared_ptr<const types::netmap::NetworkMap> last;
};

// One session over every message; returns the updater's counts for checking.
Updater RunSession(const types::key::NodePrivate& nodeKey, const std::vector<std::string>& z) {
  // Declared before sess, which is given its address, so that it outlives the session.
  Updater u;
  control::controlclient::mapSession sess(nodeKey, &u, nullptr);
  std::string keepAliveZ;
  for (const std::string& msg : z) {
    // A new resp per message keeps out fields of the previous one, while keepAliveZ is carried
    // through the whole session.
    larkcfg::MapResponse resp;
    if (base::Error err = control::controlclient::decodeMapMessage(keepAliveZ, msg, resp)) {
      std::fprintf(stderr, "decode: %s\n", err.String().c_str());
      std::exit(1);
    }
    if (base::Error err = sess.HandleNonKeepAliveMapResponse(base::Background(), resp)) {
      std::fprintf(stderr, "session: %s\n", err.String().c_str());
      std::exit(1);
    }
  }
  sess.Close();
  return u;
}

}  // namespace

int main() {
  const std::vector<std::string> json = Messages();
  std::vector<std::string> z;
  size_t jsonBytes = 0;
  for (const std::string& j : json) {
    // ZSTD_compressBound gives the worst-case output size; the string is then cut to the bytes
    // written.
    std::string c(ZSTD_compressBound(j.size()), '\0');
    size_t n = ZSTD_compress(c.data(), c.size(), j.data(), j.size(), 1);
    c.resize(n);
    z.push_back(std::move(c));
    jsonBytes += j.size();
  }
  types::key::NodePrivate nodeKey = types::key::NewNode();
  Updater check = RunSession(nodeKey, z);
  // If no full map or no mutations came through, the timings below would describe a session that
  // skipped work.
  if (!check.last || check.last->Peers.size() != size_t(kPeers) || check.muts == 0) {
    std::fprintf(stderr, "unexpected session result: fulls %d, peers %zu, mutations %zu\n",
                 check.fulls, check.last ? check.last->Peers.size() : 0, check.muts);
    return 1;
  }

  // Candidate and baseline alternate round by round, so that load from elsewhere on the machine
  // falls on both alike; the ratio is the median of the rounds' ratios.
  const bench::Alternated m = bench::AlternateRounds(
      9,
      [&] {
        return bench::NsPerOp(
            [&](int64_t n) {
              for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(RunSession(nodeKey, z).muts);
            },
            3, 100);
      },
      [&] {
        return bench::NsPerOp(
            [&](int64_t n) {
              for (int64_t i = 0; i < n; i++) {
                for (const std::string& j : json) {
                  // The baseline reads the uncompressed text, so the candidate alone pays for
                  // decompression.
                  rapidjson::Document d;
                  d.Parse(j.data(), j.size());
                  bench::DoNotOptimize(d.HasParseError());
                }
              }
            },
            3, 100);
      });
  double decodeOnly = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          std::string keepAliveZ;
          for (const std::string& msg : z) {
            larkcfg::MapResponse resp;
            bench::DoNotOptimize(control::controlclient::decodeMapMessage(keepAliveZ, msg, resp));
          }
        }
      },
      5, 300);
  // z[0] is the full map, so this times a session with no deltas.
  std::vector<std::string> fullOnly(z.begin(), z.begin() + 1);
  double fullSession = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(RunSession(nodeKey, fullOnly).fulls);
      },
      5, 300);
  size_t heapBytes = 0;
  bench::StartHeapCount();
  {
    Updater u;
    control::controlclient::mapSession sess(nodeKey, &u, nullptr);
    std::string keepAliveZ;
    larkcfg::MapResponse resp;
    (void)control::controlclient::decodeMapMessage(keepAliveZ, z[0], resp);
    (void)sess.HandleNonKeepAliveMapResponse(base::Background(), resp);
    // Stopped before Close and the destructors, so the count covers setting up the session, then
    // decoding and handling the one message.
    heapBytes = bench::StopHeapCount();
    sess.Close();
  }
  double perPeer = double(heapBytes) / kPeers;

  const bool ok = bench::Report("map session: 10k-peer full map + 1k deltas vs plain parse", "ms",
                                m.candidate / 1e6, m.baseline / 1e6, m.ratio, true, 3.0);
  std::printf("of which decompressing and decoding: %.3f ms; the full map alone: %.3f ms\n",
              decodeOnly / 1e6, fullSession / 1e6);
  std::printf(
      "full maps delivered %d, mutations %zu; heap allocated for the full map: %.0f bytes per "
      "peer (%zu bytes of JSON in all)\n",
      check.fulls, check.muts, perPeer, jsonBytes);
  return ok ? 0 : 1;
}
