// The gateway's mapping table, its DNAT rules and its servers (UDP 5351, SSDP on 1900, HTTP).
#include "testing/portmapgw/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/net.h"

namespace testing::portmapgw {
namespace {

// The steady clock keeps the epoch from jumping when the wall clock is set.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string NewUUID() {
  std::random_device rd;
  std::uniform_int_distribution<int> byte(0, 255);
  uint8_t b[16];
  for (auto& x : b) x = uint8_t(byte(rd));
  return base::Sprintf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                       b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                       b[13], b[14], b[15]);
}

// Runs all of cmds in this process through libnftables as one batch, so either every command takes
// effect or none does.
base::Error RunNft(const std::string& cmds) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return base::NewError("nft: cannot make a context");
  // Buffering keeps nft's messages off the program's own stdout and stderr and makes the error
  // text available below.
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const int rc = nft_run_cmd_from_buffer(ctx, cmds.c_str());
  // The buffer belongs to ctx, so its text is copied before ctx is freed.
  std::string err = nft_ctx_get_error_buffer(ctx);
  nft_ctx_free(ctx);
  if (rc != 0) return base::Errorf("nft: %s", err);
  return nullptr;
}

// A UDP socket bound to addr:port, or -1.
int BindUDP(const std::string& addr, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One document with empty lists, served for every path under /scpd/.
constexpr std::string_view kSCPD =
    "<?xml version=\"1.0\"?>\r\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion>"
    "<major>1</major><minor>0</minor></specVersion><actionList/><serviceStateTable/></scpd>\r\n";

}  // namespace

// What Start opens and Close tears down. A descriptor of -1 means that server is off. The threads
// hold references to this object, so it must stay in place until they are joined.
struct Gateway::Servers {
  int pxpFd = -1;
  int ssdpFd = -1;
  std::atomic<bool> stop{false};
  std::thread udp;
  std::unique_ptr<base::net::Listener> listener;
  base::http::Server http;
  std::thread httpThread;
};

Gateway::Gateway(Options opts)
    : opts_(std::move(opts)), uuid_(NewUUID()), epochBase_(opts_.Epoch), epochStartNs_(NowNs()) {}

Gateway::~Gateway() { Close(); }

// The base plus whole seconds since the start: with base 100, 2.9 s later this gives 102.
uint32_t Gateway::Epoch() const {
  return epochBase_.load() + uint32_t((NowNs() - epochStartNs_.load()) / 1000000000);
}

// Acts like a reboot that loses its state: the table is emptied, the sync then flushes the DNAT
// rules, and the epoch counts on from the given value.
void Gateway::Restart(uint32_t epoch) {
  std::lock_guard lock(mu_);
  epochBase_ = epoch;
  epochStartNs_ = NowNs();
  table_.clear();
  syncLocked();
  log(base::Sprintf("restart epoch %d", epoch));
}

std::vector<Mapping> Gateway::Mappings() const {
  std::lock_guard lock(mu_);
  return table_;
}

std::string Gateway::DescriptionURL() const { return descURL_; }

// Restart and expireLoop call this with mu_ held, so the Log callback must not call Mappings or
// anything else that takes mu_.
void Gateway::log(const std::string& line) const {
  if (opts_.Log) opts_.Log(line);
}

// Only the reported address can be overridden; the DNAT rules go on matching WanAddr.
std::string Gateway::externalIP() const {
  return opts_.ExternalIP.empty() ? opts_.WanAddr : opts_.ExternalIP;
}

// A maximum of 0 means no cap. With 3600, a request for 7200 becomes 3600 and one for 600 stays.
uint32_t Gateway::capLifetime(uint32_t seconds) const {
  return opts_.MaxLifetime != 0 ? std::min(seconds, opts_.MaxLifetime) : seconds;
}

int Gateway::findExternalLocked(std::string_view proto, uint16_t port) const {
  for (size_t i = 0; i < table_.size(); i++)
    if (table_[i].Protocol == proto && table_[i].ExternalPort == port) return int(i);
  return -1;
}

// Finds the row a client already has for its own port. UPnP rows are passed over, so one with the
// same client and port is not taken for a match.
int Gateway::findInternalLocked(std::string_view client, std::string_view proto,
                                uint16_t port) const {
  for (size_t i = 0; i < table_.size(); i++) {
    const Mapping& m = table_[i];
    if (m.Source != "upnp" && m.InternalClient == client && m.Protocol == proto &&
        m.InternalPort == port)
      return int(i);
  }
  return -1;
}

