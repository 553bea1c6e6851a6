/*
 * Opens a tunnel to a TCP address through a proxy: dial the ACE server, run a TLS handshake over
 * that connection, send CONNECT inside it and read the answer. Dial drives these steps in order;
 * ReadConnectResponse gathers bytes until headerEnd finds the blank line, then has parseHeader
 * check them. Until the answer has been read, a context watcher may close the raw connection to
 * break off a blocked step, so Dial has to disarm it before handing the TLS connection to the
 * caller.
 */
#include "net/ace/ace.h"

#include <atomic>
#include <cctype>

#include "base/format.h"
#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "base/tls/tls.h"

namespace net::ace {

using base::Errorf;
using base::NewError;
using base::Unexpected;

namespace {

constexpr size_t kMaxHeader = 64 << 10;

// The offset just past the blank line that ends the header in s, or npos.
size_t headerEnd(std::string_view s) {
  // Lines may end in CRLF or a bare LF. An empty first line does not end the header, so "\r\n\r\n"
  // gives 4 rather than 2, and parseHeader then rejects the empty status line.
  for (size_t start = 0;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) return nl;
    std::string_view line = s.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() && start > 0) return nl + 1;
    start = nl + 1;
  }
}

base::Result<ConnectResponse> parseHeader(std::string_view head) {
  size_t nl = head.find('\n');
  std::string_view line = head.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // "HTTP/1.1 200 Connection established"
  size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  if (sp == std::string_view::npos || proto.size() != 8 || !proto.starts_with("HTTP/") ||
      !std::isdigit(uint8_t(proto[5])) || proto[6] != '.' || !std::isdigit(uint8_t(proto[7])))
    return Unexpected(Errorf("malformed HTTP response %q", line));
  std::string_view status = line.substr(sp + 1);
  while (status.starts_with(' ')) status.remove_prefix(1);
  // Without a reason phrase find gives npos and substr takes the rest, so "HTTP/1.0 200" still
  // yields the code "200".
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !std::isdigit(uint8_t(code[0])) || !std::isdigit(uint8_t(code[1])) ||
      !std::isdigit(uint8_t(code[2])))
    return Unexpected(Errorf("malformed HTTP status code %q", code));
  ConnectResponse r;
  r.StatusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  r.Status = std::string(status);
  // The fields are not used, but each must be one.
  for (size_t start = nl + 1; start < head.size();) {
    size_t e = head.find('\n', start);
    std::string_view f = head.substr(start, e - start);
    if (f.ends_with('\r')) f.remove_suffix(1);
    if (f.empty()) break;
    if (f.find(':') == std::string_view::npos || f.starts_with(' ') || f.starts_with('\t'))
      return Unexpected(Errorf("malformed MIME header line: %s", f));
    start = e + 1;
  }
  return r;
}

}  // namespace

base::Result<ConnectResponse> ReadConnectResponse(base::io::Reader& r) {
  std::string buf;
  char chunk[kConnectReadBuffer];
  for (int empty = 0;;) {
    auto n = r.Read(std::span(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
    // Append before looking at n.err: a read may deliver its last bytes together with an error,
    // and a header completed by them still counts.
    buf.append(chunk, n.n);
    const size_t end = headerEnd(buf);
    if (end != std::string_view::npos) {
      auto resp = parseHeader(std::string_view(buf).substr(0, end));
      if (!resp) return resp;
      resp->Buffered = buf.size() - end;
      return resp;
    }
    // Tested only after the search has failed: with full 4096-byte reads the 16th, at 65536 bytes,
    // still passes and the 17th, at 69632, is refused.
    if (buf.size() > kMaxHeader) return Unexpected(NewError("response header too large"));
    if (n.err) {
      if (n.err == base::io::ErrEOF) return Unexpected(base::io::ErrUnexpectedEOF);
      return Unexpected(n.err);
    }
    if (n.n == 0 && ++empty == 100) return Unexpected(base::io::ErrNoProgress);
  }
}

std::string Dialer::Target() const {
  const std::string host = ACEHostIP ? ACEHostIP->String() : ACEHost;
  return base::net::JoinHostPort(host, std::to_string(ACEPort ? ACEPort : 443));
}

base::Result<std::unique_ptr<base::net::Conn>> Dialer::Dial(const base::Context& ctx,
                                                            std::string_view network,
                                                            std::string_view address) const {
  if (network != "tcp") return Unexpected(NewError("only TCP is supported"));
  auto raw = NetDialer ? NetDialer(ctx, "tcp", Target()) : base::net::Dial(ctx, "tcp", Target());
  if (!raw) return raw;
  // Shared with the watcher, which closes it when ctx ends first; the flag says who owns it.
  std::shared_ptr<base::net::Conn> tcp(std::move(*raw));
  auto taken = std::make_shared<std::atomic<bool>>(false);
  std::function<bool()> stopWatch = base::AfterFunc(ctx, [tcp, taken] {
    if (!taken->exchange(true)) tcp->Close();
  });
  bool disarmed = false;
  // The exit for every failure after the dial. The context's error replaces err because a close by
  // the watcher shows up here as an I/O error that would hide the cause.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<base::net::Conn>> {
    if (!disarmed) stopWatch();
    if (ctx.Err()) err = ctx.Err();
    tcp->Close();
    return Unexpected(err);
  };

  base::tls::Config cfg;
  cfg.ServerName = ACEHost;
  std::unique_ptr<base::tls::Conn> tc = base::tls::Client(
      std::make_unique<base::net::ForwardingConn<std::shared_ptr<base::net::Conn>>>(tcp), cfg);
  if (base::Error err = tc->Handshake(ctx)) return fail(err);
  const std::string req =
      base::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", address, ACEHost);
  if (auto w = tc->WriteString(req); w.err) return fail(w.err);
  auto resp = ReadConnectResponse(*tc);
  if (!resp) return fail(Errorf("reading CONNECT response: %w", resp.error()));

  const bool stopped = stopWatch();
  disarmed = true;
  // A false stopped means the callback could no longer be held back, and a flag already set means
  // it has claimed the connection; both count as closed. Setting the flag here makes the
  // connection the caller's, whatever happens to ctx afterwards.
  if (!stopped || taken->exchange(true)) return fail(ctx.Err() ? ctx.Err() : base::net::ErrClosed);
  if (resp->StatusCode != 200) return fail(Errorf("ACE CONNECT response: %s", resp->Status));
  // These bytes are already taken out of tc, so a reader of the returned connection would miss
  // them.
  if (resp->Buffered > 0)
    return fail(Errorf("unexpected %d bytes of buffered data after ACE CONNECT", resp->Buffered));
  return std::unique_ptr<base::net::Conn>(std::move(tc));
}

}  // namespace net::ace
