// netcheck: measures the local network's conditions from this process, on UDP sockets of its
// own, against the relay map the daemon knows, and prints the report as text or JSON.
#include <algorithm>
#include <atomic>
#include <thread>

#include <ctime>

#include "base/format.h"
#include "base/json/json.h"
#include "base/logtime.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "client/local/connect_error.h"
#include "cmd/larkspire/cli/diag.h"
#include "envknob/envknob.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "util/eventbus/bus.h"

namespace cmd::larkspire::cli {

using net::netcheck::Report;

namespace {
// Where the standard logger writes once redirected; null: Stderr with date and time.
std::atomic<base::io::Writer*> stdLogOut{nullptr};

// Renders the wall clock as local "HH:MM:SS.micros", the prefix stdLogf uses once a writer has
// been set. Nanoseconds are cut, not rounded, to six zero-padded digits: 4,500,999 ns becomes
// ".004500".
std::string localTimeOfDayMicros() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // localtime_r fills this caller-owned struct; plain localtime shares one static buffer, and log
  // lines can come from several threads at once.
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return base::Sprintf("%02d:%02d:%02d.%06d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                       int(ts.tv_nsec / 1000));
}
}  // namespace

// Keeps a borrowed pointer, so w must outlive later log lines. Loggers already handed out by
// stdLogf follow the change too, since they look the writer up for each line.
void redirectStdLogMicros(base::io::Writer& w) { stdLogOut.store(&w); }

// Returns a logger that owns a copy of prefix and so may outlive the caller's string.
types::logger::Logf stdLogf(std::string prefix) {
  return [prefix](std::string_view format, std::span<const types::logger::Arg> args) {
    // Loaded once per line, so that the time format and the destination chosen below agree even if
    // another thread redirects the log meanwhile.
    base::io::Writer* w = stdLogOut.load();
    std::string line = (w ? localTimeOfDayMicros() : base::LocalLogTime()) + " " + prefix +
                       types::logger::FormatLine(format, args);
    // The line is completed first and handed over in a single write, with a newline added only
    // where the message brought none.
    if (!line.ends_with('\n')) line += '\n';
    (w ? w : Stderr)->WriteString(line);
  };
}

// Picks the UDP bind string by precedence: the address flag (with the port flag or port 0), then
// the port flag alone, then the knob, then ":0". The two "given" booleans matter because a value
// cannot show whether its flag was set: an explicit port 0 yields ":0" and still overrides the
// knob.
base::Result<std::string> createNetcheckBindString(const std::string& addr, bool addrGiven,
                                                   int64_t port, bool portGiven,
                                                   const std::string& knob) {
  int64_t p = 0;
  if (portGiven) {
    // Checked before the address is looked at, so a bad port is what gets reported when both are
    // bad. The range also keeps the later cast to uint16_t from wrapping: 70000 would turn into
    // 4464.
    if (port < 0 || port > 65535)
      return base::Unexpected(base::Errorf("invalid bind port number: %d", port));
    p = port;
  }
  if (addrGiven) {
    auto ip = base::netip::ParseAddr(addr);
    if (!ip) return base::Unexpected(base::Errorf("invalid bind address: %q", addr));
    // AddrPort supplies the brackets IPv6 needs: "::1" with 5000 gives "[::1]:5000".
    return base::netip::AddrPortFrom(*ip, uint16_t(p)).String();
  }
  // An empty host leaves the address open, so the same string can serve both the IPv4 and the IPv6
  // socket.
  if (portGiven) return ":" + std::to_string(p);
  if (!knob.empty()) return knob;
  return std::string(":0");
}

// Lists the protocols that answered, in fixed order. "not checked" means that no probe result
// exists, while "none" means that probing took place without a positive answer.
std::string portMapping(const Report& r) {
  if (!r.AnyPortMappingChecked()) return "not checked";
  std::vector<std::string> on;
  if (r.UPnP.EqualBool(true)) on.push_back("UPnP");
  if (r.PMP.EqualBool(true)) on.push_back("NAT-PMP");
  if (r.PCP.EqualBool(true)) on.push_back("PCP");
  // Checked and none answered: say so rather than leave the line blank.
  if (on.empty()) return "none";
  std::string s;
  for (size_t i = 0; i < on.size(); i++) s += (i ? ", " : "") + on[i];
  return s;
}

namespace {

// t in the local zone: "2006-01-02 15:04:05.999999999" and "Z" or the offset "+hh:mm".
std::string localTimeText(base::Time t) {
  // Whole seconds suffice to find the zone offset in force at t; the fraction is kept by t itself,
  // which is what gets formatted below.
  const time_t secs = time_t(t.Unix());
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  const long off = tm.tm_gmtoff;
  std::string s = t.Add(base::Duration(int64_t(off) * 1000000000)).FormatRFC3339Nano();
  // The UTC text of the shifted time: its "T" becomes a blank, its "Z" the local offset.
  if (auto at = s.find('T'); at != std::string::npos) s[at] = ' ';
  // At offset zero the "Z" is already right and stays. Otherwise it must go, because the digits
  // now show local time.
  if (off != 0 && s.ends_with('Z')) {
    s.pop_back();
    // The sign is split off so that hours and minutes divide as positive numbers: -12600 gives a =
    // 12600, then 3 hours and 210 % 60 = 30 minutes, so "-03:30".
    const long a = off < 0 ? -off : off;
    s += base::Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', int(a / 3600), int(a / 60 % 60));
  }
  return s;
}

// Turns the three-state value into text; unset gives an empty string, which callers use to tell
// "unknown" from "false".
std::string optBoolText(const types::opt::Bool& b) {
  if (b.EqualBool(true)) return "true";
  if (b.EqualBool(false)) return "false";
  return "";
}

}  // namespace

// Writes one report to out. JSON formats serialize r alone; the text form also needs dm for region
// names and order. An unknown format or a marshalling failure returns an error before anything is
// written, and the text is collected in s and written in one go.
base::Error printNetCheckReport(base::io::Writer& out, const larkcfg::VARUMap& dm, const Report& r,
                                const std::string& format, bool verbose) {
  if (format == "json" || format == "json-line") {
    // "json" is indented with tabs over several lines; "json-line" puts the report on one line, so
    // repeated reports can be read line by line.
    auto j = format == "json" ? base::json::MarshalIndent(r, "", "\t") : base::json::Marshal(r);
    if (!j) return j.error();
    out.WriteString(*j + "\n");
    return nullptr;
  }
  if (!format.empty()) return base::Errorf("unknown output format %q", format);
  std::string s = "\nReport:\n";
  s += base::Sprintf("\t* Time: %s\n", localTimeText(r.Now));
  s += base::Sprintf("\t* UDP: %v\n", r.UDP);
  if (r.GlobalV4.IsValid()) {
    s += base::Sprintf("\t* IPv4: yes, %s\n", r.GlobalV4.String());
  } else {
    s += "\t* IPv4: (no addr found)\n";
  }
  // The cases run from strongest to weakest evidence: a global address was seen, IPv6 worked
  // without one, the OS merely supports it, or nothing at all. Reordering them would let a weaker
  // statement hide a stronger one.
  if (r.GlobalV6.IsValid()) {
    s += base::Sprintf("\t* IPv6: yes, %s\n", r.GlobalV6.String());
  } else if (r.IPv6) {
    s += "\t* IPv6: (no addr found)\n";
  } else if (r.OSHasIPv6) {
    s += "\t* IPv6: no, but OS has support\n";
  } else {
    s += "\t* IPv6: no, unavailable in OS\n";
  }
  // Unset until two STUN servers answered over IPv4: not known yet, which a blank hides.
  const std::string varies = optBoolText(r.MappingVariesByDestIP);
  s += base::Sprintf("\t* MappingVariesByDestIP: %s\n", varies.empty() ? "unknown" : varies);
  s += base::Sprintf("\t* PortMapping: %s\n", portMapping(r));
  // An unset value drops the line altogether, unlike MappingVariesByDestIP above, which is printed
  // as "unknown".
  if (!r.CaptivePortal.String().empty()) {
    s += base::Sprintf("\t* CaptivePortal: %s\n", optBoolText(r.CaptivePortal));
  }
  // Without a single latency neither a nearest region nor a ranking can be given, so the report
  // ends here, whatever PreferredVARU holds.
  if (r.RegionLatency.empty()) {
    s += "\t* Nearest VARU: unknown (no response to latency probes)\n";
    out.WriteString(s);
    return nullptr;
  }
  // Points into dm, which outlives this call; it stays null when the map is absent or lacks the
  // preferred region.
  const larkcfg::VARURegion* preferred = nullptr;
  if (dm.Regions) {
    auto it = dm.Regions->find(r.PreferredVARU);
    if (it != dm.Regions->end() && it->second) preferred = &*it->second;
  }
  // Zero stands for no choice and is tested before the lookup result, so it is not mistaken for a
  // region missing from the map. An ID of 9 with no entry prints the number instead of a name.
  if (r.PreferredVARU == 0) {
    s += "\t* Nearest VARU: [none]\n";
  } else if (preferred) {
    s += base::Sprintf("\t* Nearest VARU: %s\n", preferred->RegionName);
  } else {
    s += base::Sprintf("\t* Nearest VARU: %v (region not found in map)\n", r.PreferredVARU);
  }
  s += "\t* VARU latency:\n";
  std::vector<const larkcfg::VARURegion*> regions;
  if (dm.Regions)
    for (const auto& [id, reg] : *dm.Regions)
      if (reg) regions.push_back(&*reg);
  // The stable sort leaves regions that compare equal in the map's own order, so the listing does
  // not shuffle between runs.
  std::stable_sort(regions.begin(), regions.end(), [&](auto* a, auto* b) {
    return r.RegionLatency.Compare(a->RegionID, b->RegionID) < 0;
  });
  for (const auto* reg : regions) {
    // Stays empty for a region without a measurement; the padded column below keeps the names
    // aligned all the same.
    std::string lat;
    if (auto it = r.RegionLatency.find(reg->RegionID); it != r.RegionLatency.end()) {
      // Rounded to a tenth of a millisecond: 12,345,678 ns prints as "12.3ms".
      lat = it->second.Round(100 * base::Microsecond).String();
    }
    const std::string id = verbose ? base::Sprintf("varu%v, ", reg->RegionID) : "";
    s += base::Sprintf("\t\t- %3s: %-7s (%s%s)\n", reg->RegionCode, lat, id, reg->RegionName);
  }
  out.WriteString(s);
  return nullptr;
}

namespace {

// Flag values, bound by netcheckCmd and read by runNetcheck once parsing is done.
struct netcheckArgsT {
  std::string format, bindAddress;
  base::Duration every;
  bool verbose = false;
  int64_t bindPort = 0;
};
netcheckArgsT netcheckArgs;
// Borrowed from the Command that owns the flag set; runNetcheck asks it which flags were really
// given. Null until netcheckCmd has run.
FlagSet* netcheckFlags = nullptr;

// Reads one socket's datagrams, handing STUN messages to recv, until the socket closes. A read
// that fails because the run closed the socket (closing set) is the end, not a failure.
void readPackets(const base::Context& ctx, const types::logger::Logf& logf,
                 base::net::PacketConn& pc, const std::atomic<bool>& closing,
                 const std::function<void(std::span<const uint8_t>, base::netip::AddrPort)>& recv) {
  // Larger than any UDP datagram, so none is cut short. The buffer is reused, so recv must be done
  // with its bytes, or have copied them, before it returns.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = pc.ReadFrom(buf);
    if (!r) {
      if (!ctx.Err() && !closing.load()) logf("ReadFrom: %v", r.error());
      return;
    }
    auto [n, src] = *r;
    // The length test comes first: a STUN header takes 20 bytes, and after a shorter datagram the
    // positions checked could still hold bytes of the previous one.
    const uint8_t* b = buf.data();
    // STUN: the two top bits clear and the magic cookie (RFC 5389) at bytes 4 to 7.
    if (n < 20 || b[0] >= 64 || b[4] != 0x21 || b[5] != 0x12 || b[6] != 0xA4 || b[7] != 0x42)
      continue;
    const base::netip::AddrPort from = base::netip::AddrPortFrom(src.Addr().Unmap(), src.Port());
    if (!from.Addr().IsValid()) continue;
    recv(std::span<const uint8_t>(b, n), from);
  }
}

// The command's own sockets: one per family, each with a reader; closed when the run ends.
class standaloneSockets {
 public:
  // The order matters. The flag is set first so that readers take the failing read for the end,
  // closing then unblocks ReadFrom, and joining comes last because the threads still use the
  // sockets, the flag and the client.
  ~standaloneSockets() {
    closing_.store(true);
    for (auto& s : socks_)
      if (s) (void)s->Close();
    for (auto& t : readers_) t.join();
  }

