// debug localapi, local-creds, watch-vav, metrics and daemon-logs: raw LocalAPI requests, the
// LocalAPI proxy on loopback TCP and the daemon's live streams.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/net/limit_listener.h"
#include "base/net/net.h"
#include "base/rand.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/debug.h"
#include "cmd/larkspire/cli/diag.h"
#include "vav/notify.h"

namespace cmd::larkspire::cli {
namespace {

using CommandPtr = std::shared_ptr<Command>;
using Args = std::vector<std::string>;

// Host part of the absolute URLs that runLocalAPI and forwardToDaemon build. Both send their
// request through localClient().DoLocalRequest.
constexpr std::string_view kPseudoHost = "local-larkspired.sock";

base::Error writeLive(base::io::Writer& w, std::string_view s) { return debugWrite(w, s); }

// Makes a command with its name, help texts and an empty flag set. The caller still has to
// register its flags on c->Flags and set Exec.
CommandPtr newSub(std::string name, std::string usage, std::string shortHelp) {
  auto c = std::make_shared<Command>();
  c->Name = std::move(name);
  c->ShortUsage = std::move(usage);
  c->ShortHelp = std::move(shortHelp);
  c->Flags = newFlagSet(c->Name, StartStderr);
  return c;
}

// Tells a leading HTTP method from a path by its form alone: capital letters A to Z, at most seven
// of them, which is the length of OPTIONS. DELETE passes; status and v0/status do not, so
// parseLocalAPIArgs takes those as paths.
bool isMethod(std::string_view s) {
  if (s.size() > 7) return false;
  for (char ch : s)
    if (ch < 'A' || ch > 'Z') return false;
  return true;
}

// Writes the response as it looks in HTTP/1: status line, one line for each header value, a blank
// line, then the body. The head is built as one string, and the body is not copied if writing the
// head fails.
base::Error dumpResponse(base::io::Writer& w, base::http::Response& r) {
  std::string head = base::Sprintf("%s %s\r\n", r.Proto, r.Status);
  for (const auto& [k, vs] : r.Header)
    for (const auto& v : vs) head += k + ": " + v + "\r\n";
  if (base::Error err = writeLive(w, head + "\r\n")) return err;
  return base::io::Copy(w, *r.Body).err;
}

// The proxy's bounds: a few dozen connections in all (each holds a server thread), headers and
// bodies of the LocalAPI's size, and no connection kept by a client that sends nothing.
constexpr base::net::ConnLimiter::Limits kCredsConns{.PerClient = 16, .Total = 64};
// 16 KiB of headers and, on the next line, 64 MiB of body; serveLocalCreds hands both to the
// server.
constexpr size_t kCredsMaxHeader = 16 << 10;
constexpr int64_t kCredsMaxBody = 64 << 20;

// Whether the process pid holds the socket named want ("socket:[inode]").
bool holdsSocket(const std::filesystem::path& proc, const std::string& want) {
  // Errors end the walk through ec instead of throwing. A process that has exited, or whose fd
  // directory may not be read, therefore counts as not holding the socket.
  std::error_code ec;
  for (std::filesystem::directory_iterator fd(proc / "fd", ec), end; !ec && fd != end;
       fd.increment(ec)) {
    char link[64];
    // readlink adds no terminating zero, so the comparison uses the returned length. The longest
    // name wanted, with a 20-digit inode, has 29 characters and fits in the buffer.
    const ssize_t n = ::readlink(fd->path().c_str(), link, sizeof link);
    if (n > 0 && std::string_view(link, size_t(n)) == want) return true;
  }
  return false;
}

// Finds the process of uid that holds a socket: the key that bounds what one local client
// holds. The processes found last are asked first, so that a flood of one process costs a look
// at its own descriptors per connection rather than a walk of every process. Used by the
// accepting thread only.
class socketOwners {
 public:
  // Returns "pid N" for the first process found holding the socket, so all connections of one
  // process share a key. The recent processes are tried before /proc is walked.
  std::string Key(uint64_t inode, uint32_t uid) {
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    for (const auto& pid : recent_)
      if (holdsSocket("/proc/" + pid, want)) return "pid " + pid;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      // /proc also holds entries that are not processes; only names made up entirely of digits are
      // pids.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st {};
      // Passing over other users' processes here saves reading their descriptor lists. A process
      // that ended since the directory was read fails the stat and is passed over too.
      if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
      if (!holdsSocket(it->path(), want)) continue;
      // The newest find goes to the front and the list is cut to four, so the quick check in front
      // of the walk stays short.
      recent_.insert(recent_.begin(), pid);
      if (recent_.size() > 4) recent_.pop_back();
      return "pid " + pid;
    }
    // No process was found, for example because the holder closed the socket in the meantime. The
    // inode then serves as the key, and the connection counts as a client of its own.
    return "inode " + std::to_string(inode);
  }

