// Routes of state, preferences and login: status, the VAV-bus stream, start, login, logout,
// preferences, login profiles, the exit-node switch, configuration reload and shutdown. Each
// checks its permission and method in its own order; the first failing check answers.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/handler.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "lkd/lkd.h"
#include "net/neterror/neterror.h"
#include "util/eventbus/bus.h"
#include "util/syspolicy/pkey/pkey.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/localapi/frame.h"
#include "vav/notify.h"
#include "vav/prefs.h"
#include "vav/profiles.h"
#include "vav/store/store.h"

namespace localapi {

// An error answer in JSON; {} when there is no error.
struct resJSON {
  // The one member, filled by position as in resJSON{err.String()}. With omitempty an empty text
  // leaves the key out, so a passed check-prefs answers {} and a refused one {"Error":"..."}.
  std::string Error;
  LK_RECORD(resJSON, LK_FIELD(Error, ",omitempty"));
};

// The GUI's visibility message; accepted and not used further.
struct setGUIVisibleRequest {
  bool IsVisible = false;
  std::string SessionID;
  LK_RECORD(setGUIVisibleRequest, LK_FIELD(IsVisible), LK_FIELD(SessionID));
};

// The answer of reload-config.
struct ReloadConfigResponse {
  // serveReloadConfig fills the two members by position, so their order matters. Neither has
  // omitempty: a reload that did nothing and met no error still answers
  // {"Reloaded":false,"Err":""}.
  bool Reloaded = false;
  std::string Err;
  LK_RECORD(ReloadConfigResponse, LK_FIELD(Reloaded), LK_FIELD(Err));
};

namespace {

using base::http::Error;
using base::http::Request;
using base::http::ResponseWriter;

// Parses an unsigned 64-bit decimal number: digits only, no sign, no overflow.
std::optional<uint64_t> parseUint64(std::string_view s) {
  uint64_t v = 0;
  // The test for empty comes first because s[0] is read next. Asking for a leading digit refuses
  // "-1" and "+2" before the parse starts.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse has to end exactly at the end of the text, so "12x" is refused although 12 was read.
  // A value past the range, such as 18446744073709551616 (2^64), sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Parses a signed 64-bit decimal number with an optional sign.
std::optional<int64_t> parseInt64(std::string_view s) {
  // std::from_chars takes a leading minus but no leading plus, so the plus is dropped here: "+60"
  // is read as 60.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  if (s.empty() || s[0] == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters and overflow both give none: 9223372036854775808 is one more than int64_t
  // holds and is refused, not clamped.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Undoes percent-escapes of a path segment ('+' stays); none on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s) {
  // Gives the value of one hex digit in either case, or -1 for any other character, which the
  // caller tests before it combines two digits.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text. In "%4" the index i is 0 and i + 2 equals the size 2,
    // so it is refused; in "%41" the size is 3 and both can be read.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit counts 16: "%2F" gives 2 * 16 + 15 = 47, the character '/'. Skipping two
    // characters here and one in the loop header moves past the whole escape, so decoded text is
    // not decoded again.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Any method is accepted, and the route table accordingly lists none for this route. The builder
// is told what to collect before UpdateStatus fills it, and its result is then written out.
void serveStatus(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "status access denied", 403);
  w.Header().Set("Content-Type", "application/json");
  vav::ipnstate::StatusBuilder sb;
  // Peers are left out only when the parameter reads as false ("false", "0", "F"). A missing value
  // or an unreadable one such as "no" gives none from ParseBool and so counts as true.
  sb.WantPeers = ParseBool(Params(r).Get("peers")).value_or(true);
  h.LocalBackend()->UpdateStatus(sb);
  WriteJSON(w, *sb.Status(), /*indent=*/true);
}

// Refuses masks that the stream does not serve; the refusal text, or empty.
std::string_view refusedMask(vav::NotifyWatchOpt mask) {
  // The order decides which text a mask with several refused bits gets. Mask 0x80008 has both the
  // obsolete NetMap bit and the suspend bit without the initial state; it gets the NetMap text
  // because that test comes first.
  if (vav::Has(mask, vav::NotifyInProcessNoDisconnect)) {
    return "NotifyInProcessNoDisconnect is only valid for in-process VAV bus subscribers";
  }
  if (vav::Has(mask, vav::ObsoleteNotifyRateLimit)) {
    return "the NotifyRateLimit VAV bus subscription bit is no longer supported";
  }
  if (vav::Has(mask, vav::ObsoleteNotifyInitialNetMap)) {
    return "the NotifyInitialNetMap VAV bus subscription bit is no longer supported; seed from "
           "NotifyInitialStatus instead";
  }
  // The only rule about a pair of bits: the suspend bit is accepted when the initial-state bit is
  // set with it and refused when it stands alone.
  if (vav::Has(mask, vav::NotifySuspendWhenBehind) && !vav::Has(mask, vav::NotifyInitialState)) {
    return "NotifySuspendWhenBehind requires NotifyInitialState";
  }
  return {};
}

// Everything that can be refused is checked before the stream starts, because once a message has
// been sent the status can no longer change. After that, a failure can only end the stream.
void serveWatchVAVBus(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "watch vav bus access denied", 403);
  // Every response writer of base::http flushes, so "not a flusher" cannot arise here.
  vav::NotifyWatchOpt mask{0};
  // A missing or empty mask stays 0, which sets no bit and passes refusedMask. Text that is
  // present must parse completely or the answer is 400.
  if (std::string s = Params(r).Get("mask"); !s.empty()) {
    auto v = parseUint64(s);
    if (!v) return Error(w, "bad mask", 400);
    mask = vav::NotifyWatchOpt(*v);
  }
  if (std::string_view msg = refusedMask(mask); !msg.empty()) return Error(w, msg, 400);
  w.Header().Set("Content-Type", "application/json");
  // One buffer serves all messages: it is cleared and refilled for each. Both callbacks refer to
  // locals of this function, so they must not be called after it returns.
  std::string line;
  h.LocalBackend()->WatchNotificationsAs(
      r.Context(), h.Actor, mask, [&] { (void)w.Flush(); },
      [&](const vav::Notify& n) {
        // Each message becomes one line of JSON, ended by a newline and flushed at once, so a
        // client can split the stream at newlines and does not wait for a later message to push
        // out an earlier one.
        line.clear();
        base::Error err = base::json::AppendMarshal(line, n);
        if (!err) {
          line.push_back('\n');
          err = w.WriteString(line).err;
        }
        // Runs only if encoding and writing worked, so err keeps the first failure for the test
        // and the log below.
        if (!err) err = w.Flush();
        if (!err) return true;
        // A closed pipe or an ended request context means that the client has gone, the usual end
        // of a watch, so only other errors are logged. In either case returning false tells the
        // backend that this watcher takes no more.
        if (!net::neterror::IsClosedPipeError(err) && r.Context().Err() == nullptr) {
          h.Logf("json.Encode: %v", err);
        }
        return false;
      });
}

// Needs only read permission, like the watch it resumes. The session may come from the query or
// from a form body, and any error of the backend, such as an unknown session, is answered with
// 404.
void serveResumeVAVBus(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "watch vav bus access denied", 403);
  if (r.Method != "POST") return Error(w, "want POST", 400);
  std::string session = Params(r).Get("session");
  if (base::Error err = h.LocalBackend()->ResumeWatchNotifications(r.Context(), session)) {
    return Error(w, err.String(), 404);
  }
  WriteStatus(w, 204);
}

// The caller's actor is passed on with the request, so the backend knows on whose behalf the login
// starts. A 204 says only that the start succeeded and carries no body.
void serveLoginInteractive(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "login access denied", 403);
  if (r.Method != "POST") return Error(w, "want POST", 400);
  if (base::Error err = h.LocalBackend()->StartLoginInteractiveAs(r.Context(), h.Actor)) {
    return Error(w, err.String(), 500);
  }
  WriteStatus(w, 204);
}