  // Opens both sockets, starts their readers and installs c.SendPacket. The readers hold a
  // reference to c and SendPacket holds this object, so c must outlive the sockets and must not
  // send once they are gone.
  base::Error Open(const base::Context& ctx, net::netcheck::Client& c, const std::string& bind) {
    if (!c.NetMon) base::Fatal("netcheck.Client.NetMon must be set");
    const std::string addr = bind.empty() ? ":0" : bind;
    auto lc = net::netns::Listener(c.Logf, c.NetMon);
    std::vector<base::Error> errs;
    const char* nets[2] = {"udp4", "udp6"};
    // Index 0 is IPv4 and 1 is IPv6; SendPacket relies on the same numbering. A family that cannot
    // be opened leaves its slot null and gets no reader.
    for (int i = 0; i < 2; i++) {
      auto pc = lc.ListenPacket(nets[i], addr);
      if (!pc) {
        c.Logf("%s: %v", nets[i], pc.error());
        errs.push_back(pc.error());
        continue;
      }
      socks_[i] = std::move(*pc);
      readers_.emplace_back([this, i, ctx, &c] {
        readPackets(ctx, c.Logf, *socks_[i], closing_,
                    [&c](std::span<const uint8_t> p, base::netip::AddrPort src) {
                      c.ReceiveSTUNPacket(p, src);
                    });
      });
    }
    c.SendPacket = [this](std::span<const uint8_t> p,
                          base::netip::AddrPort dst) -> base::Result<size_t> {
      auto& s = socks_[dst.Addr().Is6() ? 1 : 0];
      // Reached when that family failed to open: the sender gets an error instead of a null
      // socket.
      if (!s) return base::Unexpected(base::NewError("no UDP socket"));
      return s->WriteTo(p, dst);
    };
    // One family is enough to go on with, as on a host without IPv6; only losing both is a
    // failure.
    if (errs.size() == 2) return base::Join(errs);
    return nullptr;
  }