 private:
  std::vector<std::string> recent_;
};

// Accepts only the connections of one uid, each counted against the bounds of the process that
// made it; others are closed before anything reads them.
class uidListener final : public base::net::Listener {
 public:
  uidListener(std::unique_ptr<base::net::Listener> ln, uint32_t uid)
      : ln_(std::move(ln)),
        uid_(uid),
        limits_(std::make_shared<base::net::ConnLimiter>(kCredsConns)) {}
  // Loops until a connection passes both checks, the uid and the process's bounds. Only an error
  // of the inner listener ends the loop without a connection, which is how closing it ends the
  // server's accept loop.
  base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return c;
      auto owner = tcpPeerOwner((*c)->LocalAddr().String(), (*c)->RemoteAddr().String());
      // A failed lookup is handled like a foreign uid: without a known owner the connection is
      // closed, and the listener goes on to the next one.
      if (!owner || owner->uid != uid_) {
        (void)(*c)->Close();
        continue;
      }
      // The connection is handed over to the limiter. If the limiter does not admit it, the loop
      // simply accepts the next one, so a client over its bound does not stop the listener.
      if (auto admitted = limits_->Admit(std::move(*c), owners_.Key(owner->inode, uid_)))
        return admitted;
    }
  }
  base::Error Close() override { return ln_->Close(); }
  base::net::Addr LocalAddr() const override { return ln_->LocalAddr(); }

 private:
  std::unique_ptr<base::net::Listener> ln_;
  uint32_t uid_;
  std::shared_ptr<base::net::ConnLimiter> limits_;
  socketOwners owners_;
};

// The incoming request's body lent to the outgoing request: the server closes it itself.
class lentBody final : public base::io::ReadCloser {
 public:
  explicit lentBody(base::io::Reader& r) : r_(r) {}
  base::io::IoResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
  // Does nothing, because the outgoing request owns this wrapper but not the reader under it. The
  // reader must outlive the wrapper, which holds here since forwardToDaemon finishes the exchange
  // before it returns.
  base::Error Close() override { return nullptr; }

 private:
  base::io::Reader& r_;
};

// Repeats the incoming request towards the daemon with the same method, path, query, headers and
// body, and copies the answer back. It does no checking itself: the handler in serveLocalCreds
// must have authorized the request first.
void forwardToDaemon(base::http::ResponseWriter& w, base::http::Request& in) {
  std::string uri = in.URL.Path;
  if (!in.URL.RawQuery.empty()) uri += "?" + in.URL.RawQuery;
  if (!uri.starts_with('/')) uri = "/" + uri;
  auto req = base::http::NewRequest(in.Context(), in.Method,
                                    base::Sprintf("http://%s%s", kPseudoHost, uri));
  if (!req) return base::http::Error(w, "bad request", 400);
  req->Header = in.Header.Clone();
  // This header carries the proxy's own token, which localCredsAuthorized has already used; it is
  // meant for the proxy and is not passed on.
  req->Header.Del("Authorization");
  if (in.Body) req->Body = std::make_unique<lentBody>(*in.Body);
  req->ContentLength = in.ContentLength;
  auto resp = localClient().DoLocalRequest(*req);
  if (!resp) return base::http::Error(w, "Bad Gateway", 502);
  // Add rather than Set keeps headers that occur more than once. They have to be in place before
  // WriteHeader, which sends them along with the status.
  for (const auto& [k, vs] : resp->Header)
    for (const auto& v : vs) w.Header().Add(k, v);
  w.WriteHeader(resp->StatusCode);
  (void)base::io::Copy(w, *resp->Body);
  (void)resp->Body->Close();
}

