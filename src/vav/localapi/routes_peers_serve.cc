// LocalAPI routes that change what the node offers or reaches: the serve configuration, the
// effective system policy, network-drive shares and their file server, push notifications, and
// TCP connections dialled through the daemon.
#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/errno.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/io/io.h"
#include "drive/drive.h"
#include "lkd/lkd.h"
#include "net/lkdial/lkdial.h"
#include "util/syspolicy/rsop/rsop.h"
#include "util/syspolicy/setting/setting.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/routes_peers.h"
#include "vav/serve.h"
#include "vav/share.h"
#include "winapi/sid.h"
#include "winapi/token.h"

namespace localapi {

using base::http::Error;

namespace {

// The method is checked before the permission, so an unsupported method gets 405 whoever asks. The
// route is registered with Permit::Read for both methods, and the stricter write check for POST is
// made here.
void serveServeConfig(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET" && r.Method != "POST") return Error(w, "method not allowed", 405);
  if (r.Method == "GET" && !h.PermitRead) return Error(w, "serve config denied", 403);
  if (r.Method == "POST" && !h.PermitWrite) return Error(w, "serve config denied", 403);
  ipnlocal::LocalBackend* b = h.LocalBackend();
  if (r.Method == "GET") {
    // The result pairs a view of the configuration with its entity tag. An invalid view, meaning
    // no configuration, is sent as the JSON value null and not as an error.
    auto got = b->ServeConfigETag();
    if (!got) return Error(w, got.error().String(), 500);
    auto j = got->first.Valid() ? base::json::Marshal(*got->first.AsStruct())
                                : base::Result<std::string>("null");
    if (!j) return Error(w, "error encoding config: " + j.error().String(), 500);
    w.Header().Set("Etag", got->second);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.WriteString(*j);
    return;
  }
  vav::ServeConfig sc;
  if (auto err = DecodeBody(r, sc)) {
    return WriteErrorJSON(w, base::Errorf("decoding config: %w", err));
  }
  // This check has to follow the decoding because it depends on what the configuration contains.
  // Write permission is enough for a plain TCP or web entry, but a path or Unix socket needs a
  // local admin, and a request without an actor is refused.
  if (sc.HasPathHandler() || sc.IsServingUnixAny()) {
    if (h.Actor == nullptr || !h.Actor->IsLocalAdmin(b->OperatorUserID())) {
      return Error(w, "must be a Windows local admin to serve a path or Unix socket", 401);
    }
  }
  // The If-Match value is handed on as it came and compared inside SetServeConfig. A caller whose
  // tag is out of date gets 412 and has to read the configuration again.
  if (auto err = b->SetServeConfig(sc, r.Header.Get("If-Match"))) {
    if (base::Is(err, ipnlocal::ErrServeETagMismatch)) return Error(w, err.String(), 412);
    return WriteErrorJSON(w, base::Errorf("updating config: %w", err));
  }
  WriteStatus(w, 200);
}

void servePolicy(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitRead) return Error(w, "policy access denied", 403);
  constexpr std::string_view kPrefix = "/localapi/v0/policy/";
  // The escaped form is used, so percent sequences stay undecoded: "policy/No%20Such" is parsed,
  // and quoted back in the error, as "No%20Such".
  const std::string path = r.URL.EscapedPath();
  if (!path.starts_with(kPrefix)) return Error(w, "misconfigured", 500);
  const std::string scopeText = path.substr(kPrefix.size());
  util::syspolicy::setting::PolicyScope scope = util::syspolicy::setting::DefaultScope();
  // UnmarshalText yields an error that counts as true on failure. An empty scope skips the parsing
  // and keeps the default scope.
  if (!scopeText.empty() && scope.UnmarshalText(scopeText)) {
    return Error(w, base::Sprintf("%q is not a valid scope", scopeText), 400);
  }
  // The scope is resolved before the method is looked at, so a bad scope gets 400 even with a
  // method that would otherwise get 405.
  auto policy = util::syspolicy::rsop::PolicyFor(scope);
  if (!policy) return Error(w, policy.error().String(), 500);
  util::syspolicy::rsop::SnapshotPtr snap;
  if (r.Method == "GET") {
    snap = (*policy)->Get();
  } else if (r.Method == "POST") {
    // GET takes the snapshot the policy holds, while POST makes it reload first and answers with
    // the result.
    auto s = (*policy)->Reload();
    if (!s) return Error(w, s.error().String(), 500);
    snap = *s;
  } else {
    return Error(w, "unsupported method", 405);
  }
  WriteJSON(w, snap, true);
}

void serveDriveServerAddr(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "PUT") return Error(w, "only PUT allowed", 405);
  // The address decides where peers' drive requests go: only a writer may set it, and only to
  // a file server's loopback address.
  if (!h.PermitWrite) return Error(w, "file server address access denied", 403);
  // The whole body is the address as plain text, not JSON.
  auto body = ReadBody(r);
  if (!body) return Error(w, body.error().String(), 400);
  if (!drive::ValidFileServerAddr(*body)) return Error(w, "invalid file server address", 400);
  (void)h.LocalBackend()->DriveSetServerAddr(*body);
  WriteStatus(w, 201);
}