// A free suggested port is granted as it is, even below 1024. Otherwise the search starts at a
// random port and wraps, trying each of the 64512 ports from 1024 up once: from start 64511 it
// tries 65535, then 1024. Returns 0 when all are taken.
uint16_t Gateway::freePortLocked(std::string_view proto, uint16_t suggested) const {
  if (suggested != 0 && findExternalLocked(proto, suggested) < 0) return suggested;
  thread_local std::mt19937 rng{std::random_device{}()};
  constexpr int kRange = 65535 - 1024 + 1;
  const int start = int(rng() % kRange);
  for (int n = 0; n < kRange; n++) {
    const uint16_t port = uint16_t(1024 + (start + n) % kRange);
    if (findExternalLocked(proto, port) < 0) return port;
  }
  return 0;
}

// Rebuilds the whole chain from the table, so callers change table_ first and then call this with
// mu_ held. Flush and rules go in one batch, so a rejected rule leaves the previous chain in
// place. Without DNAT only the table is kept.
void Gateway::syncLocked() {
  if (!dnatInstalled_) return;
  std::string cmds = base::Sprintf("flush chain ip %s prerouting\n", opts_.Table);
  for (const Mapping& m : table_) {
    // A disabled row gets no rule but still occupies its external port in the table.
    if (!m.Enabled) continue;
    // Every field here was checked on the way in: protocol UDP or TCP, an IPv4 literal, ports.
    cmds += base::Sprintf("add rule ip %s prerouting ip daddr %s %s dport %d dnat to %s:%d\n",
                          opts_.Table, opts_.WanAddr, m.Protocol == "UDP" ? "udp" : "tcp",
                          m.ExternalPort, m.InternalClient, m.InternalPort);
  }
  if (auto err = RunNft(cmds)) log(base::Sprintf("dnat sync failed: %v", err));
}

void Gateway::expireLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    // The wait releases mu_ between passes, so requests can get in. A mapping goes about 100 ms
    // after its time at the latest, unless the lock is contended, and Close cuts the wait short.
    closing_.wait_for(lock, std::chrono::milliseconds(100));
    const auto now = Clock::now();
    bool changed = false;
    // The index moves on only when nothing is erased, since erase shifts the next row into place
    // i.
    for (size_t i = 0; i < table_.size();) {
      const Mapping& m = table_[i];
      // A row without Expires stays until something else removes it.
      if (m.Expires && *m.Expires <= now) {
        log(base::Sprintf("expire %s %s %d -> %s:%d", m.Source, m.Protocol, m.ExternalPort,
                          m.InternalClient, m.InternalPort));
        table_.erase(table_.begin() + long(i));
        changed = true;
      } else {
        i++;
      }
    }
    if (changed) syncLocked();
  }
}

