// The web handlers of serve's HTTP ports: the handler for a request by host, port and the
// longest mount point above its path, and its answer (text, redirect, file or directory, or the
// reverse proxy); the per-connection HTTP server of a serve port.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "base/defer.h"
#include "base/errno.h"
#include "base/fs.h"
#include "base/format.h"
#include "base/http/fileserver.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/serve.h"

namespace ipnlocal {
namespace {

// host:port, an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    // An IPv6 literal holds colons of its own, so "::1" with port 80 must give "[::1]:80" for the
    // port to stay apart.
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

// The host of a Host header: without its port when it splits as host:port, else the whole.
std::string hostWithoutPort(std::string_view h) {
  // A bracketed host loses its brackets together with its port: "[::1]:80" gives "::1". Without a
  // port behind the bracket the text comes back as it is, so "[::1]" keeps its brackets.
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    if (end != std::string_view::npos && end + 1 < h.size() && h[end + 1] == ':') {
      return std::string(h.substr(1, end - 1));
    }
    return std::string(h);
  }
  size_t colon = h.rfind(':');
  // More than one colon without brackets is read as a bare IPv6 address, so "::1" comes back whole
  // while "n1:8443" gives "n1".
  if (colon == std::string_view::npos || h.find(':') != colon) return std::string(h);
  return std::string(h.substr(0, colon));
}

// The directory part of a cleaned rooted path ("/a/b" -> "/a", "/a" -> "/").
std::string parentDir(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return p.substr(0, slash);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that holds the pattern itself is
  // not expanded again. The pattern must not be empty, since an empty one is found at every
  // position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Removes the mount point without one trailing "/" from the front of u's path (and of its
// escaped form); false when the path does not begin with it.
bool stripMountPoint(base::http::URL& u, std::string_view mountPoint) {
  // The slash stays on the path: "/app/" taken from "/app/x" leaves "/x", and taken from "/app"
  // leaves an empty path. A mount point of "/" becomes empty here and leaves the URL alone.
  if (mountPoint.ends_with('/')) mountPoint.remove_suffix(1);
  if (mountPoint.empty()) return true;
  // The mount point may have been found for the cleaned form of the path. A path sent as
  // "/x/../app/y" does not begin with "/app" and is refused instead of being cut at the wrong
  // place.
  if (!u.Path.starts_with(mountPoint)) return false;
  u.Path.erase(0, mountPoint.size());
  // Both forms must go on describing the same path. When the escaped form spells the mount point
  // differently, the prefix cannot be cut from it, so it is dropped and Path alone counts.
  if (u.RawPath.starts_with(mountPoint)) {
    u.RawPath.erase(0, mountPoint.size());
  } else {
    u.RawPath.clear();
  }
  return true;
}

// "/f.txt" and "/f.txt/" both give "f.txt"; "/" gives an empty name.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Rewrites the Location of a directory server's answer below the mount point, once, just
// before the header goes out.
class fixLocationHeaderResponseWriter final : public base::http::ResponseWriter {
 public:
  // Keeps a reference to the wrapped writer, which must therefore outlive this one.
  fixLocationHeaderResponseWriter(base::http::ResponseWriter& inner, std::string mountPoint)
      : inner_(inner), mountPoint_(std::move(mountPoint)) {}

  base::http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override {
    fix();
    inner_.WriteHeader(code);
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    fix();
    return inner_.Write(p);
  }
  base::Error Flush() override { return inner_.Flush(); }
  base::Result<base::http::Hijacked> Hijack() override { return inner_.Hijack(); }

 private:
  void fix() {
    // WriteHeader and Write both come here, and a second pass would put the mount point in front
    // again, as in "/docs/docs/sub/". The flag is set even when there is no Location, so the first
    // call settles it.
    if (fixed_) return;
    fixed_ = true;
    std::string loc = inner_.Header().Get("Location");
    if (loc.empty()) return;
    // The server's locations are rooted at its directory; one slash joins them to the mount.
    if (mountPoint_.ends_with('/') && loc.starts_with('/')) loc.erase(0, 1);
    // With mount point "/docs/" and a Location of "/sub/", the leading slash is gone by now and
    // the result is "/docs/sub/".
    inner_.Header().Set("Location", mountPoint_ + loc);
  }

  base::http::ResponseWriter& inner_;
  std::string mountPoint_;
  bool fixed_ = false;
};

}  // namespace

std::pair<int, std::string> parseRedirectWithCode(std::string_view redirect) {
  if (redirect.size() > 3 && redirect[3] == ':') {
    int code = 0;
    bool digits = true;
    for (char c : redirect.substr(0, 3)) {
      if (c < '0' || c > '9') digits = false;
      code = code * 10 + (c - '0');
    }
    if (digits && code >= 300 && code <= 399) return {code, std::string(redirect.substr(4))};
  }
  return {302, std::string(redirect)};
}

// Prefers the path as sent, then climbs from its cleaned form towards "/". For "/app/x/y" with
// mounts "/" and "/app/" it tries "/app/x/y", "/app/x" and then "/app", each with and without a
// final slash, and stops at "/app/".
std::optional<std::string> findMountPoint(const vav::WebServerConfigView& web,
                                          std::string_view urlPath) {
  if (!web.Valid() || !web->Handlers) return std::nullopt;
  const auto& handlers = *web->Handlers;
  if (handlers.contains(std::string(urlPath))) return std::string(urlPath);
  std::string p = base::http::CleanPath(urlPath);
  if (!p.starts_with('/')) return std::nullopt;
  // Each step drops one path element, so the walk ends after at most as many steps.
  for (;;) {
    // The form with the slash is tried first, so "/app" finds a mount at "/app/", and a mount at
    // "/app/" wins over one at "/app" for the paths below both.
    if (handlers.contains(p + "/")) return p + "/";
    if (handlers.contains(p)) return p;
    if (p == "/") return std::nullopt;
    std::string parent = parentDir(p);
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

// Takes mu_ itself; code that already holds it calls the Locked form, as getServeHandler does.
std::pair<vav::WebServerConfigView, bool> LocalBackend::webServerConfig(const std::string& host,
                                                                        const std::string& service,
                                                                        uint16_t port) {
  std::lock_guard lock(mu_);
  return webServerConfigLocked(host, service, port);
}

// Needs mu_ held, since it reads serveConfig_. The bool is false when there is no config or the
// service name is malformed; otherwise it comes from the config's own lookup. With a service
// given, host plays no part.
std::pair<vav::WebServerConfigView, bool> LocalBackend::webServerConfigLocked(
    const std::string& host, const std::string& service, uint16_t port) {
  mu_.AssertHeld();
  if (!serveConfig_.Valid()) return {{}, false};
  if (!service.empty()) {
    // A service's web servers are named after it; a name without the prefix names none.
    if (!service.starts_with("svc:")) return {{}, false};
    auto nm = currentNode()->NetMap();
    // The prefix "svc:" is four characters long, so "svc:web" on port 443 in a network with the
    // suffix "net.example" looks up "web.net.example:443".
    const std::string key = joinHostPort(
        service.substr(4) + "." + types::netmap::RurerUZOSuffix(nm.get()), port);
    return serveConfig_.FindServiceWeb(larkcfg::ServiceName(service), key);
  }
  return serveConfig_.FindWeb(joinHostPort(host, port));
}

bool LocalBackend::HasFunnelForHostPort(const std::string& host, uint16_t port) {
  std::lock_guard lock(mu_);
  return serveConfig_.Valid() && serveConfig_.HasFunnelForTarget(joinHostPort(host, port));
}

std::optional<std::pair<std::shared_ptr<const vav::HTTPHandler>, std::string>>
LocalBackend::getServeHandler(const base::http::Request& r) {
  // The context names the port and service the connection came in on. Without it no web server can
  // be chosen, and the caller answers 404.
  auto sctx = serveContextOf(r.Context());
  if (!sctx) {
    logf_("[unexpected] localbackend: no serveHTTPContext in request");
    return std::nullopt;
  }
  vav::WebServerConfigView web;
  {
    // The profile's name and the web server in one hold of the lock every request takes.
    std::lock_guard lock(mu_);
    std::string host;
    // Over TLS the name comes from the handshake, the same name getTLSServeCertForPort looked up
    // for the certificate, and not from the Host header.
    if (r.TLS) {
      host = r.TLS->ServerName;
    } else {
      // The port in the Host header is dropped; the lookup below uses the port the connection was
      // made to. "n1:8443" on port 80 therefore looks for "n1.net.example:80".
      host = hostWithoutPort(r.Host);
      std::string suffix;
      vav::LoginProfileView p = pm_->CurrentProfile();
      if (p.Valid()) suffix = p->NetworkProfile.RurerUZOName;
      // Short names are completed: "n1" becomes "n1.net.example", while a full name stays. With an
      // empty suffix ends_with is true, so no stray dot is added.
      if (!host.ends_with(suffix)) host += "." + suffix;
    }
    bool ok;
    std::tie(web, ok) = webServerConfigLocked(host, sctx->ForVIPService, sctx->DestPort);
    if (!ok) return std::nullopt;
  }
  // From here on the view works without mu_, so the path walk does not hold up other requests.
  auto mount = findMountPoint(web, r.URL.Path);
  if (!mount) return std::nullopt;
  const auto& h = web->Handlers->at(*mount);
  if (!h) return std::nullopt;
  // The handler belongs to the view's record, which outlives the lookup with the view.
  return std::pair(std::shared_ptr<const vav::HTTPHandler>(web.shared(), h.get()), *mount);
}

// The first field that is set decides, in the order Text, Redirect, Path, Proxy; a handler with
// none of them answers 500.
void LocalBackend::serveWebHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  auto found = getServeHandler(r);
  if (!found) return base::http::Error(w, "404 page not found", 404);
  const auto& [h, mountPoint] = *found;
  if (!h->Text.empty()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.WriteString(h->Text);
    return;
  }
  if (!h->Redirect.empty()) {
    auto [code, target] = parseRedirectWithCode(h->Redirect);
    target = replaceAll(target, "${HOST}", r.Host);
    target = replaceAll(target, "${REQUEST_URI}", r.RequestURI);
    return base::http::Redirect(w, r, target, code);
  }
  if (!h->Path.empty()) return serveFileOrDirectory(w, r, h->Path, mountPoint);
  if (!h->Proxy.empty()) {
    std::shared_ptr<reverseProxy> p;
    {
      // The lock covers just the lookup. The copied pointer keeps the proxy object alive while it
      // answers, even if a new config takes it out of the map meanwhile.
      std::lock_guard lock(serveProxyHandlersMu_);
      if (auto it = serveProxyHandlers_.find(h->Proxy); it != serveProxyHandlers_.end()) {
        p = it->second;
      }
    }
    if (!p) return base::http::Error(w, "unknown proxy destination", 500);
    // std::move is only a cast, so r.Context() is still read from an intact request before
    // WithContext runs. Afterwards r2 is the request to use; the accepted capabilities travel to
    // the proxy in its context.
    base::http::Request r2 =
        std::move(r).WithContext(base::WithValue(r.Context(), appCapsContextKey, h->AcceptAppCaps));
    // The server closes the request's body after the handler: hand it back.
    base::Defer giveBack([&] { r.Body = std::move(r2.Body); });
    // This changes the URL of r2, so the backend sees the path below the mount point. The 404
    // covers paths that reach the mount point only once cleaned.
    if (r2.URL.Path != "/" && !stripMountPoint(r2.URL, mountPoint)) {
      return base::http::Error(w, "404 page not found", 404);
    }
    return p->ServeHTTP(w, r2);
  }
  base::http::Error(w, "empty handler", 500);
}

// Splits the configured path into a parent and a last name, opens the name beneath the parent,
// then answers by what the opened descriptor turns out to be.
void LocalBackend::serveFileOrDirectory(base::http::ResponseWriter& w, base::http::Request& r,
                                        const std::string& fileOrDir,
                                        const std::string& mountPoint) {
  // The configured path's own last step resolves beneath its directory: whoever may write there
  // must not turn the served file or folder into a link to somewhere else. Every request path
  // then resolves beneath the opened folder.
  std::string dir = fileOrDir, name;
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  // "/srv/docs" gives parent "/srv" and name "docs", "/f" gives "/" and "f", and a plain "docs" is
  // looked up in ".". For "/" itself the name stays empty.
  if (size_t slash = dir.rfind('/'); slash != std::string::npos && dir != "/") {
    name = dir.substr(slash + 1);
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  } else if (dir != "/") {
    name = dir;
    dir = ".";
  }
  auto failed = [&](const char* op, int e) {
    // EXDEV is how Linux reports a path that would leave the directory a lookup is confined to. It
    // answers like a missing file, without a log line; other errors are logged and give 500.
    if (e == ENOENT || e == ENOTDIR || e == EXDEV || e == ELOOP) {
      return base::http::Error(w, "404 page not found", 404);
    }
    logf_("error calling %s on %s: %v", op, fileOrDir,
          base::MakeError<base::PathError>(op, fileOrDir, e));
    base::http::Error(w, "an error occurred reading the file or directory", 500);
  };
  // O_PATH is enough for a directory that serves just as the starting point of a lookup, and it
  // needs no read permission on it.
  const int dirFD = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFD < 0) return failed("open", errno);
  base::Defer closeDir([dirFD] { ::close(dirFD); });
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the type check
  // below then turns it away.
  const int fd = base::http::OpenBeneath(dirFD, name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return failed("open", errno);
  base::Defer closeFD([fd] { ::close(fd); });
  struct stat st {};
  // The type, size and time are read from the open descriptor, so they describe the file that is
  // sent even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return failed("stat", errno);
  if (!S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) return base::http::Error(w, "not a file or directory", 500);
    // "/docs" under the mount "/docs/" is sent on to "/docs/" first, because the relative links of
    // a listing would otherwise resolve one level too high.
    if (mountPoint == r.URL.Path + "/") return base::http::Redirect(w, r, mountPoint, 302);
    if (mountPoint != "/" && !stripMountPoint(r.URL, mountPoint)) {
      return base::http::Error(w, "404 page not found", 404);
    }
    // The file server sees paths rooted at the folder, so its redirects lack the mount point; the
    // wrapper puts it back.
    fixLocationHeaderResponseWriter fw(w, mountPoint);
    return base::http::ServeFilesBeneath(fw, r, fd);
  }
  // A file has nothing below it: "/f.txt/extra" climbs to the mount "/f.txt" but is not equal to
  // it.
  if (r.URL.Path != mountPoint) return base::http::Error(w, "404 page not found", 404);
  // The name passed on is the mount point's, not that of the file on disk.
  base::http::ServeContent(w, r, baseName(mountPoint),
                           base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), fd, st.st_size);
}

