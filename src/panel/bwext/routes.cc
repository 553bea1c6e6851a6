// The extension's LocalAPI routes, under /localapi/v0/. Errors are plain text ("message\n");
// JSON answers are the record and a newline.
//
// ostrel/device (also brackwood/device): the current profile's Panel device.
//   GET     200 {"signed_in":true,"panel_url":"https://..","device_id":"..",
//               "profile":"<id>|pending","managed_by":".."}; not signed in: {"signed_in":false}
//   POST    {"panel_url":"..","device_id":"..","device_token":"..","client":".."} -> 204
//           400 "want panel_url, device_id and device_token", or 400 with the refusal's text
//   DELETE  [?profile=ID]  (none: the current profile) -> 200
//           {"was_signed_in":true,"removed":true[,"error":"<Panel's failure>"]}
//           400 "invalid profile"; 404 "no such profile" unless ID is one of the caller's
//           profiles or the current token key
// ostrel/profiles
//   GET     200 {"current":"<id>","profiles":[{"id":"..","active":true,"network":"..",
//               "account":"..","account_name":"..","signed_in":true,"panel_url":"..",
//               "device_id":"..","managed_by":".."}]}
//   DELETE  ?id=ID -> 200 as DELETE ostrel/device; 404 "no such profile"
// ostrel/profiles/switch
//   POST    {"id":"<id>"} -> 200 as GET ostrel/profiles; 404 "no such profile"
// ostrel/sign-in
//   GET     200 {"state":"waiting|signed_in|denied|expired|canceled|failed|","user_code":"..",
//               "link":"..","verification_url":"..","verification_uri_complete":"..",
//               "expires_at":"<RFC 3339>","error":"..","device_id":".."} (empty members left out)
//   POST    {"panel_url":"..","client":"..","name":"..","app_version":"..","loopback":true}
//           (every member optional) -> 200 with the new state; 400 "bad request", or 400 with
//           the sign-in's refusal
//   DELETE  -> 200 with the state after the cancel
// Every route: 403 "access denied" without read permission (write permission for a change),
// 500 "ostrel extension missing", 405 "use GET, POST or DELETE" / "use GET or DELETE" /
// "use POST".
#include <algorithm>
#include <memory>
#include <string>

#include "base/http/handler.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "panel/bwext/routes.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/profiles.h"

namespace panel::bwext {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

constexpr size_t kMaxDeviceBody = 65536;
constexpr size_t kMaxSwitchBody = 4096;
constexpr size_t kMaxSignInBody = 16384;

void fail(ResponseWriter& w, std::string_view msg, int code) { base::http::Error(w, msg, code); }

template <class T>
void writeJSON(ResponseWriter& w, const T& v) {
  auto body = base::json::Marshal(v);
  if (!body) return fail(w, body.error().String(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  *body += '\n';
  w.WriteString(*body);
}

std::shared_ptr<Extension> extensionOf(localapi::Handler& h) {
  ipnlocal::LocalBackend* lb = h.LocalBackend();
  std::shared_ptr<Extension> e;
  if (lb == nullptr || !lb->FindMatchingExtension(&e)) return nullptr;
  return e;
}

std::string network(const vav::NetworkProfile& n) {
  std::string s = !n.RurerUZOName.empty()  ? n.RurerUZOName
                  : !n.DisplayName.empty() ? n.DisplayName
                                           : n.DomainName;
  if (s.ends_with('.')) s.pop_back();
  return s;
}

std::vector<vav::LoginProfileView> sortedProfiles(ipnlocal::LocalBackend& lb) {
  std::vector<vav::LoginProfileView> list = lb.ListProfiles();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a->Created != b->Created) return a->Created.Before(b->Created);
    return a->ID.String() < b->ID.String();
  });
  return list;
}

}  // namespace

bool knownProfile(ipnlocal::LocalBackend& lb, std::string_view id) {
  if (!bwconfig::ValidProfileKey(id)) return false;
  for (const vav::LoginProfileView& p : lb.ListProfiles()) {
    if (p.Valid() && p->ID.String() == id) return true;
  }
  return false;
}

bwconfig::Profiles profiles(Extension& e, ipnlocal::LocalBackend& lb) {
  bwconfig::Profiles out;
  vav::LoginProfileView cur = lb.CurrentProfile();
  if (cur.Valid()) out.current = cur->ID.String();
  for (const vav::LoginProfileView& p : sortedProfiles(lb)) {
    if (!p.Valid()) continue;
    bwconfig::Profile r;
    r.id = p->ID.String();
    r.active = r.id == out.current;
    r.network = network(p->NetworkProfile);
    r.account = p->UserProfile.LoginName;
    r.account_name = p->UserProfile.DisplayName;
    if (auto s = bwconfig::LoadProfile(e.dir(), r.id)) {
      r.signed_in = true;
      r.panel_url = s->panel_url;
      r.device_id = s->device_id;
      r.managed_by = s->client;
    }
    out.profiles.push_back(std::move(r));
  }
  return out;
}

