/*
 * Runs an HTTPS proxy in front of pebble on its own thread. Serve records a request, then answers
 * it from a matching override, from the renewal answer for /ari/ paths, or through Forward, and
 * adds the extra members to a directory reply. Test calls and handler threads share the records,
 * overrides, renewal answer and profiles under mu_; the addresses are set in Start before the
 * thread begins.
 */
#include "testing/acmestub/acmestub.h"

#include "base/context.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/request.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/tls/listener.h"
#include "base/tls/tls.h"

namespace testing::acmestub {
namespace {

std::string origin(const std::string& url) {
  size_t p = url.find('/', url.find("://") + 3);
  return p == std::string::npos ? url : url.substr(0, p);
}

// The decoded payload of a flattened JWS body, or "".
std::string payloadOf(const std::string& body) {
  base::json::Value v;
  std::string out;
  // A GET has no JSON body and ends here with "". A POST whose payload member is an empty string
  // gives "" as well, so the payload does not tell the two apart.
  if (base::json::Unmarshal(body, v) || v.kind() != base::json::Value::Kind::kObject) return "";
  const auto* p = v.Find("payload");
  if (!p || p->kind() != base::json::Value::Kind::kString) return "";
  (void)base::Base64::RawURL.AppendDecode(out, p->AsString());
  return out;
}

void reply(base::http::ResponseWriter& w, const Answer& a) {
  // Fields go in before the status, since those set after it are too late to be sent.
  for (const auto& [k, v] : a.headers) w.Header().Set(k, v);
  w.WriteHeader(a.status);
  (void)w.Write({reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size()});
}

}  // namespace

base::Result<std::unique_ptr<Stub>> Stub::Start(const pebble::CA& ca, const std::string& ip) {
  std::string dir = ca.CAFile.substr(0, ca.CAFile.rfind('/'));
  auto crt = base::ReadWholeFile(dir + "/srv.crt");
  auto key = base::ReadWholeFile(dir + "/srv.key");
  if (!crt || !key) return base::Unexpected(base::Errorf("acmestub: no certificate in %s", dir));
  auto pair = base::tls::X509KeyPair(*crt, *key);
  if (!pair) return base::Unexpected(pair.error());
  base::tls::Config cfg;
  cfg.Certificates.push_back(*pair);
  // Port 0 lets the system pick a free port. The real one is read back through LocalAddr before
  // the listener is moved into the TLS wrapper.
  auto l = base::net::Listen("tcp", ip + ":0");
  if (!l) return base::Unexpected(l.error());
  // The handler and the thread keep the raw pointer, which stays valid when the unique_ptr is
  // handed to the caller because the Stub itself does not move.
  std::unique_ptr<Stub> s(new Stub);
  s->upstream_ = origin(ca.DirectoryURL);
  s->host_ = (*l)->LocalAddr().String();
  s->DirectoryURL = "https://" + s->host_ + "/dir";
  s->RenewalInfoURL = "https://" + s->host_ + "/ari/";
  s->listener_ = base::tls::NewListener(std::move(*l), std::move(cfg));
  s->srv_.Handler = [p = s.get()](base::http::ResponseWriter& w, base::http::Request& r) {
    p->Serve(w, r);
  };
  // Started last, once the handler, the listener and the addresses are in place.
  s->thread_ = std::thread([p = s.get()] { (void)p->srv_.Serve(*p->listener_); });
  return s;
}

Stub::~Stub() {
  // Requests still being answered (a client's retry racing the test's end) finish before the
  // records and overrides they write go; a stuck one is cancelled after 10 s.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
  (void)srv_.Shutdown(ctx);
  cancel();
  (void)srv_.Close();
  // The thread uses srv_ and listener_, so it has to end before the members are destroyed;
  // destroying a joinable std::thread would also terminate the process.
  if (thread_.joinable()) thread_.join();
}

void Stub::SetProfiles(std::map<std::string, std::string> profiles) {
  std::lock_guard lock(mu_);
  profiles_ = std::move(profiles);
}

void Stub::SetRenewalInfo(Answer a) {
  std::lock_guard lock(mu_);
  renewal_ = std::move(a);
}

void Stub::TakeOver(std::string prefix, int n, std::function<Answer(const Recorded&)> fn) {
  std::lock_guard lock(mu_);
  overrides_.push_back({std::move(prefix), n, std::move(fn)});
}

std::vector<Recorded> Stub::Requests(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const auto& r : seen_) {
    if (r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

Answer Stub::Forward(base::http::Request& r, const std::string& body) {
  auto req = base::http::NewRequestWithString(base::Background(), r.Method,
                                              upstream_ + r.RequestURI, body);
  // A failure on the way becomes an answer with the error text as its body: 500 if the request
  // cannot be built, 502 if the exchange with pebble fails.
  if (!req) return {500, req.error().String(), {}};
  for (const char* h : {"Content-Type", "User-Agent"}) {
    if (std::string v = r.Header.Get(h); !v.empty()) req->Header.Set(h, v);
  }
  req->Host = host_;
  auto resp = client_.Do(*req);
  if (!resp) return {502, resp.error().String(), {}};
  Answer a;
  a.status = resp->StatusCode;
  // Fields outside this list are dropped. Content-Length is one of them, so a directory body that
  // Serve rewrites does not carry pebble's old length.
  for (const char* h :
       {"Content-Type", "Location", "Replay-Nonce", "Link", "Retry-After", "Cache-Control"}) {
    if (std::string v = resp->Header.Get(h); !v.empty()) a.headers[h] = v;
  }
  if (resp->Body) {
    auto b = base::io::ReadAll(*resp->Body, 8 << 20);
    resp->Body->Close();
    if (b) a.body = std::move(*b);
  }
  return a;
}

void Stub::Serve(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string body;
  if (r.Body) {
    auto b = base::io::ReadAll(*r.Body, 1 << 20);
    if (b) body = std::move(*b);
  }
  Recorded rec{r.Method, r.RequestURI, body, payloadOf(body)};
  std::function<Answer(const Recorded&)> fn;
  Answer renewal;
  std::map<std::string, std::string> profiles;
  {
    // Everything the answer needs is copied under the lock, which is released before fn runs or
    // pebble is asked. An fn may therefore call Requests or TakeOver without deadlocking, and a
    // slow answer does not hold up other requests.
    std::lock_guard lock(mu_);
    seen_.push_back(rec);
    for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
      // The earliest registered override that matches wins. With n = 2, left goes 2, 1, 0 and the
      // entry is removed on the second hit; an n of 0 never counts down.
      if (!rec.path.starts_with(it->prefix)) continue;
      fn = it->fn;
      // erase invalidates it, so fn is copied beforehand and the loop ends right after.
      if (it->left > 0 && --it->left == 0) overrides_.erase(it);
      break;
    }
    renewal = renewal_;
    profiles = profiles_;
  }
  // Overrides come before the fixed paths, so a test can take over /ari/ and /dir too.
  if (fn) return reply(w, fn(rec));
  if (rec.path.starts_with("/ari/")) return reply(w, renewal);
  Answer a = Forward(r, body);
  if (rec.path == "/dir" && a.status == 200) {
    base::json::Value v;
    // Unmarshal returns an error, so the negation means success. A body that is not a JSON object
    // is passed on unchanged.
    if (!base::json::Unmarshal(a.body, v) && v.kind() == base::json::Value::Kind::kObject) {
      auto& o = v.AsObject();
      o["renewalInfo"] = base::json::Value(RenewalInfoURL);
      if (!profiles.empty()) {
        base::json::Value::Object p;
        for (const auto& [k, d] : profiles) p[k] = base::json::Value(d);
        // A missing meta, or one that is not an object, is replaced by an empty object; otherwise
        // pebble's own members stay and profiles is set beside them.
        if (o["meta"].kind() != base::json::Value::Kind::kObject) {
          o["meta"] = base::json::Value(base::json::Value::Object{});
        }
        o["meta"].AsObject()["profiles"] = base::json::Value(std::move(p));
      }
      a.body = v.String();
    }
  }
  reply(w, a);
}

}  // namespace testing::acmestub
