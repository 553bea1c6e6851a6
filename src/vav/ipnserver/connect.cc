// The CONNECT tunnel to the log host: clients that cannot reach it themselves (the GUI behind a
// firewall that only lets the service out) relay through the daemon, to that one target only.
#include <thread>

#include "base/chan.h"
#include "base/http/handler.h"
#include "base/io/io.h"
#include "logpolicy/logpolicy.h"
#include "net/netns/netns.h"
#include "vav/ipnserver/server.h"

namespace ipnserver {

namespace {

// The log dialer: the interface-bound system dialer, tried again after a failure.
logpolicy::DialFunc logDialer(types::logger::Logf logf,
                              const std::shared_ptr<net::netmon::Monitor>& netMon) {
  std::shared_ptr<net::netns::Dialer> d = net::netns::NewDialer(logf, netMon);
  auto direct = [d](const base::Context& ctx, std::string_view network, std::string_view addr) {
    return d->DialContext(ctx, network, addr);
  };
  logpolicy::DialDeps deps;
  deps.Direct = direct;
  deps.Bootstrap = direct;
  return logpolicy::MakeDialFunc(std::move(deps), logf);
}

// Copies src to dst until either side fails; reports on done.
void copyTo(base::net::Conn& dst, base::net::Conn& src, base::Chan<int>& done) {
  base::io::Copy(dst, src);
  done.Send(0);
}

}  // namespace

void Server::handleProxyConnectConn(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string host = logpolicy::LogHost();
  std::string want = host.find(':') != std::string::npos ? "[" + host + "]:443" : host + ":443";
  if (r.RequestURI != want) {
    logf_("invalid CONNECT target %q; want %q", r.RequestURI, want);
    base::http::Error(w, "Bad CONNECT target.", 403);
    return;
  }
  auto dialed = logDialer(logf_, netMon_)(r.Context(), "tcp", want);
  if (!dialed) {
    logf_("error CONNECT dialing %v: %v", want, dialed.error());
    base::http::Error(w, "Connect failure", 502);
    return;
  }
  std::shared_ptr<base::net::Conn> back(std::move(*dialed));
  auto hj = w.Hijack();
  if (!hj) {
    if (hj.error() == base::http::ErrNotSupported) {
      base::http::Error(w, "CONNECT hijack unavailable", 500);
    } else {
      logf_("CONNECT hijack: %v", hj.error());
    }
    back->Close();
    return;
  }
  std::shared_ptr<base::net::Conn> client(std::move(hj->Conn));
  if (auto wr = client->WriteString("HTTP/1.1 200 OK\r\n\r\n"); wr.err) {
    client->Close();
    back->Close();
    return;
  }
  auto done = std::make_shared<base::Chan<int>>(2);
  std::thread([client, back, done] { copyTo(*client, *back, *done); }).detach();
  std::thread([client, back, done, buffered = std::move(hj->Buffered)] {
    // What the HTTP server read ahead from the client comes first.
    if (!buffered.empty() && back->WriteString(buffered).err) {
      done->Send(0);
      return;
    }
    copyTo(*back, *client, *done);
  }).detach();
  done->Recv();
  client->Close();
  back->Close();
}

}  // namespace ipnserver
