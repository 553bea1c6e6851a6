/*
 * Reads the flags, builds one port-mapping client with a fixed gateway and then drives it from the
 * main thread: a probe, a mapping attempt, and a loop that turns each signal into a call on the
 * client. New mappings come back over the event bus, so the bus and the subscription exist before
 * the client does. Results go to stdout as single lines and the client's log goes to stderr, both
 * under one mutex.
 */
#include "testing/portmapclient/runner.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/format.h"
#include "net/netmon/netmon.h"
#include "net/portmapper/portmapper.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/bus.h"

namespace testing::portmapclient {
namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fprintf(stdout, "%s\n", line.c_str());
  // Stdout into a pipe is fully buffered, so without the flush a test polling the output would not
  // see the line in time.
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: ostrel-testportmapclient --gw IP --self IP --port N [--type pmp|pcp|upnp] "
               "[--no-probe]\n");
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  std::string gw, self, type;
  int port = 0;
  bool probe = true;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--no-probe") {
      probe = false;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--gw") {
      gw = v;
    } else if (a == "--self") {
      self = v;
    } else if (a == "--port") {
      // atoi gives 0 for text that is no number, and the range check below turns that into the
      // usage error.
      port = std::atoi(v);
    } else if (a == "--type") {
      type = v;
    } else {
      return usage();
    }
  }
  auto gwIP = base::netip::ParseAddr(gw);
  auto selfIP = base::netip::ParseAddr(self);
  if (!gwIP || !selfIP || port <= 0 || port > 65535) return usage();

  // Signals are taken by sigwait below, on this thread only.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGUSR2, SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, s);
  // Blocked before the bus and client exist, because new threads inherit the mask. An unblocked
  // SIGUSR1 would by default end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  net::portmapper::DebugKnobs k;
  k.VerboseLogs = true;
  // Each knob answers whether its protocol is disabled, so a type switches off the other two. An
  // empty or unknown type sets none of them.
  auto off = [] { return true; };
  if (type == "pmp") k.DisablePCPFunc = k.DisableUPnPFunc = off;
  if (type == "pcp") k.DisablePMPFunc = k.DisableUPnPFunc = off;
  if (type == "upnp") k.DisablePCPFunc = k.DisablePMPFunc = off;

  auto bus = util::eventbus::New();
  auto watcher = bus->Client("portmapclient");
  auto events = util::eventbus::Subscribe<net::portmapper::portmappertype::Mapping>(watcher);
  auto c = net::portmapper::Client::NewClient(net::portmapper::Config{
      .EventBus = bus,
      .Logf = [](std::string_view f, std::span<const types::logger::Arg> a) {
        std::lock_guard lk(outMu);
        std::fprintf(stderr, "log: %s\n", types::logger::FormatLine(f, a).c_str());
      },
      .NetMon = net::netmon::Monitor::NewStatic(),
      .Debug = k,
      .OnChange = {}});
  const auto g = *gwIP, s = *selfIP;
  c->SetGatewayLookupFunc([g, s] { return net::portmapper::GatewayAndSelf{g, s, true}; });
  c->SetLocalPort(uint16_t(port));

  // As the network report does before each mapping attempt of the magic socket.
  auto runProbe = [&] {
    if (!probe) return;
    auto r = c->Probe(base::Background());
    if (!r) {
      say("probe error " + r.error().String());
    } else {
      say(base::Sprintf("probe {PCP:%v PMP:%v UPnP:%v}", r->PCP, r->PMP, r->UPnP));
    }
    for (const auto* m : *util::clientmetric::Metrics()) {
      if (m->Name().starts_with("portmap_") && m->Value() != 0) {
        say(base::Sprintf("metric %s %d", m->Name(), m->Value()));
      }
    }
  };
  runProbe();
  auto waitMapping = [&] {
    // A cached mapping brings no event, so it is printed at once. Its line has the shape of a new
    // one with "cached" as the type, so a pattern for "mapping WORD IP:PORT" matches both.
    if (auto ext = c->GetCachedMappingOrStartCreatingOne()) {
      say("mapping cached " + ext->String());
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 6 * base::Second);
    bool got = false;
    // Ends on the first event or at the deadline. A closed event channel leaves got false and so
    // also prints "no mapping".
    base::Select(base::Recv(events->Events(),
                            [&](net::portmapper::portmappertype::Mapping m, bool ok) {
                              if (!ok) return;
                              got = true;
                              say("mapping " + m.Type + " " + m.External.String());
                            }),
                 base::Recv(ctx.Done()));
    cancel();
    if (!got) say("no mapping");
  };
  waitMapping();

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      // The increment is kept: started with --port 41641, the first SIGUSR1 gives 41642 and the
      // second 41643.
      c->SetLocalPort(uint16_t(++port));
      say(base::Sprintf("local port %d", port));
    } else if (sig == SIGUSR2) {
      c->NoteNetworkDown();
      say("network down");
    } else if (sig == SIGHUP) {
      runProbe();
      waitMapping();
    } else {
      // SIGTERM and SIGINT end here. The client closes before the bus it was given, and "closed"
      // is printed once Close has returned.
      c->Close();
      say("closed");
      bus->Close();
      return 0;
    }
  }
}

}  // namespace testing::portmapclient