// Sends one request and copies the answer's body to stdout. The remarks starting with # go to
// stderr, so stdout can be piped into another program.
base::Error runLocalAPI(const Args& args, bool verbose) {
  auto call = parseLocalAPIArgs(args);
  if (!call) return call.error();
  std::string body = call->body;
  // Only a body of exactly "-" means stdin. It is read to its end before the request is built, so
  // the body is sent as one string.
  if (call->hasBody && body == "-") {
    writeLive(*Stderr, "# reading request body from stdin...\n");
    auto in = readAllStdin();
    if (!in) return base::Errorf("reading Stdin: %q", in.error().String());
    body = std::move(*in);
  }
  const std::string url = base::Sprintf("http://%s%s", kPseudoHost, call->path);
  auto req = call->hasBody
                 ? base::http::NewRequestWithString(base::Background(), call->method, url, body)
                 : base::http::NewRequest(base::Background(), call->method, url);
  if (!req) return req.error();
  writeLive(*Stderr, base::Sprintf("# doing request %s %s\n", call->method, call->path));
  auto resp = localClient().DoLocalRequest(*req);
  if (!resp) return resp.error();
  const bool ok = resp->StatusCode >= 200 && resp->StatusCode <= 299;
  base::Error err;
  if (verbose) {
    err = dumpResponse(*Stdout, *resp);
  } else {
    if (!ok) writeLive(*Stderr, base::Sprintf("# Response status %s\n", resp->Status));
    err = base::io::Copy(*Stdout, *resp->Body).err;
  }
  (void)resp->Body->Close();
  // The body has been printed by now, also for a refusal, since it often says why. A status
  // outside 200 to 299 takes precedence over an error in copying the body.
  if (!ok) return base::NewError(resp->Status);
  return err;
}

// Prints the metrics text once, or with watch fetches it every second and prints what changed. The
// map last lives as long as the loop, and the first pass only fills it, so nothing appears before
// the second fetch.
base::Error runMetrics(const base::Context& ctx, bool watch) {
  auto m = localClient().DaemonMetrics(ctx);
  if (!m) return m.error();
  if (!watch) return writeLive(*Stdout, *m);
  std::map<std::string, int64_t> last;
  for (;;) {
    if (base::Error err = writeLive(*Stdout, metricsWatchPass(*m, last))) return err;
    // The wait ends early when the context is done, and the context's error is then the command's
    // result.
    if (ctx.WaitFor(base::Second)) return ctx.Err();
    m = localClient().DaemonMetrics(ctx);
    if (!m) return m.error();
  }
}

// Reads a stream of JSON records that may be split anywhere across reads. The decoder is asked
// first and the stream is read only when it needs more, so several records arriving in one read
// are all printed before the next read.
base::Error runDaemonLogs(const base::Context& ctx, const daemonLogOptions& o) {
  auto s = localClient().LarkDaemonLogs(ctx);
  if (!s) return s.error();
  base::json::Decoder dec;
  for (;;) {
    base::json::RawMessage rec;
    base::Error err = dec.Decode(rec);
    if (err == base::json::ErrNeedMore) {
      uint8_t buf[16 << 10];
      auto rd = (*s)->Read(buf);
      if (rd.n > 0) dec.Feed(std::string_view(reinterpret_cast<const char*>(buf), rd.n));
      // Bytes that come together with an error are decoded first; the error counts once a read
      // brings no bytes. The end of the stream is reported as the JSON decoder's end-of-input
      // error.
      if (rd.err && rd.n == 0) {
        (void)(*s)->Close();
        return rd.err == base::io::ErrEOF ? base::json::ErrEOF : rd.err;
      }
      continue;
    }
    if (err) {
      (void)(*s)->Close();
      return err;
    }
    std::string line = formatDaemonLogRecord(rec.bytes(), o, &err);
    if (err) {
      (void)(*s)->Close();
      return err;
    }
    // Records that formatDaemonLogRecord filters out come back as an empty string with no error,
    // so the loop carries on past them.
    writeLive(ProcessStdout(), line);
  }
}

struct logRozoder {
  std::string client_time;
  LK_RECORD(logRozoder, LK_FIELD(client_time));
};
// The fields of a daemon log record that are shown. The member rz is read from the JSON key
// "rozoder", and v starts at 0, the level that is shown even without the verbose flag.
struct logRecord {
  std::string text;
  int64_t v = 0;
  logRozoder rz;
  LK_RECORD(logRecord, LK_FIELD(text), LK_FIELD(v), LK_FIELD(rz, "rozoder"));
};

}  // namespace

