// The map request: the streaming poll and the lite update, the framing of the response stream
// and the side requests that ride in map responses.
#include <cstring>
#include <mutex>
#include <thread>

#include "base/crypto/sha.h"
#include "base/format.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/typename.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/direct_internal.h"
#include "control/controlclient/map_session.h"
#include "control/controlknobs/controlknobs.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "hostinfo/hostinfo.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/eventbus.h"
#include "util/zstdframe/zstdframe.h"

namespace control::controlclient {

namespace {

// Process-wide counts, shared by all Direct objects. A request adds one to requests and one to
// either poll or lite. A decoded message adds one to message and later one to either keepalive or
// map.
struct mapMetrics {
  util::clientmetric::Metric* requests =
      util::clientmetric::NewCounter("controlclient_map_requests");
  util::clientmetric::Metric* active =
      util::clientmetric::NewGauge("controlclient_map_requests_active");
  util::clientmetric::Metric* poll =
      util::clientmetric::NewCounter("controlclient_map_requests_poll");
  util::clientmetric::Metric* lite =
      util::clientmetric::NewCounter("controlclient_map_requests_lite");
  util::clientmetric::Metric* message =
      util::clientmetric::NewCounter("controlclient_map_response_message");
  util::clientmetric::Metric* ping =
      util::clientmetric::NewCounter("controlclient_map_response_ping");
  util::clientmetric::Metric* keepalive =
      util::clientmetric::NewCounter("controlclient_map_response_keepalive");
  util::clientmetric::Metric* map =
      util::clientmetric::NewCounter("controlclient_map_response_map");
  // The part of map that came after the first map answer of its poll: three map answers in one
  // poll add 3 to map and 2 to delta.
  util::clientmetric::Metric* delta =
      util::clientmetric::NewCounter("controlclient_map_response_map_delta");
};

// The function-local static is built once, even with concurrent first calls, so each metric name
// is registered a single time.
mapMetrics& metrics() {
  static mapMetrics m;
  return m;
}
// Registered at program start, as the metric list is.
[[maybe_unused]] const mapMetrics& registeredAtStart = metrics();

// Dial plans are ignored in a browser-based x86 emulator, whose networking cannot follow one.
bool ignoreDialPlan() {
  static const bool ignore = hostinfo::IsInVM86();
  return ignore;
}

// Compared byte for byte with the decoded text, so a keep-alive that carries further fields, such
// as a ping, does not match.
constexpr std::string_view kPlainKeepAlive = R"({"KeepAlive":true})";

}  // namespace

// A message is a 4-byte little-endian length followed by that many bytes: the header 05 01 00 00
// announces 261. The returned view points into buf and is valid only until buf is changed, as the
// next call does. Length 0 gives an empty view, and a length equal to maxSize is still accepted.
base::Result<std::string_view> readMapResponseMessage(base::io::Reader& r, std::string& buf,
                                                      uint32_t maxSize) {
  uint8_t hdr[4];
  auto n = base::io::ReadFull(r, hdr);
  if (n.err) return base::Unexpected(n.err);
  // The casts come before the shifts because a uint8_t would be promoted to int, where a top byte
  // of 128 or more shifted by 24 does not fit.
  uint32_t size =
      uint32_t(hdr[0]) | uint32_t(hdr[1]) << 8 | uint32_t(hdr[2]) << 16 | uint32_t(hdr[3]) << 24;
  if (size > maxSize) {
    return base::Unexpected(
        base::Errorf("map response message size %d exceeds max %d", size, maxSize));
  }
  // Grown in steps as bytes arrive, so a header alone cannot make us allocate 256 MiB.
  buf.clear();
  constexpr size_t kStep = 1 << 20;
  while (buf.size() < size) {
    size_t old = buf.size();
    // Reads 1 MiB first and then at most doubles what has arrived: a message of 5 MiB is read in
    // steps of 1, 1, 2 and 1 MiB.
    size_t want = std::min<size_t>(size - old, std::max(kStep, old));
    buf.resize(old + want);
    auto m = base::io::ReadFull(r, {reinterpret_cast<uint8_t*>(buf.data()) + old, want});
    if (m.err) {
      // The header has promised more bytes, so an end of stream here is a cut message and must not
      // look like a clean end between messages.
      if (base::Is(m.err, base::io::ErrEOF)) return base::Unexpected(base::io::ErrUnexpectedEOF);
      return base::Unexpected(m.err);
    }
  }
  return std::string_view(buf);
}

// keepAliveZ holds the compressed form of the last plain keep-alive. An identical message is then
// recognised by comparing bytes, without decompressing or parsing, and only resp.KeepAlive is set.
// The caller must keep the string from one message to the next and pass a fresh resp.
base::Error decodeMapMessage(std::string& keepAliveZ, std::string_view compressed,
                             larkcfg::MapResponse& resp, uint8_t maxDecodedLog2) {
  if (!keepAliveZ.empty() && compressed == keepAliveZ) {
    resp.KeepAlive = true;
    return nullptr;
  }
  std::string js;
  if (base::Error err = util::zstdframe::AppendDecode(
          js, compressed, {util::zstdframe::MaxDecodedSizeLog2(maxDecodedLog2)})) {
    return err;
  }
  if (DevKnobs().DumpNetMaps) {
    std::string pretty;
    if (!base::json::Indent(pretty, js, "", "    ")) stdLog("MapResponse: " + pretty);
  }
  // Looks for the six characters of the JSON escape, not for a raw zero byte. A hit is only
  // logged; decoding goes on.
  if (js.find("\\u0000") != std::string::npos) {
    stdLog(base::Sprintf("[unexpected] zero byte in controlclient.Direct.decodeMsg into %s: %q",
                         base::TypeName<larkcfg::MapResponse>(), js));
  }
  if (base::Error err = base::json::Unmarshal(js, resp)) return base::Errorf("response: %v", err);
  // The text must match as well as the flag. Otherwise a keep-alive with a side request would be
  // cached, and its repeats would lose that request.
  if (resp.KeepAlive && js == kPlainKeepAlive) keepAliveZ = std::string(compressed);
  return nullptr;
}

// The cache lives in the session, so each poll learns the keep-alive form anew. The limit of 30
// allows 2^30 bytes, 1 GiB, once decompressed.
base::Error Direct::decodeMsg(mapSession& sess, std::string_view compressed,
                              larkcfg::MapResponse& resp) {
  return decodeMapMessage(sess.keepAliveZ, compressed, resp, 30);
}

// The two arguments give three modes. Streaming with nu reads messages until an error ends the
// poll. No nu is the lite update: it sends our state and discards the answer. With nu but no
// streaming, one message is read and handled.
base::Error Direct::sendMapRequest(const base::Context& ctx, bool isStreaming, NetmapUpdater* nu) {
  if (isStreaming && !nu) base::Fatal("cb must be non-nil if isStreaming is true");
  checkTainted();
  mapMetrics& m = metrics();
  m.requests->Add(1);
  m.active->Add(1);
  // Lowers the gauge on every return path, including the early checks below.
  struct ActiveGuard {
    util::clientmetric::Metric* g;
    ~ActiveGuard() { g->Add(-1); }
  } activeGuard{m.active};
  (isStreaming ? m.poll : m.lite)->Add(1);

  PersistView persist;
  std::string serverURL;
  types::key::MachinePublic serverNoiseKey;
  larkcfg::MapRequest request;
  std::vector<std::string> epStrs;
  {
    // Everything is copied under one lock so the request shows a single consistent state. The lock
    // is released before the key callback and the network calls, and onSelfNodeChanged takes it
    // again during the poll.
    std::lock_guard l(mu_);
    persist = persist_;
    serverURL = serverURL_;
    serverNoiseKey = serverNoiseKey_;
    request.DiscoKey = discoPubKey_;
    request.Hostinfo = hostInfoLocked();
    request.ConnectionHandleForTest = connectionHandleForTest_;
    request.LKAHead = lkaHead_;
    for (const larkcfg::Endpoint& ep : endpoints_) {
      // Endpoints and EndpointTypes are parallel lists: entry i of one describes entry i of the
      // other, so both must grow together.
      request.Endpoints.push_back(ep.Addr);
      request.EndpointTypes.push_back(ep.Type);
      epStrs.push_back(ep.Addr.String());
    }
  }
  // The checks from here to BackendLogID fail before anything is sent.
  if (serverNoiseKey.IsZero()) return base::NewError("control server is too old; no noise key");
  auto mk = getMachinePrivKey_();
  if (!mk) return base::Errorf("getMachinePrivKey: %w", mk.error());
  if (mk->IsZero()) return base::NewError("getMachinePrivKey returned zero key");
  if (!persist || persist->PrivateNodeKey.IsZero()) return base::NewError("privateNodeKey is zero");
  if (request.Hostinfo->BackendLogID.empty()) {
    return base::NewError("hostinfo: BackendLogID missing");
  }
  types::key::NodePrivate nodeKey = persist->PrivateNodeKey;
  types::key::NodePublic nodePub = nodeKey.Public();

  logf_("[v1] PollNetMap: stream=%v ep=%v", isStreaming, epStrs);
  types::logger::Logf vlogf = DevKnobs().DumpNetMapsVerbose ? logf_ : types::logger::Logf();

  request.Version = kCapabilityVersion;
  request.KeepAlive = true;
  request.NodeKey = nodePub;
  request.Stream = isStreaming;
  // Without an updater the answer is thrown away, so the peers are not asked for.
  request.OmitPeers = nu == nullptr;
  if (!persist->AttestationKey.IsZero()) {
    const auto& ak = persist->AttestationKey;
    request.HardwareAttestationKey = types::key::HardwareAttestationPublicFromPlatformKey(ak.get());
    // The same time goes into the signed text and the timestamp field; a second clock reading
    // could make them differ. The text is the Unix seconds, a bar and the node key, such as
    // "1700000000|" and the key, and its SHA-256 digest is signed. If signing fails, the request
    // still goes out, with the attestation key but no signature.
    base::Time now = clock_->Now();
    std::string msg = base::Sprintf("%d|%s", now.Unix(), nodePub.String());
    auto digest =
        base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
    auto sig = ak->Sign(digest, types::key::SignerOpts{});
    if (sig) {
      request.HardwareAttestationKeySignature = std::move(*sig);
      request.HardwareAttestationKeySignatureTimestamp = now;
    } else {
      logf_("failed to sign node key with hardware attestation key: %v", sig.error());
    }
  }
  // A copy, so the health flags appended below belong to this request and do not pile up in
  // debugFlags_.
  request.DebugFlags = debugFlags_;
  if (health_) {
    if (health_->RouterHealth()) request.DebugFlags.push_back("warn-router-unhealthy");
    request.DebugFlags = health_->AppendWarnableDebugFlags(std::move(request.DebugFlags));
  }
  request.Compress = "zstd";

  auto body = encode(request);
  if (!body) {
    vlogf("netmap: encode: %v", body.error());
    return body.error();
  }

  auto [reqCtx, cancel] = base::WithCancel(util::httpbody::WithMaxSize(ctx, 0));
  // The guards run in reverse order of declaration: the session closes first, then the body, then
  // the watchdog stops, and this context is cancelled after them.
  struct CancelGuard {
    base::CancelFunc& c;
    ~CancelGuard() { c(); }
  } cancelGuard{cancel};
  base::Time t0 = clock_->Now();

  auto nc = getNoiseClient();
  if (!nc) return base::Errorf("getNoiseClient: %w", nc.error());
  std::string url = httpsURL(serverURL + "/machine/map");

  types::logger::Logf logf = logf_;
  base::CancelFunc cancelFn = cancel;
  // Armed before Do, so it also covers connecting and waiting for the response headers. The
  // callback captures copies because it may run on another thread while this call is returning.
  base::Timer watchdog = clock_->AfterFunc(120 * base::Second, [logf, cancelFn] {
    logf("map response long-poll timed out!");
    cancelFn();
  });
  struct WatchdogGuard {
    base::Timer& t;
    types::logger::Logf& vlogf;
    ~WatchdogGuard() {
      t.Stop();
      vlogf("netmap: ending timeout goroutine");
    }
  } watchdogGuard{watchdog, vlogf};

  auto req = base::http::NewRequestWithString(reqCtx, "POST", url, std::move(*body));
  if (!req) return req.error();
  AddLBHeader(*req, nodePub);
  auto res = (*nc)->Do(*req);
  if (!res) {
    vlogf("netmap: Do: %v", res.error());
    return res.error();
  }
  vlogf("netmap: Do = %v after %v", res->StatusCode, clock_->Since(t0).Round(base::Millisecond));
  struct BodyGuard {
    base::http::Response& r;
    ~BodyGuard() { r.Body->Close(); }
  } bodyGuard{*res};

  if (res->StatusCode != 200) {
    if (isRateLimited(*res)) {
      // Wrapped with %w so that callers can still find the rate limit error inside.
      base::Error rle = parseRateLimitError(*res, clock_->Now());
      return base::Errorf("initial fetch failed %d: %w", res->StatusCode, rle);
    }
    // Bounded twice: the read by kDefaultMaxSize, the error text to 200 characters. If the read
    // fails, the status is reported with an empty text.
    auto lr = base::io::LimitReader(*res->Body, util::httpbody::kDefaultMaxSize);
    auto msg = base::io::ReadAll(lr);
    std::string text(trimSpace(msg ? *msg : std::string()));
    return base::Errorf("initial fetch failed %d: %.200s", res->StatusCode, text);
  }
  if (health_) health_->NoteMapRequestHeard(request);
  watchdog.Reset(120 * base::Second);

  // The status alone decides success; the body is drained, still under the watchdog, and not
  // decoded.
  if (!nu) {
    base::io::Copy(base::io::Discard, *res->Body);
    return nullptr;
  }

  mapSession sess(nodeKey, nu, controlKnobs_);
  struct SessGuard {
    mapSession& s;
    ~SessGuard() { s.Close(); }
  } sessGuard{sess};
  sess.cancel = cancelFn;
  sess.logf = logf_;
  sess.vlogf = vlogf;
  sess.altClock = clock_;
  sess.machinePubKey = mk->Public();
  sess.onDebug = [this, reqCtx](const larkcfg::Debug& d) { return handleDebugMessage(reqCtx, d); };
  PersistView taken = persist;
  // Saves the node ID and user profile from the map, but only while persist_ still equals what
  // this poll started from or last stored itself. If something else has replaced it meanwhile,
  // such as another login, it is left alone. The expiry is updated in either case.
  sess.onSelfNodeChanged = [this, taken](const types::netmap::NetworkMap& nm) mutable {
    std::lock_guard l(mu_);
    if (persist_ == taken && nm.SelfNode.Valid()) {
      // Changes a clone, since other holders may share the current object.
      auto p = persist_->Clone();
      p->NodeID = nm.SelfNode->StableID;
      auto it = nm.UserProfiles.find(nm.SelfNode->User);
      if (it != nm.UserProfiles.end() && it->second.Valid()) p->UserProfile = *it->second.get();
      persist_ = p;
      // Without this step, the next self node change would be compared with the old value and
      // could be skipped.
      taken = persist_;
    }
    expiry_ = nm.SelfNode.Valid() ? nm.SelfNode->KeyExpiry : base::Time();
  };

  // Reused for each message. msg is a view into it, so a message must be decoded before the next
  // one is read.
  std::string msgBuf;
  bool gotNonKeepAliveMessage = false;
  for (int i = 0; isStreaming || i == 0; i++) {
    // The 120 seconds cover waiting for a message, reading it and decoding it. The timer is
    // stopped after decoding, so time spent handling the message does not count.
    watchdog.Reset(120 * base::Second);
    vlogf("netmap: starting size read after %v (poll %v)",
          clock_->Since(t0).Round(base::Millisecond), i);
    auto msg = readMapResponseMessage(*res->Body, msgBuf);
    if (!msg) {
      // Once the context has ended, the read error is only a consequence, so the cancellation is
      // returned instead.
      base::Error err = reqCtx.Err() ? reqCtx.Err() : msg.error();
      vlogf("netmap: message read error after %v: %v", clock_->Since(t0), err);
      return err;
    }
    vlogf("netmap: read message of %d bytes after %v", msg->size(), clock_->Since(t0));

    // New for each message, so fields left out of one do not keep values from the one before.
    larkcfg::MapResponse resp;
    if (base::Error err = decodeMsg(sess, *msg, resp)) {
      vlogf("netmap: decode error: %v", err);
      return err;
    }
    watchdog.Stop();
    m.message->Add(1);
    if (isStreaming && health_) health_->GotStreamedMapResponse();

    // The side requests from here to the dial plan are handled before the keep-alive check, so
    // they also work when they ride in a keep-alive.
    if (resp.PingRequest && isUniquePingRequest(&*resp.PingRequest)) {
      m.ping->Add(1);
      answerPing(*resp.PingRequest);
    }
    if (!resp.PopBrowserURL.empty() && resp.PopBrowserURL != sess.lastPopBrowserURL) {
      // Remembered even when there is no popBrowser_, so a URL repeated in successive messages is
      // handled and logged once.
      sess.lastPopBrowserURL = resp.PopBrowserURL;
      if (popBrowser_) {
        logf_("netmap: control says to open URL %v; opening...", resp.PopBrowserURL);
        popBrowser_(resp.PopBrowserURL);
      } else {
        logf_("netmap: control says to open URL %v; no popBrowser func", resp.PopBrowserURL);
      }
    }
    if (resp.ClientVersion && clientVersionPub_) clientVersionPub_->Publish(*resp.ClientVersion);
    if (resp.ControlTime && !resp.ControlTime->IsZero()) {
      logf_.JSON(1, "controltime", resp.ControlTime->FormatRFC3339Nano());
      if (controlTimePub_) {
        controlTimePub_->Publish(
            ControlTime{.ClientID = controlClientID_, .Value = *resp.ControlTime});
      }
    }
    vlogf(resp.KeepAlive ? "netmap: got keep-alive" : "netmap: got new map");
    if (resp.ControlDialPlan && !ignoreDialPlan()) {
      if (dialPlan_) {
        logf_("netmap: got new dial plan from control");
        // Stores its own copy, because resp ends with this pass of the loop.
        dialPlan_->Store(std::make_shared<const larkcfg::ControlDialPlan>(*resp.ControlDialPlan));
      } else {
        logf_("netmap: [unexpected] new dial plan; nowhere to store it");
      }
    }
    if (resp.KeepAlive) {
      m.keepalive->Add(1);
      continue;
    }
    if (resp.Node) {
      auto it = resp.Node->CapMap.find("default-auto-update");
      if (it != resp.Node->CapMap.end() && it->second) {
        for (const auto& raw : *it->second) {
          std::string_view v = raw.bytes();
          // The values are raw JSON, so only the bare words true and false count; "true" in quotes
          // is logged as unknown.
          if (v == "true" || v == "false") {
            if (autoUpdatePub_) {
              autoUpdatePub_->Publish(
                  AutoUpdate{.ClientID = controlClientID_, .Value = v == "true"});
            }
          } else {
            logf_("netmap: [unexpected] unknown %s in CapMap: %q", "default-auto-update", v);
          }
        }
      }
    }
    if (auto v = resp.DeprecatedDefaultAutoUpdate.Get(); v && autoUpdatePub_) {
      autoUpdatePub_->Publish(AutoUpdate{.ClientID = controlClientID_, .Value = *v});
    }
    m.map->Add(1);
    if (gotNonKeepAliveMessage) m.delta->Add(1);
    // The first map answer must describe this node; later ones may leave it out. Keep-alives
    // before it do not count as the first.
    if (!gotNonKeepAliveMessage && !resp.Node) {
      logf_("initial MapResponse lacked Node");
      return base::NewError("initial MapResponse lacked node");
    }
    if (base::Error err = sess.HandleNonKeepAliveMapResponse(reqCtx, resp)) return err;
    gotNonKeepAliveMessage = true;
  }
  // Reached only when not streaming, after one message, which may have been a mere keep-alive. The
  // result is null unless the context has ended.
  return reqCtx.Err();
}

}  // namespace control::controlclient
