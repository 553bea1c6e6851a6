/*
 * Turns the tray model's calls into HTTP exchanges with the local daemon or the Panel, and their
 * answers into typed records or errors. The device, profile and sign-in operations of LocalDaemon
 * share one path: encode a body if there is one, run call, decode the answer, then rename the
 * internal route-missing error for the caller's family. Status, preferences, start, login and
 * logout skip that path and use the LocalAPI client directly. LocalBus ties a stream to both its
 * context and its owner, and PanelClient talks to the Panel with its own error form. The LC
 * pointers are borrowed, so the client must outlive these objects.
 */
#include "windows/internal/core/adapters.h"

#include "base/format.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "windows/internal/core/text.h"

namespace windows::internal::core {
namespace {

// Decodes a 2xx answer; an empty body leaves the zero record.
template <class T>
base::Result<T> decode(base::Result<std::string> body) {
  // The error passes through untouched, so rename can still recognise ErrRouteMissing by
  // comparison.
  if (!body) return base::Unexpected(body.error());
  T v{};
  // Whitespace counts as empty too. Without this test a bare 200 or 204 would fail as bad JSON,
  // since an empty text is not a JSON value.
  if (text::TrimSpace(*body).empty()) return v;
  if (base::Error err = base::json::Unmarshal(*body, v)) return base::Unexpected(err);
  return v;
}

template <class T>
base::Result<std::string> jsonOf(const T& v) {
  return base::json::Marshal(v);
}

// Drops the body of a success, for operations that report nothing but failure.
base::Error errOf(const base::Result<std::string>& r) { return r ? base::Error() : r.error(); }

// The route-missing error as the caller's family names it.
template <class T>
base::Result<T> rename(base::Result<T> r, const base::Error& as) {
  // A 404 with "404 page not found" reaches Profiles as ErrRouteMissing and leaves as
  // ErrOneAccount, while one saying "no such profile" keeps its own text.
  if (!r && r.error() == ErrRouteMissing) return base::Unexpected(as);
  return r;
}
base::Error rename(base::Error err, const base::Error& as) {
  return err == ErrRouteMissing ? as : err;
}

// The body of a profile switch.
struct switchBody {
  // The member's name becomes the JSON key, as in {"id":"p 2"}.
  std::string id;
  LK_RECORD(switchBody, LK_FIELD(id));
};

}  // namespace

// Decodes into the base type first, because decoding into PanelStart would call this method again.
// On a decoding error the object keeps its former contents.
base::Error PanelStart::UnmarshalJSON(std::string_view raw) {
  bwconfig::SignInStart inner;
  if (base::Error err = base::json::Unmarshal(raw, inner)) return err;
  VerificationURIComplete = std::move(inner.verification_uri_complete);
  // A moved-from string has an unspecified value, so it is cleared explicitly to keep the embedded
  // copy empty.
  inner.verification_uri_complete.clear();
  static_cast<bwconfig::SignInStart&>(*this) = std::move(inner);
  return nullptr;
}

// A null body means a request without body or content type, while a pointer to an empty string
// still sends a JSON content type. The route is inserted as given, so the caller must escape
// whatever it puts in a query.
base::Result<std::string> LocalDaemon::call(const base::Context& ctx, std::string_view method,
                                            std::string_view route, const std::string* body) {
  const std::string url =
      base::Sprintf("http://%s/localapi/v0/%s", client::local::kPseudoHost, route);
  auto req = body ? base::http::NewRequestWithString(ctx, method, url, *body)
                  : base::http::NewRequest(ctx, method, url);
  if (!req) return base::Unexpected(req.error());
  if (body) req->Header.Set("Content-Type", "application/json");
  auto resp = LC->DoLocalRequest(*req);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
    // The result may itself be a read error. It is returned only after the body is closed.
    auto data = base::io::ReadAll(*resp->Body, kMaxAnswer);
    (void)resp->Body->Close();
    return data;
  }
  // Limits how much of a failure's body can enter an error text: an answer of 1028 bytes
  // contributes its first 1024.
  auto lim = base::io::LimitReader(*resp->Body, 1024);
  auto data = base::io::ReadAll(lim);
  (void)resp->Body->Close();
  // A failed read leaves the text empty, so the status is still reported; a 404 then counts as a
  // missing route.
  const std::string text = data ? std::move(*data) : std::string();
  if (resp->StatusCode == 404 && text.find("no such profile") == std::string::npos)
    return base::Unexpected(ErrRouteMissing);
  return base::Unexpected(base::Errorf("brackwoodd: %s: %s", resp->Status, text::TrimSpace(text)));
}