LocalBackend::TLSCertFunc LocalBackend::getTLSServeCertForPort(uint16_t port,
                                                               const std::string& service) {
  // The returned function keeps a bare this, so the backend must outlive it. It takes mu_ through
  // webServerConfig and must run without that lock held.
  return [this, port, service](const base::tls::ClientHelloInfo& hello)
             -> base::Result<std::shared_ptr<const base::tls::Certificate>> {
    if (hello.ServerName.empty()) return std::unexpected(base::NewError("no SNI ServerName"));
    // Challenge handshakes are answered before the web server check, so they do not depend on a
    // configured name.
    if (auto [cert, ok] = getACMETLSALPNCert(hello); ok) {
      return std::make_shared<const base::tls::Certificate>(std::move(cert));
    }
    // Checking the name first means that no certificate is requested for a name the client made
    // up.
    if (!webServerConfig(hello.ServerName, service, port).second) {
      return std::unexpected(base::NewError("no webserver configured for name/port"));
    }
    return serveCertFor(hello.ServerName);
  };
}

std::function<std::optional<std::vector<std::string>>(const base::tls::ClientHelloInfo&)>
LocalBackend::serveTLSConfig(std::vector<std::string> protos) {
  return [this, protos = std::move(protos)](const base::tls::ClientHelloInfo& hello)
             -> std::optional<std::vector<std::string>> {
    auto [proto, ok] = getACMETLSALPNProto(hello);
    if (!ok) return std::nullopt;
    logf_("serve: accepting ACME tls-alpn-01 challenge for %q", hello.ServerName);
    // The challenge protocol goes in front of the usual ones, for this handshake alone; other
    // handshakes get nullopt.
    std::vector<std::string> out{std::move(proto)};
    out.insert(out.end(), protos.begin(), protos.end());
    return out;
  };
}