// Whether the calling user could open dir as a directory for reading, checked with the user's
// own file-system identity on a thread of its own (the identity dies with the thread): the
// daemon runs as root and must not share what the caller itself cannot read. The error is the
// file system's, or a refusal for a caller without a Unix identity.
base::Error openDirAsCaller(const vav::ipnauth::Actor* actor, const std::string& dir) {
  if (actor == nullptr) return base::NewError("no caller identity");
  // The actor's user ID is the text of a SID, which has to map back to a Unix uid. Text that does
  // not parse and a SID without a uid both end as nullopt and are refused below.
  auto sid = winapi::SID::Parse(actor->UserID().String());
  std::optional<uid_t> uid = sid ? winapi::UIDFromSID(*sid) : std::nullopt;
  if (!uid) return base::NewError("no caller identity");
  auto tok = winapi::Token::ForUser(*uid);
  if (!tok) return tok.error();
  // The thread writes this variable through the lambda's reference. It is read only after join(),
  // so no lock is needed.
  int code = 0;
  std::thread([&] {
    // Raw system calls: the C library's setgroups would change every thread of the process.
    const auto& groups = tok->UnixGroups();
    // The groups are replaced as well as the user and group IDs. Otherwise root's own
    // supplementary groups could open a folder the caller cannot, and folders the caller reaches
    // through a group would be refused.
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
      code = errno;
      return;
    }
    (void)setfsgid(tok->Gid());
    (void)setfsuid(tok->Uid());
    // setfsuid reports no failure; it returns the previous ID. Passing -1 changes nothing and
    // returns the current ID, so after a switch to 1000 this call must give 1000. Without the
    // check, a failed switch would leave the open below running with root's rights.
    if (setfsuid(uid_t(-1)) != int(tok->Uid())) {
      code = EPERM;
      return;
    }
    // Opening for reading needs read permission on the folder and search permission on its
    // parents. O_DIRECTORY makes a regular file fail with ENOTDIR. The descriptor is closed at
    // once, as only the outcome matters.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      code = errno;
      return;
    }
    ::close(fd);
  }).join();
  if (code != 0) return base::MakeError<base::PathError>("open", dir, code);
  return {};
}

