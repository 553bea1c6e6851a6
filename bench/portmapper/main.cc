// HaveMapping while a UPnP gateway stalls the release of the mapping (it reads the
// DeletePortMapping request and never answers), against the same calls while a healthy gateway
// answers it: the p99 latency ratio, target <= 2. The cache calls must never wait for a release.
// Everything runs on loopback: fake gateways on 127.45.8.x.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "bench.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "net/portmapper/portmapper.h"
#include "util/eventbus/bus.h"

namespace {

using base::netip::Addr;
using base::netip::AddrPort;

// A UPnP gateway on ip: SSDP answers (sent when its PCP port hears a request, so that nothing
// is multicast), the description and SOAP control of one WANIPConnection:1.
class fakeGateway {
 public:
  fakeGateway(Addr ip, bool stall) : ip_(ip), stall_(stall) {
    l_ = std::move(*base::net::Listen("tcp", AddrPort(base::netip::AddrPortFrom(ip, 0)).String()));
    port_ = l_->LocalAddr().IP.Port();
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); };
    http_ = std::thread([this] { srv_.Serve(*l_); });
    pxp_ = std::move(*base::net::ListenPacket("udp4", base::netip::AddrPortFrom(ip, 5351).String()));
    ssdp_ = std::move(*base::net::ListenPacket("udp4", base::netip::AddrPortFrom(ip, 1900).String()));
    udp_ = std::thread([this] {
      std::array<uint8_t, 1500> buf;
      const std::string ans = base::Sprintf(
          "HTTP/1.1 200 OK\r\nLOCATION: http://%v:%d/rootDesc.xml\r\nSERVER: bench\r\n"
          "USN: uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
          ip_, port_);
      for (;;) {
        auto r = pxp_->ReadFrom(buf);
        if (!r) return;
        (void)ssdp_->WriteTo({reinterpret_cast<const uint8_t*>(ans.data()), ans.size()}, r->second);
      }
    });
  }
  ~fakeGateway() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    srv_.Close();
    pxp_->Close();
    ssdp_->Close();
    http_.join();
    udp_.join();
  }
  std::atomic<int> deletes{0};

 private:
  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    (void)base::io::ReadAll(*r.Body);
    if (r.Method == "GET") {
      w.WriteString(
          "<root><device><friendlyName>bench</friendlyName><serviceList><service>"
          "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
          "<controlURL>/ctl</controlURL></service></serviceList></device></root>");
      return;
    }
    std::string action = r.Header.Get("SOAPAction");
    action = action.substr(action.find('#') + 1);
    if (!action.empty() && action.back() == '"') action.pop_back();
    std::string out;
    if (action == "GetExternalIPAddress") out = "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>";
    if (action == "DeletePortMapping") {
      deletes++;
      if (stall_) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(30), [&] { return stopped_; });
        return;
      }
    }
    w.WriteString("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
                  action + "Response>" + out + "</u:" + action + "Response></s:Body></s:Envelope>");
  }
  Addr ip_;
  bool stall_;
  uint16_t port_ = 0;
  std::unique_ptr<base::net::Listener> l_;
  std::unique_ptr<base::net::PacketConn> pxp_, ssdp_;
  base::http::Server srv_;
  std::thread http_, udp_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The p99 of HaveMapping, in nanoseconds, over calls made while a release of a fresh mapping
// at the gateway is under way (the first 300 ms after the local port changed).
double p99WhileReleasing(Addr gwIP, bool stall) {
  fakeGateway gw(gwIP, stall);
  auto bus = util::eventbus::New();
  auto probing = std::make_shared<std::atomic<bool>>(true);
  net::portmapper::DebugKnobs k;
  k.DisablePMPFunc = [] { return true; };
  k.DisablePCPFunc = [probing] { return !probing->load(); };
  k.DisableUPnPFunc = [probing] { return probing->load(); };
  net::portmapper::Config cfg;
  cfg.EventBus = bus;
  cfg.NetMon = net::netmon::Monitor::NewStatic();
  cfg.Debug = k;
  auto c = net::portmapper::Client::NewClient(std::move(cfg));
  const Addr self = base::netip::MustParseAddr("127.0.0.1");
  c->SetGatewayLookupFunc([gwIP, self] { return net::portmapper::GatewayAndSelf{gwIP, self, true}; });
  c->SetLocalPort(41641);
  (void)c->Probe(base::Background());
  probing->store(false);
  (void)c->GetCachedMappingOrStartCreatingOne();
  for (int i = 0; i < 500 && !c->HaveMapping(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!c->HaveMapping()) {
    std::fprintf(stderr, "no mapping from the fake gateway\n");
    std::exit(1);
  }
  // Another caller keeps the cache busy meanwhile, as the magic socket's endpoint updates do.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      (void)c->GetCachedMappingOrStartCreatingOne();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  c->SetLocalPort(41642);
  std::vector<double> ns;
  ns.reserve(1 << 20);
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(300);
  while (clock::now() < end && ns.size() < (1u << 20)) {
    auto t0 = clock::now();
    bench::DoNotOptimize(c->HaveMapping());
    ns.push_back(std::chrono::duration<double, std::nano>(clock::now() - t0).count());
  }
  stop = true;
  other.join();
  if (gw.deletes.load() == 0) {
    std::fprintf(stderr, "the release never reached the gateway\n");
    std::exit(1);
  }
  std::sort(ns.begin(), ns.end());
  const double p99 = ns[ns.size() * 99 / 100];
  c->Close();  // waits out the stalled release (at most 5 s)
  bus->Close();
  return p99;
}

}  // namespace

int main() {
  net::netns::SetEnabled(false);  // loopback only
  auto r = bench::AlternateRounds(
      3, [] { return p99WhileReleasing(base::netip::MustParseAddr("127.45.8.2"), true); },
      [] { return p99WhileReleasing(base::netip::MustParseAddr("127.45.8.1"), false); });
  return bench::Report("portmapper HaveMapping p99 during a stalled release", "ns", r.candidate,
                       r.baseline, r.ratio, true, 2)
             ? 0
             : 1;
}
