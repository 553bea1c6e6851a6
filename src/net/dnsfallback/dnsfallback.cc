#include "net/dnsfallback/dnsfallback.h"

#include <atomic>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/rand.h"
#include "base/reflect.h"
#include "feature/hooks_http.h"
#include "net/netns/netns.h"
#include "net/netutil/netutil.h"
#include "net/tlsdial/tlsdial.h"
#include "syncs/syncs.h"

namespace net::dnsfallback {

namespace {

using base::netip::Addr;

constexpr std::string_view kBuiltinMap = R"({"Regions":{}})";
constexpr size_t kMaxCandidates = 6;
constexpr size_t kMaxAnswer = 1 << 20;

syncs::AtomicValue<std::shared_ptr<const larkcfg::VARUMap>> stored;
std::mutex pathMu;      // guards cachePath
std::string cachePath;  // set at start

larkcfg::VARUMap BuiltinMap() {
  larkcfg::VARUMap m;
  if (base::Error e = base::json::Unmarshal(kBuiltinMap, m)) base::Fatal(e.String());
  return m;
}

struct NameIP {
  std::string dnsName;
  Addr ip;
};

// GETs /bootstrap-dns?q=name from the node at ip, named dnsName. The request goes to the
// node's address: straight to ip:443, or through a CONNECT to ip:443 when a proxy is chosen,
// so that neither this host nor the proxy needs DNS for the node.
base::Result<DNSMap> BootstrapDNSMap(const base::Context& ctx,
                                     const std::shared_ptr<net::netmon::Monitor>& netMon,
                                     const types::logger::Logf& logf, const std::string& dnsName,
                                     const Addr& ip, const std::string& name) {
  std::shared_ptr<netns::Dialer> dialer;
  if (netMon) {
    base::net::Dialer d;
    d.KeepAlive = 30 * base::Second;
    dialer = netns::FromDialer(logf, netMon, d);
  } else {
    dialer = std::make_shared<netns::SystemDialer>(base::net::Dialer());
  }
  std::shared_ptr<base::http::Transport> t = net::netutil::NewDefaultTransport();
  t->DisableKeepAlives = true;
  if (feature::HookProxyFromEnvironment.IsSet()) {
    t->Proxy = *feature::HookProxyFromEnvironment.GetOk();
  } else {
    t->Proxy = nullptr;
  }
  t->Dial = [dialer](const base::Context& c, std::string_view, std::string_view addr) {
    return dialer->DialContext(c, "tcp", addr);
  };
  t->TLSClientConfig = tlsdial::Config(nullptr, nullptr);
  t->TLSClientConfig.ServerName = dnsName;

  std::string url =
      base::Sprintf("https://%s/bootstrap-dns?q=%s", base::net::JoinHostPort(ip.String(), "443"),
                    base::http::QueryEscape(name));
  auto req = base::http::NewRequest(ctx, "GET", url);
  if (!req) return base::Unexpected(req.error());
  req->Host = dnsName;
  auto resp = t->RoundTrip(*req);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->StatusCode != 200) {
    resp->Body->Close();
    return base::Unexpected(base::NewError(resp->Status));
  }
  auto body = base::io::ReadAll(*resp->Body, kMaxAnswer);
  resp->Body->Close();
  if (!body) return base::Unexpected(body.error());
  return DecodeDNSMap(*body);
}

}  // namespace

base::Result<DNSMap> DecodeDNSMap(std::string_view body) {
  std::map<std::string, std::vector<std::string>> raw;
  if (base::Error e = base::json::Unmarshal(body, raw)) return base::Unexpected(e);
  DNSMap out;
  for (auto& [name, texts] : raw) {
    std::vector<Addr>& ips = out[name];
    for (const std::string& t : texts) {
      auto a = base::netip::ParseAddr(t);
      if (!a) return base::Unexpected(base::Errorf("bootstrap answer for %q: %w", name, a.error()));
      ips.push_back(*a);
    }
  }
  return out;
}

base::Result<larkcfg::VARUMap> DecodeVARUMap(std::string_view data) {
  larkcfg::VARUMap m;
  if (base::Error e = base::json::Unmarshal(data, m)) return base::Unexpected(e);
  return m;
}