void serveStart(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", 403);
  if (r.Method != "POST") return Error(w, "want POST", 400);
  vav::Options o;
  // The body is decoded before the health check, so malformed JSON gets 400 even while the state
  // store is unhealthy.
  if (base::Error err = DecodeBody(r, o)) return Error(w, err.String(), 400);
  ipnlocal::LocalBackend* b = h.LocalBackend();
  // A backend without a health tracker skips this check. With one, an unhealthy state store stops
  // the request before Start is reached.
  if (health::Tracker* ht = b->HealthTracker();
      ht != nullptr && ht->IsUnhealthy(vav::store::kStateStoreHealth)) {
    return Error(w, "cannot start backend when state store is unhealthy", 500);
  }
  if (base::Error err = b->Start(o)) return Error(w, err.String(), 500);
  WriteStatus(w, 204);
}

void serveLogout(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "logout access denied", 403);
  if (r.Method != "POST") return Error(w, "want POST", 400);
  if (base::Error err = h.LocalBackend()->Logout(r.Context(), h.Actor)) {
    return Error(w, err.String(), 500);
  }
  WriteStatus(w, 204);
}

// GET and HEAD only read, PATCH edits and then answers with the resulting preferences. Read
// permission is required for all three, so a caller with write but no read permission cannot edit
// either.
void servePrefs(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "prefs access denied", 403);
  if (r.Method != "GET" && r.Method != "HEAD" && r.Method != "PATCH") {
    return Error(w, "unsupported method", 405);
  }
  ipnlocal::LocalBackend* b = h.LocalBackend();
  vav::PrefsView prefs;
  if (r.Method == "PATCH") {
    // The second permission check applies to PATCH alone and precedes the decoding: a read-only
    // caller gets 403 whatever the body holds.
    if (!h.PermitWrite) return Error(w, "prefs write access denied", 403);
    vav::MaskedPrefs mp;
    if (base::Error err = DecodeBody(r, mp)) return Error(w, err.String(), 400);
    // Runs before the edit, so a failure here returns with EditPrefsAs never called. From this
    // point errors are JSON objects, not plain text: 500 for this step and 400 for a refused edit.
    if (base::Error err = b->MaybeClearAppConnector(mp)) {
      w.Header().Set("Content-Type", "application/json");
      return WriteJSON(w, resJSON{err.String()}, false, 500);
    }
    auto edited = b->EditPrefsAs(mp, h.Actor);
    if (!edited) {
      w.Header().Set("Content-Type", "application/json");
      return WriteJSON(w, resJSON{edited.error().String()}, false, 400);
    }
    prefs = std::move(*edited);
  } else {
    prefs = b->Prefs();
  }
  w.Header().Set("Content-Type", "application/json");
  WriteJSON(w, prefs, /*indent=*/true);
}