base::Result<std::shared_ptr<const base::tls::Certificate>> LocalBackend::serveCertFor(
    const std::string& name, std::optional<base::Duration> minValidity) {
  // Getting a certificate may take long, so the wait is bounded at 60 seconds for the handshake
  // that asked.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60 * base::Second);
  auto pair = minValidity ? GetCertPEMWithValidity(ctx, name, *minValidity) : GetCertPEM(ctx, name);
  cancel();
  if (!pair) return std::unexpected(pair.error());
  auto kp = base::tls::X509KeyPair(
      std::string_view(reinterpret_cast<const char*>(pair->CertPEM.data()), pair->CertPEM.size()),
      std::string_view(reinterpret_cast<const char*>(pair->KeyPEM.data()), pair->KeyPEM.size()));
  if (!kp) return std::unexpected(kp.error());
  return std::make_shared<const base::tls::Certificate>(std::move(*kp));
}

// Returns null when there is no config or nothing is set for the port. The view is copied under
// mu_ and used after the lock is released.
LocalBackend::TCPConnHandler LocalBackend::tcpHandlerForServe(uint16_t dport,
                                                              const base::netip::AddrPort& src,
                                                              std::shared_ptr<const funnelFlow> f) {
  vav::ServeConfigView sc;
  {
    std::lock_guard lock(mu_);
    sc = serveConfig_;
  }
  if (!sc.Valid()) return nullptr;
  auto [tcph, ok] = sc.FindTCP(dport);
  if (!ok) return nullptr;
  // The empty service name makes later web lookups go by host name instead of by service.
  serveHTTPContext sctx{.SrcAddr = src, .ForVIPService = "", .DestPort = dport, .Rurazo = std::move(f),
                        .Who = nullptr};
  return tcpHandlerForServeTCP(tcph, dport, src, std::move(sctx), "");
}

}  // namespace ipnlocal
