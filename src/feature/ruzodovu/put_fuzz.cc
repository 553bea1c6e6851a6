// A peer's PUT and GET of "/v0/put/": the first input line is the escaped name, the second the
// Range header, the rest the body. Whatever comes, the answer is one of the route's statuses and
// nothing outside the receive folder is touched.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "base/http/request.h"
#include "feature/ruzodovu/ruzodovu.h"
#include "larkcfg/node.h"
#include "testing/httprecorder.h"
#include "vav/ipnlocal/peerapi.h"

namespace {

using namespace feature::ruzodovu;

class peer final : public ipnlocal::PeerAPIHandler {
 public:
  peer() {
    auto n = std::make_shared<larkcfg::Node>();
    n->StableID = larkcfg::StableNodeID("nodeF");
    node_ = larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
  }
  bool CanDebug() const override { return false; }
  bool IsSelfUntagged() const override { return true; }
  ipnlocal::LocalBackend& LocalBackend() const override { std::abort(); }
  types::logger::Logf Logf() const override { return {}; }
  const larkcfg::NodeView& Peer() const override { return node_; }
  larkcfg::PeerCapMap PeerCaps() const override { return {}; }
  const base::netip::AddrPort& RemoteAddr() const override { return addr_; }
  const larkcfg::NodeView& Self() const override { return node_; }

 private:
  larkcfg::NodeView node_;
  base::netip::AddrPort addr_;
};

class ext final : public extensionForPut {
 public:
  base::Clock& Clock() override { return clock; }
  bool hasCapFileSharing() override { return true; }
  std::shared_ptr<feature::ruzodovu::manager> manager() override { return m; }
  base::FakeClock clock;
  std::shared_ptr<feature::ruzodovu::manager> m;
};

struct world {
  std::filesystem::path top, recv;
  ext e;
  world() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ruzodovu-fuzz-XXXXXX").string();
    top = ::mkdtemp(tmpl.data());
    recv = top / "recv";
    std::ofstream(top / "sentinel") << "keep";
    managerOptions o;
    o.Clock = &e.clock;
    o.fileOps = *NewFileOps(recv.string());
    e.m = std::make_shared<feature::ruzodovu::manager>(std::move(o));
  }
  ~world() {
    e.m->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh folder per input, removed at its end: the run leaves nothing behind.
  world w;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in]() {
    size_t nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return std::string(l);
  };
  const std::string name = line(), range = line();
  peer p;
  for (const char* method : {"PUT", "GET"}) {
    base::http::Request r;
    r.Method = method;
    r.URL.Path = "/v0/put/" + name;  // what the parser would give; RawPath keeps the escapes
    r.URL.RawPath = "/v0/put/" + name;
    if (!range.empty()) r.Header.Set("Range", range);
    r.Body = base::http::BodyOf(std::string(in));
    r.ContentLength = static_cast<int64_t>(in.size());
    testing::http::Recorder rec;
    handlePeerPutWithBackend(p, w.e, rec, r);
    const int code = rec.code == 0 ? 200 : rec.code;
    if (code != 200 && code != 400 && code != 403 && code != 409 && code != 500) std::abort();
  }
  // Nothing but the receive folder and the sentinel beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(w.top)) {
    (void)e;
    entries++;
  }
  std::ifstream s(w.top / "sentinel");
  std::string keep;
  s >> keep;
  if (entries != 2 || keep != "keep") std::abort();
  for (auto& e : std::filesystem::directory_iterator(w.recv))
    if (!e.is_regular_file()) std::abort();
  return 0;
}