void serveCheckPrefs(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "checkprefs access denied", 403);
  if (r.Method != "POST") return Error(w, "unsupported method", 405);
  vav::Prefs p;
  // The decoder's own error is dropped in favour of a fixed text, unlike in serveStart, which
  // answers with the error itself.
  if (DecodeBody(r, p)) return Error(w, "invalid JSON body", 400);
  base::Error err = h.LocalBackend()->CheckPrefs(p);
  // A refusal by CheckPrefs is a result and not a failed request: the status stays 200 and the
  // caller must look at the Error key to tell the two apart.
  WriteJSON(w, resJSON{err ? err.String() : std::string()}, false);
}

// Whether the caller may change what all profiles of the machine share, such as its machine
// key: the daemon itself, LocalSystem or a local administrator. Owning the current profile is not
// enough: every other profile on the machine would have to register again as a new node.
bool mayChangeMachineState(Handler& h) {
  vav::ipnauth::Actor* a = h.Actor.get();
  // Without an actor nobody can be held to be privileged, so the answer is no. This also protects
  // the calls through the pointer below.
  if (a == nullptr) return false;
  // The daemon is recognised by the address of its one actor object, not by comparing user IDs, so
  // another actor with the same ID does not pass this test.
  if (a == &vav::ipnauth::SelfActor() || a->IsLocalSystem()) return true;
  return a->IsLocalAdmin(h.LocalBackend()->OperatorUserID());
}

// Write permission alone is not enough here. The method is tested between the two permission
// checks, so a normal user gets 405 for a GET and 403 for a POST.
void serveResetAuth(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "reset-auth modify access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  if (!mayChangeMachineState(h)) return Error(w, "reset-auth modify access denied", 403);
  if (base::Error err = h.LocalBackend()->ResetAuth()) {
    return Error(w, "reset-auth failed: " + err.String(), 500);
  }
  WriteStatus(w, 204);
}