base::Result<vav::ipnstate::Status> LocalDaemon::Status(const base::Context& ctx) {
  return LC->Status(ctx);
}

base::Result<vav::Prefs> LocalDaemon::Prefs(const base::Context& ctx) { return LC->GetPrefs(ctx); }

base::Error LocalDaemon::Start(const base::Context& ctx, const vav::Options& opts) {
  return LC->Start(ctx, opts);
}

base::Error LocalDaemon::StartLoginInteractive(const base::Context& ctx) {
  // The last argument is the status expected on success. Neither this nor Logout goes through
  // call, so neither gets the renamed route errors.
  auto r = LC->send(ctx, "POST", "/localapi/v0/login-interactive", 204);
  return r ? base::Error() : r.error();
}

base::Error LocalDaemon::Logout(const base::Context& ctx) {
  auto r = LC->send(ctx, "POST", "/localapi/v0/logout", 204);
  return r ? base::Error() : r.error();
}

base::Error LocalDaemon::EditPrefs(const base::Context& ctx, const vav::MaskedPrefs& mp) {
  // The value returned on success is dropped; a caller that wants the resulting preferences asks
  // Prefs.
  auto r = LC->EditPrefs(ctx, mp);
  return r ? base::Error() : r.error();
}

base::Result<bwconfig::DeviceStatus> LocalDaemon::Device(const base::Context& ctx) {
  // The device routes map a missing route to ErrNotBrackwoodd, the profile and sign-in routes to
  // ErrOneAccount. A new operation has to pick its family here, or ErrRouteMissing would escape.
  return rename(decode<bwconfig::DeviceStatus>(call(ctx, "GET", "brackwood/device", nullptr)),
                ErrNotBrackwoodd);
}

base::Error LocalDaemon::StoreDevice(const base::Context& ctx, const bwconfig::Stored& s) {
  auto body = jsonOf(s);
  // A record that cannot be encoded fails before anything is sent.
  if (!body) return body.error();
  return rename(errOf(call(ctx, "POST", "brackwood/device", &*body)), ErrNotBrackwoodd);
}

base::Result<SignOut> LocalDaemon::RemoveDevice(const base::Context& ctx) {
  return rename(decode<SignOut>(call(ctx, "DELETE", "brackwood/device", nullptr)),
                ErrNotBrackwoodd);
}

base::Result<bwconfig::Profiles> LocalDaemon::Profiles(const base::Context& ctx) {
  return rename(decode<bwconfig::Profiles>(call(ctx, "GET", "ostrel/profiles", nullptr)),
                ErrOneAccount);
}

base::Result<bwconfig::Profiles> LocalDaemon::SwitchProfile(const base::Context& ctx,
                                                            const std::string& id) {
  auto body = jsonOf(switchBody{id});
  if (!body) return base::Unexpected(body.error());
  // The answer carries the profiles after the request, so no second call is needed. An empty
  // answer yields an empty record, not an error.
  return rename(decode<bwconfig::Profiles>(call(ctx, "POST", "ostrel/profiles/switch", &*body)),
                ErrOneAccount);
}

base::Result<SignOut> LocalDaemon::RemoveProfile(const base::Context& ctx, const std::string& id) {
  // Escaping keeps the id one parameter: "a&b" is sent as id=a%26b, where a bare & would end the
  // value after "a".
  return rename(decode<SignOut>(call(ctx, "DELETE",
                                     "ostrel/profiles?id=" + base::http::QueryEscape(id), nullptr)),
                ErrOneAccount);
}

base::Result<bwconfig::SignInState> LocalDaemon::StartSignIn(const base::Context& ctx,
                                                             const bwconfig::SignInRequest& req) {
  auto body = jsonOf(req);
  if (!body) return base::Unexpected(body.error());
  return rename(decode<bwconfig::SignInState>(call(ctx, "POST", "ostrel/sign-in", &*body)),
                ErrOneAccount);
}

base::Result<bwconfig::SignInState> LocalDaemon::SignInState(const base::Context& ctx) {
  return rename(decode<bwconfig::SignInState>(call(ctx, "GET", "ostrel/sign-in", nullptr)),
                ErrOneAccount);
}