// Splits the arguments into an optional method, a path and an optional body. The method is GET
// unless the first argument looks like one; arguments after the body are ignored.
base::Result<localAPICall> parseLocalAPIArgs(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  if (args.empty()) return base::Unexpected(base::NewError("expected at least one argument"));
  localAPICall c;
  c.method = "GET";
  if (isMethod(args[0])) {
    c.method = args[0];
    args.erase(args.begin());
    if (args.empty())
      return base::Unexpected(base::NewError("expected at least one argument after method"));
  }
  c.path = args[0];
  // Short paths are completed: status becomes /localapi/v0/status, and v0/status, which names its
  // version, becomes /localapi/v0/status as well. A path that already starts with /localapi/ stays
  // as it is.
  if (!c.path.starts_with("/localapi/"))
    c.path = (c.path.find('/') == std::string::npos ? "/localapi/v0/" : "/localapi/") + c.path;
  if (args.size() > 1) {
    c.body = args[1];
    // Kept apart from the text so that an empty body given on the command line still differs from
    // no body at all.
    c.hasBody = true;
  }
  return c;
}

// Turns the command's flags into the bus subscription mask. NotifyNoNetMap is set whatever the
// flags say, and the initial flag alone stands for two bits, state and prefs.
uint64_t watchVAVMask(const watchVAVFlags& f) {
  uint64_t m = uint64_t(vav::NotifyNoNetMap);
  const std::pair<bool, vav::NotifyWatchOpt> bits[] = {
      {f.initial, vav::NotifyInitialState | vav::NotifyInitialPrefs},
      {f.engineUpdates, vav::NotifyWatchEngineUpdates},
      {f.initialDriveShares, vav::NotifyInitialDriveShares},
      {f.initialOutgoingFiles, vav::NotifyInitialOutgoingFiles},
      {f.initialHealth, vav::NotifyInitialHealthState},
      {f.healthActions, vav::NotifyHealthActions},
      {f.initialSuggestedExitNode, vav::NotifyInitialSuggestedExitNode},
      {f.initialClientVersion, vav::NotifyInitialClientVersion},
      {f.peerChanges, vav::NotifyPeerChanges},
      {f.initialStatus, vav::NotifyInitialStatus},
      {f.peerPatches, vav::NotifyPeerPatches},
      {f.peerWireGuardState, vav::NotifyPeerWireGuardState},
  };
  for (const auto& [on, bit] : bits)
    if (on) m |= uint64_t(bit);
  return m;
}

