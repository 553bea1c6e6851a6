// The self-repairing region connection: connect (dial, TLS, upgrade, login), send, receive,
// pings and their pongs, the home-region note and closing.
#include <mutex>

#include "base/crypto/random.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/net/net.h"
#include "envknob/envknob.h"
#include "varu/varuhttp/internal.h"
#include "varu/varuhttp/varuhttp.h"

namespace varu::varuhttp {

const base::Error& ErrClientClosed = base::Sentinel("varuhttp.Client closed");

namespace {

using base::Errorf;
using base::Unexpected;

// Plain HTTP on port 3340, no TLS: for local debugging against a server without certificates.
const envknob::Knob<bool> kUseVaruHTTP = envknob::RegisterBool("LK_DEBUG_USE_VARU_HTTP");

// One connect attempt may take this long, dialing, TLS and login included.
constexpr base::Duration kConnectTimeout = 10 * base::Second;
// Ping gives up after this long.
constexpr base::Duration kPingTimeout = 5 * base::Second;
// How long the connection's reader polls after traffic before it sleeps: past a round trip
// through the relay.
constexpr base::Duration kReadPollAfterTraffic = 1000 * base::Microsecond;
// Stream buffers: room for a batch of packets per write (several TLS records in one system
// call) and for many frames per read.
constexpr size_t kBufSize = 64 << 10;
// Pongs waiting to be sent beyond which a server's pings go unanswered.
constexpr int kMaxPendingPongs = 64;

const base::Error& ErrRegionNotAvailable = base::Sentinel("VARU region not available");
const base::Error& ErrNotConnected = base::Sentinel("client not connected");

}  // namespace

// One logged-in connection. The protocol client reads and writes through the buffers, which
// sit over the stream; members are destroyed protocol client first.
struct Client::Connection {
  std::unique_ptr<base::net::Conn> netConn;  // the TLS stream, or the TCP stream without TLS
  std::unique_ptr<base::io::BufReader> br;
  std::unique_ptr<base::io::BufWriter> bw;
  std::unique_ptr<varu::Client> client;
  int64_t gen = 0;
};

Client::Client(const types::key::NodePrivate& privateKey, types::logger::Logf logf,
               std::shared_ptr<net::netmon::Monitor> netMon)
    : privateKey_(privateKey),
      logf_(std::move(logf)),
      netMon_(std::move(netMon)),
      clock_(&base::RealClock()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancelCtx_ = cancel;
  atomicState_.Store(std::make_shared<const ConnectedState>());
}

Client::~Client() {
  cancelCtx_();
  std::lock_guard lock(mu_);
  if (conn_) conn_->netConn->Close();
}

std::shared_ptr<Client> Client::NewRegionClient(const types::key::NodePrivate& privateKey,
                                                types::logger::Logf logf,
                                                std::shared_ptr<net::netmon::Monitor> netMon,
                                                GetRegionFunc getRegion) {
  if (!netMon) base::Fatal("nil netMon");
  std::shared_ptr<Client> c(new Client(privateKey, std::move(logf), std::move(netMon)));
  c->getRegion_ = std::move(getRegion);
  return c;
}

base::Result<std::shared_ptr<Client>> Client::NewClient(
    const types::key::NodePrivate& privateKey, std::string_view serverURL, types::logger::Logf logf,
    std::shared_ptr<net::netmon::Monitor> netMon) {
  if (!netMon) base::Fatal("nil netMon");
  auto u = base::http::ParseURL(serverURL);
  if (!u) return Unexpected(Errorf("varuhttp.NewClient: %v", u.error()));
  if (u->Scheme != "http" && u->Scheme != "https") {
    return Unexpected(Errorf("varuhttp.NewClient: unsupported URL scheme %q", u->Scheme));
  }
  std::shared_ptr<Client> c(new Client(privateKey, std::move(logf), std::move(netMon)));
  c->url_ = std::move(*u);
  return c;
}

void Client::SetURLDialer(DialFunc dialer) { dialer_ = std::move(dialer); }

void Client::SetAddressFamilySelector(std::shared_ptr<const AddressFamilySelector> sel) {
  addrFamSelAtomic_.Store(std::move(sel));
}

void Client::SetCanAckPings(bool v) {
  std::lock_guard lock(mu_);
  canAckPings_ = v;
}

bool Client::plainHTTP() const { return (url_ && url_->Scheme == "http") || kUseVaruHTTP(); }

std::string Client::targetString(const std::optional<larkcfg::VARURegion>& reg) const {
  if (url_) return url_->String();
  if (!reg) return "";
  return base::Sprintf("region %d (%v)", reg->RegionID.value(), reg->RegionCode);
}

base::Context Client::newContext() {
  if (!BaseContext) return base::Background();
  base::Context ctx = BaseContext();
  if (!ctx.node()) base::Fatal("BaseContext returned nil");
  return ctx;
}

std::string Client::upgradeRequest(const std::optional<larkcfg::VARURegion>& reg,
                                   const std::optional<larkcfg::VARUNode>& node, bool ideal,
                                   bool fastStart) const {
  std::string hostPort;
  if (url_) {
    hostPort = url_->Host;
  } else {
    hostPort = node->HostName;
    int def = plainHTTP() ? 80 : 443;
    if (node->VARUPort != 0 && node->VARUPort != def) {
      hostPort = base::net::JoinHostPort(node->HostName, std::to_string(node->VARUPort));
    }
  }
  std::string path = url_ ? url_->RequestURI() : "/varu";
  std::string req = base::Sprintf(
      "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: VARU\r\nConnection: Upgrade\r\n", path, hostPort);
  if (!url_ && !ideal) req += base::Sprintf("Ideal-Node: %s\r\n", reg->Nodes->front()->Name);
  if (fastStart) req += "Varu-Fast-Start: 1\r\n";
  return req + "\r\n";
}

base::Error Client::Connect(const base::Context& ctx) {
  auto c = connect(ctx, "varuhttp.Client.Connect");
  return c ? nullptr : c.error();
}

base::Result<Client::ConnPtr> Client::connect(const base::Context& ctx, std::string_view caller) {
  std::lock_guard lock(mu_);
  return connectLocked(ctx, caller);
}

base::Result<Client::ConnPtr> Client::connectLocked(const base::Context& ctx,
                                                    std::string_view caller) {
  mu_.AssertHeld();
  started_ = true;
  if (closed_) return Unexpected(ErrClientClosed);
  if (conn_) return conn_;

  atomicState_.Store(
      std::make_shared<const ConnectedState>(ConnectedState{.Connecting = true, .LocalAddr = {}}));
  bool ok = false;
  base::Defer idle([&] {
    if (!ok) atomicState_.Store(std::make_shared<const ConnectedState>());
  });

  // The attempt's own limit, ended early by Close through the client's context.
  auto [actx, cancel] = base::WithTimeout(ctx, kConnectTimeout);
  auto stopWatch = base::AfterFunc(ctx_, cancel);
  base::Defer endAttempt([&, cancel = cancel] {
    stopWatch();
    cancel();
  });

  std::optional<larkcfg::VARURegion> reg;
  std::optional<larkcfg::VARUNode> node;
  bool ideal = true;
  std::unique_ptr<base::net::Conn> tcp;
  // The attempt; its failures are wrapped below.
  std::unique_ptr<base::net::Conn> stream;
  std::unique_ptr<detail::CloseGuard> guard;
  auto attempt = [&]() -> base::Result<ConnPtr> {
    if (url_) {
      logf_("%s: connecting to %v", caller, url_->String());
      auto c = dialURL(actx);
      if (!c) return Unexpected(c.error());
      tcp = std::move(*c);
    } else {
      if (getRegion_) reg = getRegion_();
      if (!reg) return Unexpected(ErrRegionNotAvailable);
      logf_("%s: connecting to varu-%d (%v)", caller, reg->RegionID.value(), reg->RegionCode);
      auto d = dialRegion(actx, *reg);
      if (!d) return Unexpected(d.error());
      tcp = std::move(d->conn);
      node = std::move(d->node);
      // Without a first node there is no ideal one to name.
      const auto& first = reg->Nodes->front();
      ideal = !first || first->Name == node->Name;
    }
    guard = std::make_unique<detail::CloseGuard>(actx, tcp.get());
    // Frames sent to the server are most often answered by a frame within a round trip: the
    // reader polls that long after traffic instead of sleeping.
    tcp->SetReadPoll(kReadPollAfterTraffic);

    MetaCert meta;
    std::optional<base::tls::ConnectionState> tlsState;
    if (plainHTTP()) {
      stream = std::move(tcp);
    } else {
      std::unique_ptr<base::tls::Conn> tc = tlsClient(std::move(tcp), node ? &*node : nullptr);
      base::Error herr = tc->Handshake(actx);
      if (!herr) tlsState = tc->ConnectionState();
      stream = std::move(tc);
      if (herr) return Unexpected(herr);
      if (tlsState->Version >= base::tls::VersionTLS13) {
        meta = parseMetaCert(tlsState->PeerCertificates);
      }
    }

    auto cn = std::make_shared<Connection>();
    cn->br = std::make_unique<base::io::BufReader>(*stream, kBufSize);
    cn->bw = std::make_unique<base::io::BufWriter>(*stream, kBufSize);

    const bool fastStart = !meta.key.IsZero() && meta.version != 0;
    std::string req = upgradeRequest(reg, node, ideal, fastStart);
    if (auto w = cn->bw->WriteString(req); w.err) return Unexpected(w.err);
    if (!fastStart) {
      // Without the key in the certificate the server answers the upgrade first; the frame
      // bytes that came with its answer stay in the reader.
      if (base::Error err = cn->bw->Flush()) return Unexpected(err);
      auto resp = ReadUpgradeResponse(*cn->br);
      if (!resp) return Unexpected(resp.error());
      if (resp->StatusCode != 101) {
        return Unexpected(Errorf("GET failed: status %v: %q", resp->Status, resp->Body));
      }
    }
    // With a fast start the request leaves together with the client info, in one flush.
    std::vector<varu::ClientOpt> opts = {varu::MeshKey(MeshKey), varu::ServerPublicKey(meta.key),
                                         varu::CanAckPings(canAckPings_), varu::IsProber(IsProber),
                                         varu::AppName(AppName)};
    auto vc = varu::Client::New(privateKey_, *stream, *cn->br, *cn->bw, logf_, opts);
    if (!vc) return Unexpected(vc.error());
    cn->client = std::move(*vc);
    if (preferred_) {
      if (base::Error err = cn->client->NotePreferred(true)) return Unexpected(err);
    }
    if (WatchConnectionChanges) {
      if (base::Error err = cn->client->WatchConnectionChanges()) return Unexpected(err);
    }
    guard->Finish();
    cn->netConn = std::move(stream);
    cn->gen = ++connGen_;
    serverPubKey_ = cn->client->ServerPublicKey();
    tlsState_ = std::move(tlsState);
    return cn;
  };

  auto r = attempt();
  if (guard) guard->Finish();
  if (!r) {
    detail::CloseInBackground(stream ? std::move(stream) : std::move(tcp));
    base::Error err = r.error();
    if (err == ErrRegionNotAvailable) return Unexpected(err);
    if (base::Error cerr = actx.Err()) err = Errorf("%v: %v", cerr, err);
    return Unexpected(Errorf("%s connect to %v: %v", caller, targetString(reg), err));
  }
  conn_ = *r;
  ConnectedState st;
  st.Connected = true;
  if (auto la = conn_->client->LocalAddr()) st.LocalAddr = *la;
  atomicState_.Store(std::make_shared<const ConnectedState>(st));
  ok = true;
  return conn_;
}

base::Error Client::Send(const types::key::NodePublic& dst, std::span<const uint8_t> packet) {
  const varu::OutgoingPacket p{dst, packet};
  return SendPackets(std::span(&p, 1));
}

base::Error Client::SendPackets(std::span<const varu::OutgoingPacket> pkts) {
  auto c = connect(newContext(), "varuhttp.Client.Send");
  if (!c) return c.error();
  if (base::Error err = (*c)->client->SendPackets(pkts)) {
    closeForReconnect(*c);
    return err;
  }
  return nullptr;
}

RecvDetailResult Client::RecvDetail() {
  auto c = connect(newContext(), "varuhttp.Client.Recv");
  if (!c) return {varu::KeepAliveMessage{}, 0, c.error()};
  // The returned packet may point into this connection's read buffer: keep the connection
  // alive until the next call, even if a writer replaces it meanwhile.
  lastRecvConn_ = *c;
  for (;;) {
    auto m = (*c)->client->Recv();
    if (!m) {
      closeForReconnect(*c);
      base::Error err = m.error();
      {
        std::lock_guard lock(mu_);
        if (closed_) err = ErrClientClosed;
      }
      return {varu::KeepAliveMessage{}, (*c)->gen, err};
    }
    if (auto* pong = std::get_if<varu::PongMessage>(&*m); pong && handledPong(pong->Data)) {
      continue;
    }
    return {std::move(*m), (*c)->gen, nullptr};
  }
}

std::optional<varu::ReceivedPacket> Client::RecvBufferedPacket() {
  if (!lastRecvConn_ || !lastRecvConn_->client->PacketBuffered()) return std::nullopt;
  auto m = lastRecvConn_->client->Recv();
  if (!m) return std::nullopt;  // kept: the next RecvDetail reports it
  if (auto* p = std::get_if<varu::ReceivedPacket>(&*m)) return *p;
  return std::nullopt;
}

void Client::NotePreferred(bool p) {
  ConnPtr c;
  {
    std::lock_guard lock(mu_);
    if (preferred_ == p) return;
    preferred_ = p;
    c = conn_;
  }
  if (c) {
    if (c->client->NotePreferred(p)) closeForReconnect(c);
  }
}

bool Client::handledPong(const std::array<uint8_t, 8>& data) {
  std::lock_guard lock(mu_);
  auto it = pingOut_.find(data);
  if (it == pingOut_.end()) return false;
  it->second.TrySend(true);
  pingOut_.erase(it);
  return true;
}

base::Error Client::Ping(const base::Context& ctx) {
  base::Context pctx = ctx;
  base::CancelFunc cancel = [] {};
  base::Time limit = clock_->Now().Add(kPingTimeout);
  if (auto dl = ctx.Deadline(); !dl || dl->After(limit)) {
    std::tie(pctx, cancel) = base::WithDeadline(ctx, limit);
  }
  base::Defer endPing([&] { cancel(); });

  std::array<uint8_t, 8> data;
  base::crypto::RandomBytes(data);
  base::Chan<bool> got(1);
  {
    std::lock_guard lock(mu_);
    pingOut_[data] = got;
  }
  base::Defer unregister([&] {
    std::lock_guard lock(mu_);
    pingOut_.erase(data);
  });
  if (base::Error err = SendPing(data)) return err;
  base::Error err;
  base::Select(base::Recv(got), base::OnDone(pctx, [&] { err = pctx.Err(); }));
  return err;
}

base::Error Client::SendPing(std::span<const uint8_t, 8> data) {
  ConnPtr c;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClientClosed;
    c = conn_;
  }
  if (!c) return ErrNotConnected;
  return c->client->SendPing(data);
}