base::Result<bwconfig::SignInState> LocalDaemon::CancelSignIn(const base::Context& ctx) {
  return rename(decode<bwconfig::SignInState>(call(ctx, "DELETE", "ostrel/sign-in", nullptr)),
                ErrOneAccount);
}

namespace {

// The daemon's stream, closed once the watch's context ends.
class localWatcher final : public BusWatcher {
 public:
  localWatcher(const base::Context& ctx, std::shared_ptr<client::local::VAVBusWatcher> w)
      : w_(std::move(w)) {
    // The callback captures its own share of the stream rather than this, so the stream stays
    // alive even if the callback runs while the watcher is being destroyed.
    stop_ = base::AfterFunc(ctx, [w = w_] { (void)w->Close(); });
  }
  // Withdraws the callback before closing, so an early drop of the watcher leaves nothing waiting
  // on the context. If the context ended first, Close is called a second time here.
  ~localWatcher() override {
    (void)stop_();
    (void)w_->Close();
  }
  base::Result<vav::Notify> Next() override { return w_->Next(); }

 private:
  std::shared_ptr<client::local::VAVBusWatcher> w_;
  std::function<bool()> stop_;
};

}  // namespace

base::Result<std::unique_ptr<BusWatcher>> LocalBus::Watch(const base::Context& ctx) {
  auto w = LC->WatchVAVBus(ctx, vav::NotifyInitialState | vav::NotifyNoNetMap);
  if (!w) return base::Unexpected(w.error());
  // The stream becomes shared because the watcher and its context callback both hold it.
  return std::unique_ptr<BusWatcher>(std::make_unique<localWatcher>(
      ctx, std::shared_ptr<client::local::VAVBusWatcher>(std::move(*w))));
}

base::Result<PanelStart> PanelClient::StartSignIn(const base::Context& ctx,
                                                  const bwconfig::DeviceInfo& info) {
  auto body = base::json::Marshal(info);
  if (!body) return base::Unexpected(body.error());
  const std::string base = text::TrimSlashes(URL);
  auto req = base::http::NewRequestWithString(ctx, "POST", base + "/api/v1/device-sign-ins",
                                              std::move(*body));
  if (!req) return base::Unexpected(req.error());
  req->Header.Set("Content-Type", "application/json");
  req->Header.Set("Accept", "application/json");
  // Works on a local copy, so the fallback client is not stored and HTTP stays null for
  // WaitSignIn.
  std::shared_ptr<base::http::Client> hc = HTTP;
  if (!hc) {
    hc = std::make_shared<base::http::Client>();
    hc->Timeout = 30 * base::Second;
  }
  auto resp = hc->Do(*req);
  if (!resp) return base::Unexpected(resp.error());
  auto data = base::io::ReadAll(*resp->Body, kMaxAnswer);
  (void)resp->Body->Close();
  // The body is read before the status is looked at, as both outcomes need it; a read error
  // therefore hides the status.
  if (!data) return base::Unexpected(data.error());
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
    PanelStart ps;
    if (base::Error err = base::json::Unmarshal(*data, ps))
      return base::Unexpected(base::Errorf("panel: bad answer to the sign-in: %w", err));
    // Well-formed JSON is not enough: {"device_code":"dc"} alone is refused even with a 201,
    // because the sign-in cannot go on without the link.
    if (ps.device_code.empty() || ps.verification_url.empty())
      return base::Unexpected(bwconfig::ErrIncompleteSignIn);
    return ps;
  }
  // The decoding error is ignored on purpose of keeping the status: a 503 with the body "down"
  // still becomes a problem with status 503.
  bwconfig::Problem p;
  (void)base::json::Unmarshal(*data, p);
  // Set after decoding, so the HTTP status overrides one named in the body.
  p.status = resp->StatusCode;
  return base::Unexpected(base::MakeError<bwconfig::ProblemError>(std::move(p)));
}

base::Result<bwconfig::Credentials> PanelClient::WaitSignIn(const base::Context& ctx,
                                                            const bwconfig::SignInStart& start) {
  // Hands the waiting to the shared client, with URL and HTTP exactly as set. The 30 s fallback of
  // StartSignIn is not applied here.
  bwconfig::Client c;
  c.Panel = URL;
  c.HTTP = HTTP;
  return c.WaitSignIn(ctx, start);
}

}  // namespace windows::internal::core