larkcfg::VARUMap GetVARUMap() {
  larkcfg::VARUMap m = BuiltinMap();
  std::shared_ptr<const larkcfg::VARUMap> s = stored.Load();
  if (!s || !s->Regions) return m;
  if (!m.Regions) m.Regions.emplace();
  for (const auto& [id, region] : *s->Regions) {
    auto it = m.Regions->find(id);
    if (it == m.Regions->end() || !it->second) {
      (*m.Regions)[id] = region;
      continue;
    }
    if (!region || !region->Nodes) continue;
    larkcfg::VARURegion& mine = *it->second;
    if (!mine.Nodes) mine.Nodes.emplace();
    for (const auto& n : *region->Nodes) {
      if (!n) continue;
      bool have = false;
      for (const auto& o : *mine.Nodes) have = have || (o && o->HostName == n->HostName);
      if (!have) mine.Nodes->push_back(n);
    }
  }
  return m;
}

LookupFunc MakeLookupFunc(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon) {
  return [logf, netMon](const base::Context& ctx,
                        const std::string& host) -> base::Result<std::vector<Addr>> {
    if (auto ip = base::netip::ParseAddr(host)) return std::vector<Addr>{*ip};
    larkcfg::VARUMap m = GetVARUMap();
    std::vector<NameIP> v4, v6;
    if (m.Regions) {
      for (const auto& [id, region] : *m.Regions) {
        if (!region || !region->Nodes) continue;
        for (const auto& n : *region->Nodes) {
          if (!n) continue;
          if (auto a = base::netip::ParseAddr(n->IPv4)) v4.push_back({n->HostName, *a});
          if (auto a = base::netip::ParseAddr(n->IPv6)) v6.push_back({n->HostName, *a});
        }
      }
    }
    base::RandShuffle(std::span(v4));
    base::RandShuffle(std::span(v6));
    std::vector<NameIP> tries;
    for (size_t i = 0; (i < v4.size() || i < v6.size()) && tries.size() < kMaxCandidates; i++) {
      if (i < v4.size()) tries.push_back(v4[i]);
      if (i < v6.size()) tries.push_back(v6[i]);
    }
    if (tries.empty()) {
      return base::Unexpected(base::Errorf("no DNS fallback options for %q", host));
    }
    for (const NameIP& c : tries) {
      if (base::Error e = ctx.Err()) return base::Unexpected(e);
      logf("trying bootstrapDNS(%q, %q) for %q ...", c.dnsName, c.ip, host);
      auto [cctx, cancel] = base::WithTimeout(ctx, 3 * base::Second);
      auto dm = BootstrapDNSMap(cctx, netMon, logf, c.dnsName, c.ip, host);
      cancel();
      if (!dm) {
        logf("bootstrapDNS(%q, %q) for %q error: %v", c.dnsName, c.ip, host, dm.error());
        continue;
      }
      auto it = dm->find(host);
      if (it == dm->end() || it->second.empty()) continue;
      std::vector<Addr> ips = it->second;
      base::RandShuffle(std::span(ips));
      logf("bootstrapDNS(%q, %q) for %q = %v", c.dnsName, c.ip, host, ips);
      return ips;
    }
    if (base::Error e = ctx.Err()) return base::Unexpected(e);
    return base::Unexpected(base::Errorf("no DNS fallback candidates remain for %q", host));
  };
}

void SetCachePath(const std::string& path, types::logger::Logf logf) {
  {
    std::lock_guard lk(pathMu);
    cachePath = path;
  }
  auto data = base::ReadWholeFile(path);
  if (!data) {
    logf("[v1] dnsfallback: SetCachePath error reading %q: %v", path, data.error());
    return;
  }
  auto m = DecodeVARUMap(*data);
  if (!m) {
    logf("[v1] dnsfallback: SetCachePath error decoding %q: %v", path, m.error());
    return;
  }
  stored.Store(std::make_shared<const larkcfg::VARUMap>(std::move(*m)));
  logf("[v2] dnsfallback: SetCachePath loaded cached VARU map");
}

void UpdateCache(const larkcfg::VARUMap& m, types::logger::Logf logf) {
  std::shared_ptr<const larkcfg::VARUMap> cur = stored.Load();
  if (cur && base::reflect::Equal(*cur, m)) return;
  auto data = base::json::Marshal(m);
  if (!data) {
    logf("[v1] dnsfallback: UpdateCache error marshaling: %v", data.error());
    return;
  }
  stored.Store(std::make_shared<const larkcfg::VARUMap>(m));
  std::string path;
  {
    std::lock_guard lk(pathMu);
    path = cachePath;
  }
  if (path.empty()) return;
  if (base::Error e = atomicfile::WriteFile(path, *data, 0600)) {
    logf("[v1] dnsfallback: UpdateCache error writing: %v", e);
  }
}

void ResetForTest() {
  stored.Store(nullptr);
  std::lock_guard lk(pathMu);
  cachePath.clear();
}

}  // namespace net::dnsfallback