// The capability check comes before the branches on the method, so a node without it gets the same
// 403 for a listing, a change or an unknown method.
void serveShares(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  ipnlocal::LocalBackend* b = h.LocalBackend();
  if (!b->DriveSharingEnabled()) {
    return Error(w,
                 "zurovuvaz sharing not enabled, please add the attribute \"drive:share\" to this "
                 "node in your ACLs' \"nodeAttrs\" section",
                 403);
  }
  if (r.Method == "GET") {
    auto j = base::json::Marshal(b->DriveGetShares());
    if (!j) return Error(w, j.error().String(), 500);
    j->push_back('\n');
    (void)w.WriteString(*j);
    return;
  }
  if (r.Method == "PUT") {
    vav::Share share;
    if (auto err = DecodeBody(r, share)) return Error(w, err.String(), 400);
    // Cleaning comes first so that the checks and the stored share use the same text. For example,
    // "/nonexistent//a/.." becomes "/nonexistent".
    share.Path = base::http::CleanPath(share.Path);
    // The daemon serves the share with its own rights; only a folder the caller may open
    // itself may be shared. Checked first, so that the answers below say nothing about paths
    // the caller cannot see.
    if (h.Actor == nullptr || !h.Actor->IsLocalSystem()) {
      if (auto err = openDirAsCaller(h.Actor.get(), share.Path)) {
        const int code = base::ErrnoOf(err);
        // Code 0 stands for a refusal without an errno, such as a caller with no Unix identity.
        // Other codes, such as ENOENT or ENOTDIR, fall through to the checks below, which answer
        // 400 with their own text.
        if (code == 0 || code == EACCES || code == EPERM) return Error(w, err.String(), 403);
      }
    }
    struct stat st {};
    if (::stat(share.Path.c_str(), &st) != 0) {
      return Error(w, base::MakeError<base::PathError>("stat", share.Path, errno).String(), 400);
    }
    if (!S_ISDIR(st.st_mode)) return Error(w, "not a directory", 400);
    // The file server serves the share with the rights of the user who set it.
    share.As.clear();
    // Any name the client sent in As has just been erased, so the share can carry only the name of
    // the actual caller.
    if (h.Actor != nullptr) {
      auto who = h.Actor->Username();
      if (!who) return Error(w, who.error().String(), 500);
      share.As = *who;
    }
    if (auto err = b->DriveSetShare(share)) {
      if (base::Is(err, ipnlocal::ErrInvalidShareName)) {
        return Error(w, "invalid share name", 400);
      }
      return Error(w, err.String(), 500);
    }
    WriteStatus(w, 201);
    return;
  }
  if (r.Method == "POST") {
    // The body is a JSON array with the current name first and the new name second, as in
    // ["a","b"].
    std::array<std::string, 2> names;
    if (auto err = DecodeBody(r, names)) return Error(w, err.String(), 400);
    auto err = b->DriveRenameShare(names[0], names[1]);
    if (!err) return WriteStatus(w, 204);
    if (base::ErrnoOf(err) == ENOENT) return Error(w, "share not found", 404);
    if (base::ErrnoOf(err) == EEXIST) return Error(w, "share name already used", 400);
    if (base::Is(err, ipnlocal::ErrInvalidShareName)) return Error(w, "invalid share name", 400);
    return Error(w, err.String(), 500);
  }
  if (r.Method == "DELETE") {
    // Unlike the rename, the body here is the bare share name and not JSON.
    auto body = ReadBody(r);
    if (!body) return Error(w, body.error().String(), 400);
    auto err = b->DriveRemoveShare(*body);
    if (!err) return WriteStatus(w, 204);
    if (base::ErrnoOf(err) == ENOENT) return Error(w, "share not found", 404);
    return Error(w, err.String(), 500);
  }
  Error(w, "unsupported method", 405);
}

// Permission is checked before the method, so a reader's GET gets 403 and not 405.
void serveSetPushDeviceToken(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "set push device token access denied", 403);
  if (r.Method != "POST") return Error(w, "unsupported method", 405);
  client::larkspire::apitype::SetPushDeviceTokenRequest req;
  if (DecodeBody(r, req)) return Error(w, "invalid JSON body", 400);
  h.LocalBackend()->SetPushDeviceToken(req.PushDeviceToken);
  WriteStatus(w, 200);
}

void serveHandlePushMessage(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "handle push message not allowed", 403);
  if (r.Method != "POST") return Error(w, "unsupported method", 405);
  base::json::Value msg;
  // Valid JSON that is not an object is refused too. For the body [1], err is empty but the kind
  // is wrong, so the reply uses the fixed text below instead of a parser message.
  if (auto err = DecodeBody(r, msg); err || msg.kind() != base::json::Value::Kind::kObject) {
    const std::string why = err ? err.String() : "json: cannot unmarshal into an object";
    return Error(w, "failed to decode JSON body: " + why, 400);
  }
  h.Logf("localapi: got push message: %v", msg.String());
  WriteStatus(w, 204);
}

// Copies src to dst until either side ends, then reports on done.
void copyConn(base::net::Conn& dst, base::net::Conn& src, base::Chan<int>& done) {
  (void)base::io::Copy(dst, src);
  done.TrySend(1);
}