 private:
  std::unique_ptr<base::net::PacketConn> socks_[2];
  std::vector<std::thread> readers_;
  std::atomic<bool> closing_{false};
};

// Sets up the monitor, port mapper, client and sockets, fetches the relay map from the daemon,
// then reports once or repeatedly. Cleanup rests on declaration order: locals are destroyed in
// reverse, so the sockets go before the client and the bus closes last.
base::Error runNetcheck(const base::Context& ctx, const std::vector<std::string>&) {
  const netcheckArgsT& a = netcheckArgs;
  // The port mapper's and the network monitor's lines (such as the monitor's first look at the
  // gateway) are diagnostics: shown under --verbose only.
  types::logger::Logf portmapLog =
      a.verbose ? stdLogf("portmap: ")
                : types::logger::Logf([](std::string_view, std::span<const types::logger::Arg>) {});
  auto bus = util::eventbus::New();
  struct closeBus {
    std::shared_ptr<util::eventbus::Bus> b;
    ~closeBus() { b->Close(); }
  } busCloser{bus};
  auto mon = net::netmon::Monitor::New(bus, portmapLog);
  if (!mon) return mon.error();
  std::shared_ptr<net::portmapper::portmappertype::Client> pm;
  // Without a registered hook pm stays null, and the run continues with no port mapper.
  if (auto mk = net::portmapper::portmappertype::HookNewPortMapper.GetOk()) {
    pm = (*mk)(portmapLog, bus, *mon, nullptr, nullptr);
  }
  struct closePM {
    std::shared_ptr<net::portmapper::portmappertype::Client>& p;
    ~closePM() {
      if (p) (void)p->Close();
    }
  } pmCloser{pm};
  bool addrGiven = false, portGiven = false;
  if (netcheckFlags) {
    for (Flag* f : netcheckFlags->Given()) {
      addrGiven = addrGiven || f->Name == "bind-address";
      portGiven = portGiven || f->Name == "bind-port";
    }
  }
  net::netcheck::Client c;
  c.NetMon = *mon;
  c.PortMapper = pm;
  c.UseDNSCache = false;
  if (a.verbose) {
    c.Verbose = true;
    c.Logf = stdLogf("netcheck: ");
  } else {
    // A set function that drops every line: the client logs to standard error without one.
    c.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  }
  // Goes to standard error so that standard output holds nothing but JSON.
  if (a.format.starts_with("json")) {
    Stderr->WriteString("# Warning: this JSON format is not yet considered a stable interface\n");
  }
  auto bind = createNetcheckBindString(a.bindAddress, addrGiven, a.bindPort, portGiven,
                                       envknob::String("LK_DEBUG_NETCHECK_UDP_BIND"));
  if (!bind) return bind.error();
  // runCtx reaches just the sockets. They are destroyed before it is cancelled, which is why
  // readers need the closing flag to recognise a normal end.
  auto [runCtx, cancel] = base::WithCancel(ctx);
  struct cancelRun {
    base::CancelFunc& f;
    ~cancelRun() { f(); }
  } cancelOnReturn{cancel};
  standaloneSockets socks;
  // Not fatal: the report is still attempted, with SendPacket answering "no UDP socket" to
  // whatever is sent.
  if (auto err = socks.Open(runCtx, c, *bind)) {
    Stderr->WriteString("netcheck: UDP test failure: " + err.String() + "\n");
  }
  // Fetched once, so repeated reports all use the map as it was at the start.
  auto dm = localClient().CurrentVARUMap(ctx);
  if (!dm) {
    return base::Errorf("netcheck needs the Relay list from the running daemon: %w",
                        client::local::fixLarkspiredConnectErrorImpl(dm.error()));
  }
  if (!dm->Regions || dm->Regions->empty()) {
    return base::NewError("netcheck: no Relays known yet; sign in first");
  }
  auto shared = std::make_shared<const larkcfg::VARUMap>(*dm);
  for (;;) {
    // The steady clock keeps the duration right even if the wall clock is set during the report.
    const auto t0 = std::chrono::steady_clock::now();
    auto report = c.GetReport(ctx, shared, nullptr);
    const base::Duration took(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    // Logged ahead of the error check, so a failed report shows its duration as well.
    if (a.verbose) {
      c.Logf("GetReport took %v; err=%v", took.Round(base::Millisecond),
             report ? std::string("<nil>") : report.error().String());
    }
    if (!report) return base::Errorf("netcheck: %w", report.error());
    if (auto err = printNetCheckReport(*Stdout, *dm, **report, a.format, a.verbose)) return err;
    if (a.every == base::Duration(0)) return nullptr;
    // The pause starts after the report is printed, so it adds to the report's own time: with 5s
    // given and reports taking 3s, they start about 8s apart. A wait cut short by ctx returns its
    // error.
    if (a.every > base::Duration(0) && ctx.WaitFor(a.every)) return ctx.Err();
    if (ctx.Err()) return ctx.Err();
  }
}

}  // namespace

// Builds the command and binds its flags to the file-wide netcheckArgs, which is why runNetcheck
// can ignore its argument list.
std::shared_ptr<Command> netcheckCmd() {
  netcheckArgsT& a = netcheckArgs;
  auto c = std::make_shared<Command>();
  c->Name = "netcheck";
  c->ShortUsage = "larkspire netcheck";
  c->ShortHelp = "Print an analysis of local network conditions";
  c->Flags = newFlagSet("netcheck", StartStderr);
  c->Flags->StringVar(&a.format, "format", "",
                      "output format; empty (for human-readable), \"json\" or \"json-line\"");
  c->Flags->DurationVar(&a.every, "every", base::Duration(),
                        "if non-zero, do an incremental report with the given frequency");
  c->Flags->BoolVar(&a.verbose, "verbose", false, "verbose logs");
  c->Flags->StringVar(&a.bindAddress, "bind-address", "",
                      "send and receive connectivity probes using this locally bound IP address; "
                      "default: OS-assigned");
  c->Flags->IntVar(
      &a.bindPort, "bind-port", 0,
      "send and receive connectivity probes using this UDP port; default: OS-assigned");
  // A plain pointer, good for as long as the returned Command keeps its flag set.
  netcheckFlags = c->Flags.get();
  c->Exec = runNetcheck;
  return c;
}

}  // namespace cmd::larkspire::cli