// Sets up DNAT first, then the sockets, then the threads. On an error it returns at once; what was
// opened is already recorded in servers_ and dnatInstalled_, so Close or the destructor releases
// it.
base::Error Gateway::Start() {
  in_addr probe;
  if (inet_pton(AF_INET, opts_.LanAddr.c_str(), &probe) != 1)
    return base::Errorf("portmapgw: LAN address %q is no IPv4 address", opts_.LanAddr);
  if (inet_pton(AF_INET, opts_.WanAddr.c_str(), &probe) != 1)
    return base::Errorf("portmapgw: WAN address %q is no IPv4 address", opts_.WanAddr);
  // The delete fails when no such table exists, so its result is ignored. The flag is set only
  // once the chain is there, which keeps syncLocked and Close off a missing table.
  if (opts_.DNAT) {
    // A table left by an earlier run that was killed goes first.
    RunNft(base::Sprintf("delete table ip %s\n", opts_.Table));
    if (auto err = RunNft(base::Sprintf(
            "add table ip %s\nadd chain ip %s prerouting { type nat hook prerouting priority "
            "dstnat; policy accept; }\n",
            opts_.Table, opts_.Table)))
      return err;
    std::lock_guard lock(mu_);
    dnatInstalled_ = true;
  }
  servers_ = std::make_unique<Servers>();
  Servers& s = *servers_;
  // NAT-PMP and PCP share port 5351, so one socket serves either or both.
  if (opts_.ServePMP || opts_.ServePCP) {
    s.pxpFd = BindUDP(opts_.LanAddr, 5351);
    if (s.pxpFd < 0)
      return base::Errorf("portmapgw: bind %s:5351: %s", opts_.LanAddr, std::strerror(errno));
  }
  if (opts_.ServeUPnP) {
    // Bound to the wildcard address because searches are sent to the multicast group, and a socket
    // bound to LanAddr would not receive them. The membership below is joined on the LAN
    // interface.
    s.ssdpFd = BindUDP("0.0.0.0", 1900);
    if (s.ssdpFd < 0) return base::Errorf("portmapgw: bind :1900: %s", std::strerror(errno));
    ip_mreq mreq{};
    inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    inet_pton(AF_INET, opts_.LanAddr.c_str(), &mreq.imr_interface);
    if (setsockopt(s.ssdpFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      return base::Errorf("portmapgw: join 239.255.255.250: %s", std::strerror(errno));
    auto l = base::net::Listen("tcp4", base::Sprintf("%s:%d", opts_.LanAddr, opts_.HTTPPort));
    if (!l) return l.error();
    s.listener = std::move(*l);
    // The port is read back from the listener, so the URL is right even when HTTPPort is 0 and the
    // system picks one.
    const std::string base =
        base::Sprintf("http://%s:%d", opts_.LanAddr, s.listener->LocalAddr().IP.Port());
    descURL_ = base + "/rootDesc.xml";
    s.http.ReadTimeout = 10 * base::Second;
    s.http.Handler = [this, base](base::http::ResponseWriter& w, base::http::Request& r) {
      const std::string path = r.URL.Path;
      if (r.Method == "GET" && path == "/rootDesc.xml") {
        w.Header().Set("Content-Type", "text/xml; charset=\"utf-8\"");
        w.WriteString(Description(base));
        return;
      }
      if (r.Method == "GET" && path.starts_with("/scpd/")) {
        w.Header().Set("Content-Type", "text/xml; charset=\"utf-8\"");
        w.WriteString(kSCPD);
        return;
      }
      if (r.Method != "POST" || !path.starts_with("/ctl/")) {
        w.WriteHeader(404);
        return;
      }
      auto body = base::io::ReadAll(*r.Body, 64 << 10);
      if (!body) {
        w.WriteHeader(400);
        return;
      }
      SOAPAnswer a = HandleSOAP(path, r.Header.Get("SOAPAction"), *body);
      if (a.Stall) {
        // Accepted and never answered, until the caller goes or the gateway closes.
        std::unique_lock lock(mu_);
        // Waiting releases mu_, so other requests and expiry go on meanwhile. A caller hanging up
        // does not signal closing_, hence the check every 50 ms.
        while (!closed_ && !r.Context().Err())
          closing_.wait_for(lock, std::chrono::milliseconds(50));
        return;
      }
      w.Header().Set("Content-Type", "text/xml; charset=\"utf-8\"");
      w.Header().Set("Server", "Linux/6 UPnP/1.1 ostrel-testportmapgw/1.0");
      w.WriteHeader(a.Status);
      w.WriteString(a.Body);
    };
    s.httpThread = std::thread([&s] { s.http.Serve(*s.listener); });
  }
  s.udp = std::thread([this, &s] {
    uint8_t buf[1500];
    while (!s.stop) {
      // poll ignores a negative descriptor and reports no events for it, so a server that is off
      // needs no special case.
      pollfd fds[2] = {{s.pxpFd, POLLIN, 0}, {s.ssdpFd, POLLIN, 0}};
      // The 100 ms timeout bounds how long Close waits for this thread to notice stop.
      if (poll(fds, 2, 100) <= 0) continue;
      for (const auto& p : fds) {
        if (p.fd < 0 || !(p.revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        auto reply = [&](const void* data, size_t len) {
          sendto(p.fd, data, len, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        };
        if (p.fd == s.pxpFd) {
          auto out = HandlePxp(std::span<const uint8_t>(buf, size_t(n)), ip);
          // An empty answer means the request is met with silence.
          if (!out.empty()) reply(out.data(), out.size());
        } else {
          // One search can bring several answers, each sent as a datagram of its own.
          for (const auto& d :
               HandleSSDP(std::string_view(reinterpret_cast<char*>(buf), size_t(n))))
            reply(d.data(), d.size());
        }
      }
    }
  });
  expiry_ = std::thread([this] { expireLoop(); });
  return nullptr;
}

// Can be called again: later calls return at closed_. The lock is dropped before the joins,
// because expireLoop and stalled HTTP handlers need mu_ to see closed_ and finish.
void Gateway::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  closing_.notify_all();
  if (servers_) {
    servers_->stop = true;
    // Closing the server makes Serve return, without which the join below would hang.
    if (servers_->listener) servers_->http.Close();
    if (servers_->httpThread.joinable()) servers_->httpThread.join();
    if (servers_->udp.joinable()) servers_->udp.join();
    // The descriptors are closed only after the UDP thread has ended, so it cannot poll a number
    // that has been reused.
    if (servers_->pxpFd >= 0) close(servers_->pxpFd);
    if (servers_->ssdpFd >= 0) close(servers_->ssdpFd);
  }
  if (expiry_.joinable()) expiry_.join();
  std::lock_guard lock(mu_);
  // Deleting the table removes its chain and every rule with it, so no flush is needed.
  if (dnatInstalled_) RunNft(base::Sprintf("delete table ip %s\n", opts_.Table));
  dnatInstalled_ = false;
}

}  // namespace testing::portmapgw
