// Sign-in through the daemon or straight against the Panel, offers from links, and the link
// rules.

#include "base/defer.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "base/workerpool.h"
#include "windows/internal/core/app.h"
#include "windows/internal/core/text.h"

namespace windows::internal::core {
namespace {

std::string_view trim(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  // Nothing but characters of the set: substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

constexpr std::string_view kSpace = " \t\n\r\v\f";
constexpr size_t kMaxLink = 512;

// The host (with port) of a URL, or nullopt when it does not parse or has none.
std::optional<std::string> hostOf(std::string_view link) {
  auto u = base::http::ParseURL(link);
  if (!u || u->Host.empty()) return std::nullopt;
  return u->Host;
}

// A sign-in view with its state and, when given, the partner, client and message.
SignInView signInView(SignInStage state, std::string partner = "", std::string client = "",
                      std::string message = "") {
  SignInView v;
  v.State = state;
  v.Partner = std::move(partner);
  v.Client = std::move(client);
  v.Message = std::move(message);
  return v;
}

}  // namespace

// Checks the scheme only; the host may still be empty, which the callers test themselves.
std::optional<base::http::URL> ParseWebLink(std::string_view link) {
  auto u = base::http::ParseURL(link);
  if (!u || (u->Scheme != "http" && u->Scheme != "https")) return std::nullopt;
  return std::move(*u);
}

// Accepts http to any host, where openable allows it only to this machine.
bool WebURL(std::string_view link) {
  auto u = ParseWebLink(link);
  return u && !u->Host.empty() && !u->User;
}

bool openable(std::string_view link) {
  auto u = ParseWebLink(link);
  // User information is refused because the text before "@" can look like the host while the link
  // leads elsewhere.
  if (!u || u->Host.empty() || u->User) return false;
  if (u->Scheme == "https") return true;
  // Compared without the port, so a local Panel on any port passes.
  const std::string h = u->Hostname();
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

// The complete link is used only if it is openable and the plain one is either not openable or on
// the same host and port. With two different hosts the plain link wins; with neither openable the
// result is empty.
std::string SafeLink(std::string_view complete, std::string_view plain) {
  const std::string p = openable(plain) ? std::string(plain) : std::string();
  if (openable(complete)) {
    if (p.empty()) return std::string(complete);
    auto hc = hostOf(complete), hp = hostOf(p);
    if (hc && hp && base::EqualFoldASCII(*hc, *hp)) return std::string(complete);
  }
  return p;
}

std::tuple<std::string, std::string, bool> ParseLink(std::string_view link) {
  const std::tuple<std::string, std::string, bool> refused{"", "", false};
  // Measured before trimming, so surrounding spaces count towards the limit.
  if (link.size() > kMaxLink) return refused;
  link = trim(link, kSpace);
  // Searches the text itself, which also catches a link that ends in "#" with an empty fragment.
  if (link.find('#') != std::string_view::npos) return refused;
  auto u = base::http::ParseURL(link);
  if (!u || u->User || !u->Fragment.empty()) return refused;
  if (u->Scheme != "ostrel" && u->Scheme != "brackwood") return refused;
  std::string_view action = u->Host;
  if (u->Host.empty()) {
    action = u->Opaque;
    if (action.starts_with("//")) action.remove_prefix(2);
  }
  if (!trim(u->Path, "/").empty() || !base::EqualFoldASCII(action, "sign-in")) return refused;
  base::http::Values q;
  if (base::http::ParseQuery(u->RawQuery, &q)) return refused;
  const auto clients = q.List("client");
  // A repeated client is refused rather than picking one. An empty value counts the same as none.
  if (clients.size() > 1) return refused;
  std::string client = clients.empty() ? "" : clients.front();
  if (!client.empty() && client != "greywharf") return refused;
  return {"sign-in", client, true};
}

// The specific errors are tested first, then a Panel problem by detail, title and status number in
// that order. Network failures are partly recognised by their text, and what remains is shown
// through Rebrand.
std::string signInMessage(const base::Error& err) {
  if (base::Is(err, bwconfig::ErrSignInExpired))
    return "The code expired before it was approved. Get a new code and try again.";
  if (base::Is(err, bwconfig::ErrSignInDenied)) return "The sign-in was denied in the browser.";
  if (const bwconfig::Problem* p = bwconfig::AsProblem(err)) {
    if (!p->detail.empty()) return p->detail;
    if (!p->title.empty()) return p->title;
    return "The Panel answered " + std::to_string(p->status) + ".";
  }
  const std::string text = err.String();
  if (text.find("dial tcp") != std::string::npos ||
      text.find("no such host") != std::string::npos || base::Is(err, base::DeadlineExceeded))
    return "Cannot reach the Panel. Check your internet connection and try again.";
  return Rebrand(text);
}

void App::setSignIn(SignInView v) {
  change([&] { signIn_ = std::move(v); });
}

void App::BeginSignInFor(const std::string& client) {
  // Whole starts take turns, so that each cancels and waits for the sign-in the one before it
  // started.
  std::lock_guard turn(beginMu_);
  // Cancel comes before the wait, which would otherwise last until the old sign-in ended by
  // itself. The sign-in task must not call this method: it would wait for its own end.
  CancelSignIn();
  WaitSignIn();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Shared because a promise cannot be copied, while the task's closure holds it by copy.
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
    signDone_ = done->get_future().share();
  }
  const std::string partner = PartnerName(client);
  // Published before the task is submitted, so that it cannot overwrite a later state set by the
  // task.
  setSignIn(signInView(SignInStage::Starting, partner, client));
  // Counted before the submit, so a waiter never sees zero while the task is still queued.
  signTasks_.Add(1);
  base::WorkerPool::Shared().Submit([this, ctx, cancel, done, client, partner] {
    base::Defer ended([&] { signTasks_.Done(); });
    base::Error err = runSignIn(ctx, client);
    if (!err) {
      setSignIn(signInView(SignInStage::Idle));
      // Uses a context of its own, since the sign-in's context may be cancelled by the next start.
      Refresh(base::Background());
    } else if (err == base::Canceled || base::Is(err, base::Canceled)) {
      setSignIn(signInView(SignInStage::Idle));
    } else {
      setSignIn(signInView(SignInStage::Failed, partner, client, signInMessage(err)));
    }
    cancel();
    // Comes after the final state is set, so whoever returns from WaitSignIn finds that state in
    // place.
    done->set_value();
  });
}

// Only asks for the end and does not wait for it. The function is copied and called outside mu_,
// so the lock is free while it runs.
void App::CancelSignIn() {
  base::CancelFunc c;
  {
    std::lock_guard lock(mu_);
    c = cancel_;
  }
  if (c) c();
  std::lock_guard lock(mu_);
  if (signIn_.State == SignInStage::Failed) signIn_ = signInView(SignInStage::Idle);
}

void App::WaitSignIn() {
  std::shared_future<void> done;
  {
    std::lock_guard lock(mu_);
    done = signDone_;
  }
  // Before the first sign-in the future is invalid and there is nothing to wait for. The wait
  // happens without mu_, so other users of the lock are not held up.
  if (done.valid()) done.wait();
}

base::Error App::runSignIn(const base::Context& ctx, const std::string& client) {
  if (auto acc = accounts()) {
    base::Error err = runEngineSignIn(ctx, *acc, client);
    // Only ErrOneAccount leads on to the Panel; success, a denial or a cancellation is final.
    if (err != ErrOneAccount) return err;
    setNoAccounts();
  }
  return runPanelSignIn(ctx, client);
}

base::Error App::runEngineSignIn(const base::Context& ctx, core::Accounts& acc,
                                 const std::string& client) {
  bwconfig::SignInRequest req;
  req.panel_url = panelURL();
  req.client = client;
  req.app_version = Version;
  req.loopback = true;
  auto st = acc.StartSignIn(ctx, req);
  if (!st) return st.error();
  showCode(st->user_code, SafeLink(st->link, st->verification_url), st->verification_url, client);
  // A zero or negative interval becomes one second, so the loop below cannot spin.
  const base::Duration period = PollInterval > base::Duration() ? PollInterval : base::Second;
  bwconfig::SignInState latest = *st;
  const std::string partner = PartnerName(client);
  for (;;) {
    // The state is examined before the first wait, so a start that is already answered as final
    // ends without a poll.
    const std::string& s = latest.state;
    if (s == "denied") return bwconfig::ErrSignInDenied;
    if (s == "expired") return bwconfig::ErrSignInExpired;
    if (s == "canceled") return base::Canceled;
    if (s == "signed_in") {
      setSignIn(signInView(SignInStage::Connecting, partner, client));
      return nullptr;
    }
    // An empty state counts as waiting, and an unknown one ends the sign-in with the daemon's
    // error text if it has one.
    if (s != "waiting" && !s.empty()) {
      if (!latest.error.empty()) return base::NewError(latest.error);
      return base::NewError("The sign-in did not finish. Get a new code and try again.");
    }
    // True when the context ended during the wait. The daemon is then told with a fresh context,
    // as ctx can carry no further call.
    if (ctx.WaitFor(period)) {
      (void)acc.CancelSignIn(base::Background());
      return ctx.Err();
    }
    // Other errors of a poll are passed over: latest keeps its value and the next round asks
    // again. ErrOneAccount after a start that worked is reported as a restarted service.
    auto next = acc.SignInState(ctx);
    if (next) {
      latest = std::move(*next);
    } else if (next.error() == ErrOneAccount) {
      return ErrServiceRestarted;
    }
  }
}

base::Error App::runPanelSignIn(const base::Context& ctx, const std::string& client) {
  std::shared_ptr<Panel> p;
  if (NewPanel) {
    p = NewPanel(panelURL());
  } else {
    auto pc = std::make_shared<PanelClient>();
    pc->URL = panelURL();
    p = pc;
  }
  bwconfig::DeviceInfo info = bwconfig::ThisDevice("", Version);
  info.client = client;
  auto start = p->StartSignIn(ctx, info);
  if (!start) return start.error();
  showCode(start->user_code, SafeLink(start->VerificationURIComplete, start->verification_url),
           start->verification_url, client);
  auto creds = p->WaitSignIn(ctx, *start);
  if (!creds) return creds.error();
  setSignIn(signInView(SignInStage::Connecting, PartnerName(client), client));
  std::string stored = creds->panel_url.empty() ? panelURL() : text::TrimSlashes(creds->panel_url);
  bwconfig::Stored rec;
  rec.panel_url = stored;
  rec.device_id = creds->device_id;
  rec.device_token = creds->device_token;
  // The daemon binds a token to the login profile that the start makes only when it names the
  // same coordination server; without it the device would stay signed out.
  rec.coordinator_url = creds->coordinator_url;
  rec.client = client;
  // The device is stored first, then the daemon starts with the same coordination server, then the
  // login begins. The first failure ends the sequence.
  if (base::Error err = Daemon->StoreDevice(ctx, rec)) return err;
  std::shared_ptr<vav::Prefs> prefs = vav::NewPrefs();
  prefs->ControlURL = creds->coordinator_url;
  prefs->WantRunning = prefs->RouteAll = prefs->CorpDNS = prefs->ShieldsUp = true;
  vav::Options opts;
  opts.UpdatePrefs = prefs;
  opts.AuthKey = creds->auth_key;
  if (base::Error err = Daemon->Start(ctx, opts)) return err;
  return Daemon->StartLoginInteractive(ctx);
}

void App::showCode(const std::string& code, const std::string& link, const std::string& plain,
                   const std::string& client) {
  std::string host = link;
  if (auto h = hostOf(link)) host = *h;
  // True when the chosen link differs from what the plain one alone would give, so the complete
  // link was taken.
  const bool prefilled = !link.empty() && link != SafeLink("", plain);
  SignInView v = signInView(SignInStage::Code, PartnerName(client), client);
  v.Code = code;
  v.URL = link;
  v.Host = host;
  v.Prefilled = prefilled;
  setSignIn(std::move(v));
  // Opened after the view is set, so the code is already in place when the browser comes up.
  if (OpenURL && !link.empty()) OpenURL(link);
}

// Only records the offer, replacing an earlier one; nothing starts until AcceptOffer.
void App::OfferSignIn(const std::string& action, const std::string& client) {
  if (action != "sign-in") return;
  const bool first = oneNetworkOnly();
  change([&] { offer_ = core::Offer{client, PartnerName(client), first}; });
}

void App::AcceptOffer() {
  std::optional<core::Offer> o;
  {
    std::lock_guard lock(mu_);
    o = offer_;
  }
  if (!o) return;
  // The offer is withdrawn before the decision, so it goes away even when a sign-out has to come
  // first.
  change([this] { offer_.reset(); });
  // Asked again, because the answer may have changed since the offer was made.
  if (o->SignOutFirst || oneNetworkOnly()) return;
  BeginSignInFor(o->Client);
}

}  // namespace windows::internal::core