// now - old with its sign, exact for any two int64 readings (the difference of two counters at
// the ends of the range does not fit in an int64).
static std::string signedDelta(int64_t now, int64_t old) {
  const __int128 d = __int128(now) - old;
  // Negating after the conversion to unsigned gives the magnitude. For the largest int64 less the
  // smallest it is 18446744073709551615, which needs more than 64 signed bits.
  unsigned __int128 mag = d < 0 ? -(unsigned __int128)d : (unsigned __int128)d;
  std::string digits;
  // A do-while, so that zero still yields one digit.
  do {
    digits.insert(digits.begin(), char('0' + int(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  return (d < 0 ? "-" : "+") + digits;
}

// Compares one metrics text with the readings in last, updates last and returns a line for each
// changed value, in the order of the text. A name seen for the first time is only recorded, so a
// pass over an empty map returns "". Names that vanish from the text keep their last reading.
std::string metricsWatchPass(std::string_view text, std::map<std::string, int64_t>& last) {
  struct change {
    std::string name;
    int64_t old, now;
  };
  std::vector<change> changes;
  size_t width = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its newline: the line is then all that remains, and text becomes
    // empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // An overlong line ends the pass, but the changes gathered before it are still reported.
    if (line.size() > 65536) break;
    line = trimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // Only lines of the form "name value" count; a line with a third field, such as a timestamp,
    // is skipped.
    if (fields.size() != 2) continue;
    int64_t v = 0;
    std::string_view num = fields[1];
    const bool neg = num.starts_with('-');
    if (neg || num.starts_with('+')) num.remove_prefix(1);
    bool ok = !num.empty();
    for (char ch : num) ok = ok && ch >= '0' && ch <= '9';
    // A value that is not a plain whole number, such as 1.5, leaves v at 0.
    if (ok) {
      __int128 acc = 0;
      for (char ch : num) {
        acc = acc * 10 + (ch - '0');
        // Stopping just past 2^64 keeps acc far from the limits of __int128 however many digits
        // follow. The value is already outside int64 by then, so it is clamped: twenty nines
        // become INT64_MAX, and with a minus sign INT64_MIN.
        if (acc > (__int128(1) << 64)) break;
      }
      if (neg) acc = -acc;
      v = acc > INT64_MAX ? INT64_MAX : acc < INT64_MIN ? INT64_MIN : int64_t(acc);
    }
    const std::string name(fields[0]);
    auto it = last.find(name);
    if (it != last.end() && it->second == v) continue;
    if (it != last.end()) {
      changes.push_back({name, it->second, v});
      width = std::max(width, name.size());
      it->second = v;
    } else {
      last.emplace(name, v);
    }
  }
  if (changes.empty()) return "";
  std::string s;
  // Names are padded to the longest changed name and deltas to five columns. With a width of 3, a
  // counter "a" going from 5 to 8 gives "a", three spaces, "   +3 => 8". An empty line closes the
  // pass.
  for (const auto& c : changes)
    s += base::Sprintf("%-*s %5s => %v\n", int(width), c.name, signedDelta(c.now, c.old), c.now);
  return s + "\n";
}

// Returns the line to print, or "" for a record with blank text or a level above o.verbose: at
// verbose 1, a record with v 2 is dropped. Since "" is also the result on failure, callers must
// look at err, which is set on every call.
std::string formatDaemonLogRecord(std::string_view record, const daemonLogOptions& o,
                                  base::Error* err) {
  logRecord r;
  *err = base::json::Unmarshal(record, r);
  if (*err) return "";
  const std::string_view text = trimSpace(r.text);
  if (text.empty() || r.v > o.verbose) return "";
  if (o.time && !r.rz.client_time.empty()) return base::Sprintf("%s %s\n", r.rz.client_time, text);
  return std::string(text) + "\n";
}

// Checks HTTP Basic credentials of which only the password matters; any user name will do, as in
// curl's "-u :token". An empty token authorizes nobody.
bool localCredsAuthorized(std::string_view authorization, std::string_view host,
                          std::string_view listenAddr, std::string_view token) {
  // Host must be the exact address and port the proxy listens on. A request that reached it under
  // another host name is refused even with the right token.
  if (host != listenAddr || token.empty()) return false;
  constexpr std::string_view kBasic = "Basic ";
  if (!authorization.starts_with(kBasic)) return false;
  auto dec = base::Base64::Std.Decode(authorization.substr(kBasic.size()));
  if (!dec) return false;
  const std::string_view cred(reinterpret_cast<const char*>(dec->data()), dec->size());
  // The first colon ends the user name, so any later colon belongs to the password.
  const size_t colon = cred.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view pass = cred.substr(colon + 1);
  if (pass.size() != token.size()) return false;
  // Differences are gathered over the full length instead of stopping at the first one, so the
  // time taken does not tell how many leading characters were right.
  unsigned char diff = 0;
  for (size_t i = 0; i < pass.size(); i++) diff |= pass[i] ^ token[i];
  return diff == 0;
}

// Asks the kernel over a sock_diag netlink socket which uid and inode belong to the client's end
// of a local TCP connection. Both addresses are as the accepting side sees them, and they are
// swapped in the query because the client's socket has them the other way round.
base::Result<tcpOwner> tcpPeerOwner(std::string_view local, std::string_view remote) {
  auto l = base::netip::ParseAddrPort(local);
  auto r = base::netip::ParseAddrPort(remote);
  if (!l || !r) return base::Unexpected(base::NewError("sock_diag: not a TCP address"));
  const bool v4 = r->Addr().Unmap().Is4() && l->Addr().Unmap().Is4();
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is accepted, so a client that has already begun to close its end can still be
  // matched.
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is the remote end, its destination the listener's end.
  msg.req.id.idiag_sport = htons(r->Port());
  msg.req.id.idiag_dport = htons(l->Port());
  // The kernel normally compares a socket cookie too; these values tell it that none is known and
  // that the addresses and ports decide.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const auto put = [v4](uint32_t* dst, const base::netip::Addr& a) {
    if (v4) {
      const auto b = a.Unmap().As4();
      // IPv4 fills only the first of the four address words; the rest stay zero from the
      // initialization of msg.
      std::memcpy(dst, b.data(), 4);
    } else {
      const auto b = a.As16();
      std::memcpy(dst, b.data(), 16);
    }
  };
  put(msg.req.id.idiag_src, r->Addr());
  put(msg.req.id.idiag_dst, l->Addr());
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Unexpected(base::Errorf("sock_diag: %s", strerror(errno)));
  // Closes the netlink socket on every return below, the error returns included.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } atEnd{fd};
  // Bounds the wait for the answer to two seconds, since the accepting thread would otherwise be
  // held up here. When it runs out, recv fails and the caller gets an error.
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return base::Unexpected(base::Errorf("sock_diag: send: %s", strerror(errno)));
  alignas(nlmsghdr) uint8_t buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return base::Unexpected(base::Errorf("sock_diag: recv: %s", strerror(errno)));
  size_t left = size_t(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
    // The length is checked before the payload is read as an inet_diag_msg, so a short message is
    // passed over.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return tcpOwner{d->idiag_uid, d->idiag_inode};
  }
  return base::Unexpected(base::NewError("sock_diag: connection not found"));
}

// Runs the proxy until ctx ends or the server stops, and returns an error only if it cannot
// listen. Port 0 lets the system choose a port, so the address is read back from the listener and
// used both for the announcement and for the Host check.
base::Error serveLocalCreds(const base::Context& ctx, const localCredsOptions& o) {
  auto ln = base::net::Listen("tcp", "localhost:0");
  if (!ln) return ln.error();
  const std::string addr = (*ln)->LocalAddr().String();
  uint8_t raw[24];
  base::CryptoRandom(raw);
  // 24 random bytes make a token of 48 hex digits, new for each run.
  const std::string token = base::HexEncode(std::span<const uint8_t>(raw));
  // Declared before srv and so destroyed after it: the server must not outlive the listener it was
  // given.
  uidListener limited(std::move(*ln), o.uid);
  base::http::Server srv;
  srv.ReadHeaderTimeout = 5 * base::Second;
  srv.IdleTimeout = 30 * base::Second;
  srv.MaxHeaderBytes = kCredsMaxHeader;
  srv.MaxBodyBytes = kCredsMaxBody;
  // No HTTP/2 streams beyond one per connection: each stream would take a pool thread.
  srv.MaxConcurrentStreams = 1;
  srv.Handler = [addr, token](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!localCredsAuthorized(r.Header.Get("Authorization"), r.Host, addr, token)) {
      w.Header().Set("WWW-Authenticate", "Basic realm=\"LocalAPI\"");
      return base::http::Error(w, "unauthorized", 401);
    }
    forwardToDaemon(w, r);
  };
  // The listener is already open at this point, so a client that connects as soon as it learns the
  // address waits in the queue until Serve accepts it.
  if (o.announce) o.announce(addr, token);
  // Serve blocks, so the end of ctx has to close the server from outside to make it return.
  auto stop = base::AfterFunc(ctx, [&srv] { (void)srv.Close(); });
  (void)srv.Serve(limited);
  // The callback refers to srv, a local, so it is unregistered before srv goes away.
  stop();
  return nullptr;
}

CommandPtr debugLocalAPICmd() {
  // Static because the flag set keeps a pointer to it after this function has returned; Exec reads
  // it once the flags are parsed. The other commands below keep their flags the same way.
  static bool verbose = false;
  auto c = newSub("localapi", "larkspire debug localapi [<method>] <path> [<body| \"-\">]",
                  "Call a LocalAPI method directly");
  c->Flags->BoolVar(&verbose, "v", false, "verbose; dump HTTP headers");
  c->Exec = [](const base::Context&, const Args& args) { return runLocalAPI(args, verbose); };
  return c;
}

CommandPtr debugLocalCredsCmd() {
  auto c = newSub("local-creds", "larkspire debug local-creds",
                  "Print how to access Larkspire LocalAPI");
  c->Exec = [](const base::Context& ctx, const Args&) -> base::Error {
    localCredsOptions o;
    // The proxy serves the user who started it: uidListener closes connections made under any
    // other uid.
    o.uid = uint32_t(::geteuid());
    o.announce = [](const std::string& addr, const std::string& token) {
      writeLive(ProcessStdout(), base::Sprintf("Serving LocalAPI proxy on http://%s\n", addr));
      writeLive(ProcessStdout(),
                base::Sprintf("curl.exe -u :%s http://%s/localapi/v0/status\n", token, addr));
      writeLive(ProcessStdout(), "Ctrl+C to stop");
    };
    if (base::Error err = serveLocalCreds(ctx, o)) {
      stdLogf("")("%v", err);
      fatalMessage("");
    }
    return nullptr;
  };
  return c;
}

CommandPtr debugWatchVAVCmd() {
  // Peer changes and peer patches are on by default, so a run without flags subscribes to these
  // two and to NotifyNoNetMap.
  static watchVAVFlags f;
  auto c = newSub("watch-vav", "larkspire debug watch-vav", "Subscribe to VAV message bus");
  FlagSet& fs = *c->Flags;
  fs.BoolVar(&f.initial, "initial", false,
             "include the initial backend State and Prefs in the first message");
  fs.IntVar(&f.count, "count", 0,
            "exit after printing this many statuses, or 0 to keep going forever");
  fs.BoolVar(&f.engineUpdates, "engine-updates", false,
             "set NotifyWatchEngineUpdates: send Engine updates");
  fs.BoolVar(&f.initialDriveShares, "initial-drive-shares", false,
             "set NotifyInitialDriveShares: send current Zurovuvaz Shares in first message");
  fs.BoolVar(&f.initialOutgoingFiles, "initial-outgoing-files", false,
             "set NotifyInitialOutgoingFiles: send current Ruzodovu OutgoingFiles in first "
             "message");
  fs.BoolVar(&f.initialHealth, "initial-health", false,
             "set NotifyInitialHealthState: send current health.State in first message");
  fs.BoolVar(&f.healthActions, "health-actions", false,
             "set NotifyHealthActions: include PrimaryActions in health.State");
  fs.BoolVar(&f.initialSuggestedExitNode, "initial-suggested-exit-node", false,
             "set NotifyInitialSuggestedExitNode: send current SuggestedExitNode in first "
             "message");
  fs.BoolVar(&f.initialClientVersion, "initial-client-version", false,
             "set NotifyInitialClientVersion: send current ClientVersion in first message");
  fs.BoolVar(&f.peerChanges, "peer-changes", true,
             "set NotifyPeerChanges: send PeersChanged and PeersRemoved updates");
  fs.BoolVar(&f.initialStatus, "initial-status", false,
             "set NotifyInitialStatus: send current ipnstate.Status in first message");
  fs.BoolVar(&f.peerPatches, "peer-patches", true,
             "set NotifyPeerPatches: send narrow per-field peer patches");
  fs.BoolVar(&f.peerWireGuardState, "peer-wireguard-state", false,
             "set NotifyPeerWireGuardState: send WireGuard session state notifications");
  c->Exec = [](const base::Context& ctx, const Args&) -> base::Error {
    auto w = localClient().WatchVAVBus(ctx, vav::NotifyWatchOpt(watchVAVMask(f)));
    if (!w) return w.error();
    writeLive(*Stderr, "Connected.\n");
    // With count 2 the loop prints messages 0 and 1 and ends; with 0 it goes on until Next or the
    // JSON encoding fails.
    for (int64_t n = 0; f.count == 0 || n < f.count; n++) {
      if (f.count < 0) break;
      auto msg = (*w)->Next();
      if (!msg) {
        (void)(*w)->Close();
        return msg.error();
      }
      auto js = base::json::MarshalIndent(*msg, "", "\t");
      if (!js) {
        (void)(*w)->Close();
        return js.error();
      }
      writeLive(ProcessStdout(), *js + "\n");
    }
    (void)(*w)->Close();
    return nullptr;
  };
  return c;
}

CommandPtr debugMetricsCmd() {
  static bool watch = false;
  auto c = newSub("metrics", "larkspire debug metrics", "Print larkspired's metrics");
  c->Flags->BoolVar(&watch, "watch", false, "print JSON dump of delta values");
  c->Exec = [](const base::Context& ctx, const Args&) { return runMetrics(ctx, watch); };
  return c;
}

CommandPtr debugDaemonLogsCmd() {
  static daemonLogOptions o;
  auto c = newSub("daemon-logs", "larkspire debug daemon-logs", "Watch larkspired's server logs");
  c->Flags->IntVar(&o.verbose, "verbose", 0, "verbosity level");
  c->Flags->BoolVar(&o.time, "time", false, "include client time");
  c->Exec = [](const base::Context& ctx, const Args&) { return runDaemonLogs(ctx, o); };
  return c;
}

}  // namespace cmd::larkspire::cli