base::Error Client::SendPong(std::span<const uint8_t, 8> data) {
  ConnPtr c;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClientClosed;
    c = conn_;
  }
  if (!c) return base::NewError("not connected");
  return c->client->SendPong(data);
}

bool Client::QueuePong(std::span<const uint8_t, 8> data, std::function<void(base::Error)> onError) {
  if (pendingPongs_.fetch_add(1) >= kMaxPendingPongs) {
    pendingPongs_--;
    return false;
  }
  std::array<uint8_t, 8> d;
  std::copy(data.begin(), data.end(), d.begin());
  bool added = pongs_.Add([w = weak_from_this(), d, onError = std::move(onError)] {
    auto self = w.lock();
    if (!self) return;
    base::Error err = self->SendPong(d);
    self->pendingPongs_--;
    if (err && onError) onError(err);
  });
  if (!added) pendingPongs_--;
  return added;
}

base::Result<base::netip::AddrPort> Client::LocalAddr() const {
  auto st = atomicState_.Load();
  if (st->Closed) return Unexpected(ErrClientClosed);
  if (!st->Connected && !st->LocalAddr.IsValid()) return Unexpected(ErrNotConnected);
  return st->LocalAddr;
}

ConnectedState Client::State() const { return *atomicState_.Load(); }

types::key::NodePublic Client::ServerPublicKey() {
  std::lock_guard lock(mu_);
  return serverPubKey_;
}

base::Error Client::Close() {
  cancelCtx_();
  std::lock_guard lock(mu_);
  if (closed_) return ErrClientClosed;
  closed_ = true;
  if (conn_) conn_->netConn->Close();
  atomicState_.Store(
      std::make_shared<const ConnectedState>(ConnectedState{.Closed = true, .LocalAddr = {}}));
  return nullptr;
}

void Client::closeForReconnect(const ConnPtr& c) {
  std::lock_guard lock(mu_);
  if (conn_ != c) return;  // the reader and the writer failing together close it once
  conn_->netConn->Close();
  conn_.reset();
}

std::string Client::String() {
  std::lock_guard lock(mu_);
  return base::Sprintf("<varuhttp_client.Client %s url=%s>", serverPubKey_.ShortString(),
                       url_ ? url_->String() : "");
}

}  // namespace varu::varuhttp