// An empty suffix means the whole list, "current" the active profile, and anything else a profile
// ID. Each of the three has its own set of methods and its own 405 text.
void serveProfiles(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "profiles access denied", 403);
  constexpr std::string_view kProfilesPrefix = "/localapi/v0/profiles/";
  // The prefix is cut from the escaped path and only the rest is decoded, so an escaped slash
  // stays part of the ID: the suffix "a%2Fb" becomes the ID "a/b".
  std::string escaped = r.URL.EscapedPath();
  if (!std::string_view(escaped).starts_with(kProfilesPrefix)) {
    return Error(w, "misconfigured", 500);
  }
  ipnlocal::LocalBackend* b = h.LocalBackend();
  std::string_view suffix = std::string_view(escaped).substr(kProfilesPrefix.size());
  if (suffix.empty()) {
    if (r.Method == "GET") return WriteJSON(w, b->ListProfiles(), false);
    if (r.Method == "PUT") {
      if (base::Error err = b->NewProfile()) return Error(w, err.String(), 500);
      return WriteStatus(w, 201);
    }
    return Error(w, "use GET or PUT", 405);
  }
  auto id = pathUnescape(suffix);
  if (!id) return Error(w, "bad profile ID", 400);
  // Compared after decoding and before any use as an ID, so "current" is reserved: a POST to it
  // gets 405 and never reaches SwitchProfile.
  if (*id == "current") {
    if (r.Method != "GET") return Error(w, "use GET", 405);
    return WriteJSON(w, b->CurrentProfile(), false);
  }
  vav::ProfileID pid(*id);
  if (r.Method == "GET") {
    // Reading one profile searches the list, so an unknown ID gets 404 here. POST and DELETE do no
    // such search; they pass the ID on and answer the backend's error with 500.
    for (const vav::LoginProfileView& p : b->ListProfiles()) {
      if (p->ID == pid) return WriteJSON(w, p, false);
    }
    return Error(w, "Profile not found", 404);
  }
  if (r.Method == "POST") {
    if (base::Error err = b->SwitchProfile(pid)) return Error(w, err.String(), 500);
    return WriteStatus(w, 204);
  }
  if (r.Method == "DELETE") {
    if (base::Error err = b->DeleteProfile(pid)) return Error(w, err.String(), 500);
    return WriteStatus(w, 204);
  }
  Error(w, "use POST or DELETE", 405);
}

// The method is checked before the permission, so a read-only caller who sends GET gets 405, not
// 403.
void serveSetUseExitNodeEnabled(Handler& h, ResponseWriter& w, Request& r) {
  if (r.Method != "POST") return Error(w, "use POST", 405);
  if (!h.PermitWrite) return Error(w, "access denied", 403);
  // Reads the URL's query alone. A form body with enabled=true is not seen and leads to 400, as
  // does a missing value: there is no default for a switch.
  auto enabled = ParseBool(r.URL.Query().Get("enabled"));
  if (!enabled) return Error(w, "invalid 'enabled' parameter", 400);
  auto prefs = h.LocalBackend()->SetUseExitNodeEnabled(h.Actor, *enabled);
  if (!prefs) return Error(w, prefs.error().String(), 500);
  WriteJSON(w, *prefs, /*indent=*/true);
}

// Four gates come before the answer: method, write permission, policy and the presence of an event
// bus. The shutdown itself is not done here but announced as an event for a subscriber to act on.
void serveShutdown(Handler& h, ResponseWriter& w, Request& r) {
  if (r.Method != "POST") return Error(w, "only POST allowed", 405);
  if (!h.PermitWrite) return Error(w, "shutdown access denied", 403);
  ipnlocal::LocalBackend* b = h.LocalBackend();
  // The policy client of the backend's system is preferred; if there is no system or it yields
  // none, the backend's own client is asked. Both get the same key and the same default, false.
  auto policy = b->Sys() != nullptr ? b->Sys()->PolicyClientOrDefault() : nullptr;
  auto [allowed, perr] =
      policy ? policy->GetBoolean(util::syspolicy::pkey::AllowLarkspiredRestart, false)
             : b->PolicyClient().GetBoolean(util::syspolicy::pkey::AllowLarkspiredRestart, false);
  if (!allowed) return Error(w, "shutdown access denied by policy", 403);
  // Tested before the 200 goes out, because the status could not be taken back afterwards.
  if (!h.EventBus()) return Error(w, "shutdown: the daemon has no event bus", 500);
  auto client = h.EventBus()->Client("localapi.Handler");
  auto pub = util::eventbus::Publish<Shutdown>(client);
  // The answer is written and flushed before the event is published. In the reverse order a
  // subscriber could begin the shutdown while the caller still waits for its answer.
  w.WriteHeader(200);
  (void)w.Flush();
  pub->Publish(Shutdown{});
  client->Close();
}

