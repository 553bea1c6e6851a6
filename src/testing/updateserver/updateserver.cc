/*
 * Serves published byte strings over HTTPS from a background accept thread and builds the signed
 * JSON that update clients read. Start prepares certificates and keys in one directory, then
 * starts the acceptor, which gives each connection a thread that ends up in Handle. Publish fills
 * the route table that Handle reads, and Feed, Release and PackageJSON make bodies for it, with
 * hashes and signatures from the openssl command. One mutex covers routes, request log, connection
 * threads and openssl's scratch files. Close ends the threads in a fixed order.
 */
#include "testing/updateserver/updateserver.h"

#include <cstdio>
#include <cstdlib>

#include "base/chan.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/net/net.h"
#include "base/strings.h"
#include "testing/panel/panel.h"

namespace testing::updateserver {
namespace {

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool WriteAll(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first in the test so that the file is closed even after a short write; its result
  // counts because buffered data may only fail to reach the disk there.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

Route Route::Short(std::string body, size_t cut) {
  Route r;
  r.body = std::move(body);
  r.cut = cut;
  return r;
}

Route Route::Long(std::string body, std::string extra) {
  Route r;
  r.body = std::move(body);
  r.extra = std::move(extra);
  return r;
}

Route Route::Stalled(std::string body, long after) {
  Route r;
  r.body = std::move(body);
  r.stallAfter = after;
  return r;
}

std::string Server::TestKeyFile() { return LK_UPDATESERVER_TESTDATA "/test-update-key.pem"; }

base::Result<std::unique_ptr<Server>> Server::Start(const std::string& dir,
                                                    const std::string& signingKey,
                                                    const std::string& addr,
                                                    const std::vector<std::string>& hosts) {
  // Every early return below destroys s while listener_ is still null, so Close returns at once
  // and never calls the still empty stop_.second.
  std::unique_ptr<Server> s(new Server());
  s->dir_ = dir;
  auto ca = testing::panel::NewTestCA(dir, hosts);
  if (!ca) return base::Unexpected(ca.error());
  s->caFile_ = ca->CAFile;
  std::string q = "'" + dir + "'";
  // The copy runs after the cd, so a relative signingKey is looked up from dir.
  std::string makeKey = signingKey.empty()
                            ? std::string("openssl genpkey -algorithm ed25519 -out sign.pem")
                            : "cp '" + signingKey + "' sign.pem && chmod 600 sign.pem";
  if (!Run("cd " + q + " && " + makeKey + " 2>/dev/null && " +
           "openssl genpkey -algorithm ed25519 -out foreign.pem 2>/dev/null && " +
           "openssl pkey -in sign.pem -pubout -outform DER -out sign.pub.der 2>/dev/null")) {
    return base::Unexpected(base::NewError("update server: openssl genpkey failed"));
  }
  auto der = base::ReadWholeFile(dir + "/sign.pub.der");
  // The size check also keeps size() - 32 below from wrapping around.
  if (!der || der->size() < 32) return base::Unexpected(base::NewError("update server: no key"));
  // The DER SubjectPublicKeyInfo of an Ed25519 key ends with the 32 raw key bytes.
  s->pub_ = base::Base64::Std.Encode(std::string_view(*der).substr(der->size() - 32));

  auto l = base::net::Listen("tcp", addr);
  if (!l) return base::Unexpected(l.error());
  s->listener_ = std::move(*l);
  // The URL is taken from the bound listener rather than from addr, so that port 0 turns into the
  // port really in use.
  s->url_ = "https://" + s->listener_->LocalAddr().String();
  s->stop_ = base::WithCancel(base::Background());
  s->http_.Handler = [srv = s.get()](base::http::ResponseWriter& w, base::http::Request& r) {
    srv->Handle(w, r);
  };
  // Started last, since the thread uses listener_, http_ and its handler. It runs until Accept
  // fails, which Close brings about. Finished connection threads stay in conns_ until Close joins
  // them.
  s->acceptor_ = std::thread([srv = s.get(), cfg = ca->Server] {
    for (;;) {
      auto c = srv->listener_->Accept();
      if (!c) return;
      auto conn = base::tls::Server(std::move(*c), cfg);
      std::lock_guard lock(srv->mu_);
      srv->conns_.emplace_back(
          [srv, conn = std::move(conn)]() mutable { srv->http_.ServeConn(std::move(conn)); });
    }
  });
  return s;
}

Server::~Server() { Close(); }

// A second call finds listener_ null and does nothing. The cancel comes first to release stalled
// handlers, which would otherwise block the joins. Once the acceptor is joined, no thread can be
// added to conns_.
void Server::Close() {
  if (!listener_) return;
  stop_.second();
  listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  http_.Close();
  // The threads are joined outside the lock because Handle takes mu_: joining with it held could
  // deadlock.
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  listener_.reset();
}

std::shared_ptr<base::http::Transport> Server::ClientTransport() const {
  auto t = std::make_shared<base::http::Transport>();
  auto pem = base::ReadWholeFile(caFile_);
  // If the CA file cannot be read or parsed, the transport is still returned, with its default
  // roots.
  if (pem) {
    auto pool = base::tls::CertPool::FromPEM(*pem);
    if (pool) t->TLSClientConfig.RootCAs = std::move(*pool);
  }
  return t;
}

std::string Server::Publish(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  // Replacing a route leaves responses in progress alone: Handle holds its own shared_ptr to the
  // old one.
  routes_[path] = std::make_shared<const Route>(std::move(route));
  return url_ + path;
}

std::string Server::Publish(const std::string& path, std::string body) {
  Route r;
  r.body = std::move(body);
  return Publish(path, std::move(r));
}

std::vector<Seen> Server::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void Server::Handle(base::http::ResponseWriter& w, base::http::Request& r) {
  static const auto notFound = [] {
    auto r = std::make_shared<Route>();
    r->body = "404 page not found\n";
    r->status = 404;
    return std::shared_ptr<const Route>(std::move(r));
  }();
  std::shared_ptr<const Route> route = notFound;
  {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so requests answered with 404 show up in Requests too.
    seen_.push_back({r.Method, r.URL.Path, r.Header.Get("Cache-Control")});
    if (auto it = routes_.find(r.URL.Path); it != routes_.end()) route = it->second;
  }
  // The body as sent: cut short or lengthened, written in place without a copy.
  std::string_view body = route->body;
  // A cut larger than the body leaves it empty. With a 10-byte body, cut 3 and a 2-byte extra,
  // total is 7 + 2 = 9.
  body.remove_suffix(std::min(route->cut, body.size()));
  size_t total = body.size() + route->extra.size();
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(route->status);
  if (route->stallAfter < 0) {
    w.WriteString(body);
    w.WriteString(route->extra);
    return;
  }
  // With a 10-byte body and stallAfter 4, the header announces 10 bytes and 4 are sent; 0 sends
  // none of the body. The flush pushes them out before the wait.
  w.WriteString(body.substr(0, std::min(size_t(route->stallAfter), body.size())));
  w.Flush();
  base::Select(base::Recv(r.Context().Done(), [](std::monostate, bool) {}),
               base::Recv(stop_.first.Done(), [](std::monostate, bool) {}));
}

std::string Server::RunOpenSSL(const std::string& args, std::string_view input) const {
  // Held for the whole run because each call uses the same two scratch files. The mutex is not
  // recursive, so callers must not hold mu_.
  std::lock_guard lock(mu_);
  std::string in = dir_ + "/openssl.in", out = dir_ + "/openssl.out";
  if (!WriteAll(in, input)) return "";
  if (!Run("cd '" + dir_ + "' && openssl " + args + " 2>/dev/null")) {
    return "";
  }
  auto r = base::ReadWholeFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return r ? *r : "";
}

std::string Server::Sign(std::string_view data, bool foreign) const {
  std::string key = foreign ? "foreign.pem" : "sign.pem";
  return base::Base64::Std.Encode(
      RunOpenSSL("pkeyutl -sign -rawin -inkey " + key + " -in openssl.in -out openssl.out", data));
}

std::string Server::Sha256(std::string_view data) const {
  std::string hex = RunOpenSSL("dgst -sha256 -r -out openssl.out openssl.in", data);
  // With -r the digest comes first, then a space and the file name; only the part before the space
  // is kept.
  return hex.substr(0, hex.find(' '));
}

std::string Server::PackageJSON(std::string_view url, std::string_view bytes) const {
  return PackageJSON(url, static_cast<long long>(bytes.size()), Sha256(bytes), Sign(bytes));
}

std::string Server::PackageJSON(std::string_view url, long long size, std::string_view sha256,
                                std::string_view signature) {
  return base::Sprintf(R"({"url":%s,"size":%d,"sha256":%s,"signature":%s})", Quote(url), size,
                       Quote(sha256), Quote(signature));
}

std::string Server::Release(std::string_view version, const std::vector<std::string>& notes,
                            const std::map<std::string, std::string>& packages,
                            std::string_view date) {
  std::string n, p;
  for (const std::string& note : notes) n += (n.empty() ? "" : ",") + Quote(note);
  // Each pkg goes in as raw JSON, unlike the notes, and the map yields the architectures in sorted
  // order.
  for (const auto& [arch, pkg] : packages) p += (p.empty() ? "" : ",") + Quote(arch) + ":" + pkg;
  return base::Sprintf(R"({"version":%s,"date":%s,"notes":[%s],"packages":{%s}})", Quote(version),
                       Quote(date), n, p);
}

std::string Server::Feed(std::string_view release) const {
  // The signature covers the release text before quoting, so a client must unescape the "release"
  // string and verify those exact bytes.
  return FeedWithSignature(release, Sign(release));
}

std::string Server::FeedWithSignature(std::string_view release, std::string_view signature) {
  return base::Sprintf(R"({"release":%s,"signature":%s})", Quote(release), Quote(signature));
}

std::string Server::Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      out += base::Sprintf("\\u%04x", int(c));
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace testing::updateserver