void serveDevice(localapi::Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return fail(w, "access denied", 403);
  auto e = extensionOf(h);
  if (!e) return fail(w, "ostrel extension missing", 500);
  if (r.Method == "GET") {
    std::string key = e->tokenKey();
    auto s = bwconfig::LoadProfile(e->dir(), key);
    bwconfig::DeviceStatus st;
    if (!s) {
      if (!bwconfig::IsNotExist(s.error())) return fail(w, s.error().String(), 500);
      return writeJSON(w, st);
    }
    st.signed_in = true;
    st.panel_url = s->panel_url;
    st.device_id = s->device_id;
    st.profile = key;
    st.managed_by = s->client;
    return writeJSON(w, st);
  }
  if (r.Method == "POST") {
    if (!h.PermitWrite) return fail(w, "access denied", 403);
    bwconfig::Stored s;
    auto body = base::io::ReadAll(*r.Body, kMaxDeviceBody);
    if (!body || base::json::Unmarshal(*body, s) || s.panel_url.empty() || s.device_id.empty() ||
        s.device_token.empty()) {
      return fail(w, "want panel_url, device_id and device_token", 400);
    }
    if (base::Error err = e->storeToken(std::move(s))) return fail(w, err.String(), 400);
    w.WriteHeader(204);
    return;
  }
  if (r.Method == "DELETE") {
    if (!h.PermitWrite) return fail(w, "access denied", 403);
    std::string profile = r.URL.Query().Get("profile");
    if (!profile.empty()) {
      if (!bwconfig::ValidProfileKey(profile)) return fail(w, "invalid profile", 400);
      // Only the caller's own profiles, or the token in use now: another user's Panel device
      // is not theirs to sign out.
      if (profile != e->tokenKey() && !knownProfile(*h.LocalBackend(), profile)) {
        return fail(w, "no such profile", 404);
      }
    }
    auto out = e->signOut(profile);
    if (!out) return fail(w, out.error().String(), 500);
    return writeJSON(w, *out);
  }
  fail(w, "use GET, POST or DELETE", 405);
}

void serveProfiles(localapi::Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return fail(w, "access denied", 403);
  auto e = extensionOf(h);
  if (!e) return fail(w, "ostrel extension missing", 500);
  ipnlocal::LocalBackend& lb = *h.LocalBackend();
  if (r.Method == "GET") return writeJSON(w, profiles(*e, lb));
  if (r.Method == "DELETE") {
    if (!h.PermitWrite) return fail(w, "access denied", 403);
    std::string id = r.URL.Query().Get("id");
    if (!knownProfile(lb, id)) return fail(w, "no such profile", 404);
    auto out = e->signOut(id);
    if (!out) return fail(w, out.error().String(), 500);
    if (base::Error err = lb.DeleteProfile(vav::ProfileID(id))) return fail(w, err.String(), 500);
    return writeJSON(w, *out);
  }
  fail(w, "use GET or DELETE", 405);
}

namespace {
struct switchBody {
  std::string id;
  LK_RECORD(switchBody, LK_FIELD(id));
};
}  // namespace

void serveProfileSwitch(localapi::Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return fail(w, "access denied", 403);
  if (r.Method != "POST") return fail(w, "use POST", 405);
  auto e = extensionOf(h);
  if (!e) return fail(w, "ostrel extension missing", 500);
  ipnlocal::LocalBackend& lb = *h.LocalBackend();
  switchBody b;
  auto body = base::io::ReadAll(*r.Body, kMaxSwitchBody);
  if (!body || base::json::Unmarshal(*body, b) || !knownProfile(lb, b.id)) {
    return fail(w, "no such profile", 404);
  }
  if (base::Error err = lb.SwitchProfile(vav::ProfileID(b.id))) return fail(w, err.String(), 500);
  writeJSON(w, profiles(*e, lb));
}

void serveSignIn(localapi::Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return fail(w, "access denied", 403);
  auto e = extensionOf(h);
  if (!e) return fail(w, "ostrel extension missing", 500);
  if (r.Method == "GET") return writeJSON(w, e->signInState());
  if (r.Method == "POST") {
    if (!h.PermitWrite) return fail(w, "access denied", 403);
    bwconfig::SignInRequest req;
    auto body = base::io::ReadAll(*r.Body, kMaxSignInBody);
    if (!body || base::json::Unmarshal(*body, req)) return fail(w, "bad request", 400);
    auto st = e->startSignIn(r.Context(), req);
    if (!st) return fail(w, st.error().String(), 400);
    return writeJSON(w, *st);
  }
  if (r.Method == "DELETE") {
    if (!h.PermitWrite) return fail(w, "access denied", 403);
    return writeJSON(w, e->cancelSignIn());
  }
  fail(w, "use GET, POST or DELETE", 405);
}

void registerRoutes() {
  using localapi::Permit;
  localapi::Register("ostrel/device", serveDevice,
                     {.Need = Permit::Read, .Methods = {"GET", "POST", "DELETE"}});
  localapi::Register("brackwood/device", serveDevice,
                     {.Need = Permit::Read, .Methods = {"GET", "POST", "DELETE"}});
  localapi::Register("ostrel/profiles", serveProfiles,
                     {.Need = Permit::Read, .Methods = {"GET", "DELETE"}});
  localapi::Register("ostrel/profiles/switch", serveProfileSwitch,
                     {.Need = Permit::Write, .Methods = {"POST"}});
  localapi::Register("ostrel/sign-in", serveSignIn,
                     {.Need = Permit::Read, .Methods = {"GET", "POST", "DELETE"}});
}

}  // namespace panel::bwext