// DisconnectControl reports nothing back, so after the two checks the answer is a 200 with an
// empty body.
void serveDisconnectControl(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  h.LocalBackend()->DisconnectControl();
  WriteStatus(w, 200);
}

void serveReloadConfig(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  // A failed reload is still answered with 200: the error text travels in Err, so callers must
  // read the body and not only the status.
  auto [reloaded, err] = h.LocalBackend()->ReloadConfig();
  WriteJSON(w, ReloadConfigResponse{reloaded, err ? err.String() : std::string()}, false);
}

// The handler is left unnamed because no permission is checked, which matches Permit::None in the
// table. The body is decoded only so that malformed JSON is refused.
void serveSetGUIVisible(Handler&, ResponseWriter& w, Request& r) {
  if (r.Method != "POST") return Error(w, "use POST", 405);
  setGUIVisibleRequest req;
  if (DecodeBody(r, req)) return Error(w, "invalid JSON body", 400);
  WriteStatus(w, 200);
}

void serveSetExpirySooner(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", 403);
  if (r.Method != "POST") return Error(w, "POST required", 405);
  // Params also sees a form body, so both "?expiry=60" and a posted expiry=60 work. An empty value
  // counts as missing and gets its own text.
  std::string s = Params(r).Get("expiry");
  if (s.empty()) return Error(w, "missing 'expiry' parameter, a unix timestamp", 400);
  auto secs = parseInt64(s);
  if (!secs) return Error(w, "can't parse expiry time, expects a unix timestamp", 400);
  // Zero and negative numbers pass the parser, so whether a time is acceptable is left to the
  // backend. Each error it returns is answered with 400.
  if (base::Error err =
          h.LocalBackend()->SetExpirySooner(r.Context(), base::Time::Unix(*secs, 0))) {
    return Error(w, err.String(), 400);
  }
  w.Header().Set("Content-Type", "text/plain");
  (void)w.WriteString("done\n");
}

}  // namespace

// Enters every handler above under its name, with the permission and methods it declares. These
// flags repeat what the handler checks itself, so a change to a check has to be made in both
// places.
void registerStateRoutes(RouteTable& t) {
  using P = Permit;
  struct Entry {
    std::string_view name;
    LocalAPIHandler fn;
    RouteFlags flags;
  };
  // An empty method list declares no restriction. The trailing slash of "profiles/" belongs to the
  // name: the list, "current" and the IDs all lie below it, and serveProfiles tells them apart.
  const Entry routes[] = {
      {"status", serveStatus, {P::Read, {}}},
      {"watch-vav-bus", serveWatchVAVBus, {P::Read, {}}},
      {"resume-vav-bus", serveResumeVAVBus, {P::Read, {"POST"}}},
      {"login-interactive", serveLoginInteractive, {P::Write, {"POST"}}},
      {"start", serveStart, {P::Write, {"POST"}}},
      {"logout", serveLogout, {P::Write, {"POST"}}},
      {"prefs", servePrefs, {P::Read, {"GET", "HEAD", "PATCH"}}},
      {"check-prefs", serveCheckPrefs, {P::Write, {"POST"}}},
      {"reset-auth", serveResetAuth, {P::Write, {"POST"}}},
      {"profiles/", serveProfiles, {P::Write, {"GET", "PUT", "POST", "DELETE"}}},
      {"set-use-exit-node-enabled", serveSetUseExitNodeEnabled, {P::Write, {"POST"}}},
      {"shutdown", serveShutdown, {P::Write, {"POST"}}},
      {"disconnect-control", serveDisconnectControl, {P::Write, {"POST"}}},
      {"reload-config", serveReloadConfig, {P::Write, {"POST"}}},
      {"set-gui-visible", serveSetGUIVisible, {P::None, {"POST"}}},
      {"set-expiry-sooner", serveSetExpirySooner, {P::Write, {"POST"}}},
  };
  for (const Entry& e : routes) addRoute(t, e.name, e.fn, e.flags);
}

}  // namespace localapi