// The request passes through header checks, a dial plan, the dial itself and the takeover of the
// client's connection. After that, two threads carry the bytes, and the handler returns only once
// both have ended.
void serveDial(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "POST") return Error(w, "POST required", 405);
  // Connection may hold a list in any case, such as "keep-alive, Upgrade", so it is lowered and
  // searched. The Upgrade value has to match exactly.
  std::string conn = r.Header.Get("Connection");
  for (char& c : conn) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (conn.find("upgrade") == std::string::npos || r.Header.Get("Upgrade") != "lk-dial") {
    return Error(w, "bad lk-dial upgrade", 400);
  }
  const std::string host = r.Header.Get("Dial-Host"), port = r.Header.Get("Dial-Port");
  if (host.empty() || port.empty()) return Error(w, "missing Dial-Host or Dial-Port header", 400);
  std::string network = r.Header.Get("Dial-Network");
  if (network.empty()) network = "tcp";
  const std::string addr =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  lkd::System* sys = h.LocalBackend()->Sys();
  if (sys == nullptr || !sys->Dialer.IsSet()) {
    return Error(w, "resolve failure: no dialer", 502);
  }
  net::lkdial::Dialer& dialer = *sys->Dialer.Get();
  auto plan = dialer.UserDialPlan(r.Context(), network, addr);
  if (!plan) return Error(w, "resolve failure: " + plan.error().String(), 502);
  // A false second value means the client should dial the address itself, so the resolved address
  // goes back in a header and nothing is dialled here.
  if (!plan->second) {
    w.Header().Set("Dial-Self", "true");
    w.Header().Set("Dial-Addr", plan->first.String());
    return WriteStatus(w, 200);
  }
  // Status 101 and taking over the connection belong to HTTP/1. Testing this before the dial
  // avoids opening a connection that could not be handed over.
  if (r.ProtoMajor != 1) return Error(w, "make request over HTTP/1", 400);
  // The dial comes before the 101 reply, while a failure can still be answered with 502.
  auto out = dialer.UserDial(r.Context(), network, addr);
  if (!out) return Error(w, "dial failure: " + out.error().String(), 502);
  std::unique_ptr<base::net::Conn> dst = std::move(*out);
  w.Header().Set("Upgrade", "lk-dial");
  w.Header().Set("Connection", "upgrade");
  w.WriteHeader(101);
  auto hj = w.Hijack();
  // The 101 status has already been written, so no error reply is possible; the failure is logged
  // and the dialled connection closed.
  if (!hj) {
    h.Logf("localapi dial Hijack error: %v", hj.error());
    (void)dst->Close();
    return;
  }
  std::unique_ptr<base::net::Conn> src = std::move(hj->Conn);
  // The server may have read bytes that the client sent right behind its request. They must go out
  // before the copying starts, or the destination would miss the beginning of the stream.
  if (!hj->Buffered.empty() && dst->WriteString(hj->Buffered).err) {
    (void)src->Close(), (void)dst->Close();
    return;
  }
  // There is room for both reports, although only the first is received; the second stays in the
  // buffer.
  base::Chan<int> done(2);
  std::thread toClient([&] { copyConn(*src, *dst, done); });
  std::thread toDst([&] { copyConn(*dst, *src, done); });
  (void)done.Recv();
  // Closing both ends the other copy.
  (void)src->Close(), (void)dst->Close();
  // Both threads hold references to src, dst and done, so they have to end before these locals are
  // destroyed.
  toClient.join(), toDst.join();
}

}  // namespace

void registerPeerServeRoutes(RouteTable& t) {
  addRoute(t, "dial", serveDial, {Permit::None, {"POST"}});
  addRoute(t, "serve-config", serveServeConfig, {Permit::Read, {"GET", "POST"}});
  // The trailing slash leaves room for the scope that servePolicy cuts from the path. With nothing
  // after it, the default scope applies.
  addRoute(t, "policy/", servePolicy, {Permit::Read, {"GET", "POST"}});
  addRoute(t, "drive/fileserver-address", serveDriveServerAddr, {Permit::Write, {"PUT"}});
  // No permission, but the node's drive-share capability, which is checked before the method.
  addRoute(t, "drive/shares", serveShares, {Permit::Unspecified, {"GET", "PUT", "POST", "DELETE"}});
  addRoute(t, "set-push-device-token", serveSetPushDeviceToken, {Permit::Write, {"POST"}});
  addRoute(t, "handle-push-message", serveHandlePushMessage, {Permit::Write, {"POST"}});
}

}  // namespace localapi
