// One login attempt against the coordination server: the register request, its answer and the
// rate-limit wait.
#include <time.h>

#include <charconv>
#include <mutex>

#include "base/format.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/rand.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/direct_internal.h"
#include "control/controlclient/sign.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "lka/nks.h"
#include "types/key/nl.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/vizerror/vizerror.h"

namespace control::controlclient {

namespace {

// TryLogin looks for this as a substring of the server URL, so a scheme, port or path around the
// host still matches.
constexpr std::string_view kDefaultControlHostForGuard = "controlplane.larkspire.invalid";

// The instant a logout asks the node key to expire at: 123 s after the epoch.
base::Time logoutExpiry() { return base::Time::Unix(123, 0); }

// Half a second and above goes up to the next whole second: 10.5 s gives 11 s, 10.499 s gives 10
// s. HashRegisterRequest formats whole seconds, so a timestamp without a fraction reads the same
// in the request and in the signed digest.
base::Time roundToSecond(base::Time t) {
  return base::Time::Unix(t.Unix() + (t.Nanosecond() >= 500000000 ? 1 : 0), 0);
}

// The request with secrets masked, for the LK_DEBUG_REGISTER dump.
larkcfg::RegisterRequest redactedRequest(larkcfg::RegisterRequest req) {
  // The parameter is a copy, so masking changes the dump and not the request that is sent. An
  // empty field stays empty, which keeps "no key" apart from "key hidden".
  if (req.Auth && !req.Auth->AuthKey.empty()) req.Auth->AuthKey = "<redacted>";
  if (!req.Followup.empty()) req.Followup = "<redacted>";
  return req;
}

larkcfg::RegisterResponse redactedResponse(larkcfg::RegisterResponse resp) {
  if (!resp.AuthURL.empty()) resp.AuthURL = "<redacted>";
  return resp;
}

}  // namespace

std::string rateLimitError::Message() const {
  return base::Sprintf("rate limited: %s (retry after %v)", msg, retryAfter);
}

// Gives the wait relative to now. Zero means no usable value, and a negative count or a date
// already past gives a negative wait, so a caller has to check the range as parseRateLimitError
// does.
base::Duration parseRetryAfter(std::string_view value, base::Time now) {
  // strptime below works on a C string and would stop at an embedded NUL, taking a date with
  // trailing bytes for a complete one.
  if (value.empty() || value.find('\0') != std::string_view::npos) return base::Duration();
  int64_t n = 0;
  // The number must fill the whole value: "7" gives 7 s, while text or a date falls through to the
  // forms below.
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec == std::errc() && p == value.data() + value.size()) {
    // The wait is counted in 64-bit nanoseconds. 2^33 s is about 8.6e18 ns, just under the limit
    // of about 9.2e18, so the multiplication below cannot overflow.
    if (n > int64_t(1) << 33 || n < -(int64_t(1) << 33)) return base::Duration();
    return n * base::Second;
  }
  // IMF-fixdate, the obsolete RFC 850 form and the asctime form, in that order.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  // strptime needs a terminating NUL, which a string_view does not promise.
  std::string s(value);
  for (const char* form : kForms) {
    // Cleared for each form, because a failed strptime may leave some fields filled in.
    struct tm tm = {};
    const char* end = strptime(s.c_str(), form, &tm);
    if (!end || *end != '\0') continue;
    // The HTTP forms are in GMT, so timegm is used; mktime would apply the local time zone.
    time_t t = timegm(&tm);
    return base::Time::Unix(t, 0).Sub(now);
  }
  return base::Duration();
}

// Reads the body to its end and closes it, so the caller must not use it afterwards. The result is
// always a rateLimitError with a wait above zero and at most one hour.
base::Error parseRateLimitError(base::http::Response& res, base::Time now) {
  auto body = base::io::ReadAll(*res.Body);
  res.Body->Close();
  std::string msg(trimSpace(body ? *body : std::string()));
  base::Duration wait = parseRetryAfter(res.Header.Get("Retry-After"), now);
  // A missing, unreadable, past or overlong wait becomes 5 s plus a random part below 5 s, so
  // clients turned away together do not all come back at once. "3600" is kept, "3601" is replaced.
  if (wait <= base::Duration() || wait > base::Hour) {
    wait = 5 * base::Second +
           base::Duration(base::RandInt63n(int64_t((5 * base::Second).Nanoseconds())));
  }
  return base::MakeError<rateLimitError>(std::move(msg), wait);
}

// A 503 counts only when it names a wait; without Retry-After it is reported by doLogin as an
// ordinary HTTP error.
bool isRateLimited(const base::http::Response& res) {
  return res.StatusCode == 429 || (res.StatusCode == 503 && !res.Header.Get("Retry-After").empty());
}

// An empty string means the login is complete. Otherwise it is the URL the user must visit, which
// is then handed to WaitLoginURL on the same Direct, since the node key waits there in
// tryingNewKey_.
base::Result<std::string> Direct::TryLogin(const base::Context& ctx, LoginFlags flags) {
  if (serverURL_.find(kDefaultControlHostForGuard) != std::string::npos &&
      envknob::Bool("LK_PANIC_IF_HIT_MAIN_CONTROL")) {
    base::Fatal(base::Sprintf("[unexpected] controlclient: TryLogin called on %s; tainted=%v",
                              serverURL_, panicOnUse_));
  }
  logf_("[v1] direct.TryLogin(flags=%v)", flags);
  loginOpt opt;
  opt.Flags = flags;
  return doLoginOrRegen(ctx, std::move(opt));
}

// Sends the URL back as Followup, together with the key parked by the attempt that returned it.
base::Result<std::string> Direct::WaitLoginURL(const base::Context& ctx, const std::string& url) {
  logf_("[v1] direct.WaitLoginURL");
  loginOpt opt;
  opt.URL = url;
  return doLoginOrRegen(ctx, std::move(opt));
}

// Calls doLogin directly and not doLoginOrRegen, since a fresh node key would be of no use to a
// logout.
base::Error Direct::TryLogout(const base::Context& ctx) {
  logf_("[v1] direct.TryLogout()");
  loginOpt opt;
  opt.Logout = true;
  loginResult r = doLogin(ctx, opt);
  logf_("[v1] TryLogout control response: mustRegen=%v, newURL=%v, err=%v", r.mustRegen,
        !r.url.empty(), r.err);
  // Done whatever the server answered: after a failed logout too, the node key, old node key and
  // network lock key are gone from the login state.
  std::lock_guard l(mu_);
  persist_ = std::make_shared<types::persist::Persist>();
  return r.err;
}

// Registers again with the current node key and the wanted expiry. As with a login, an expired or
// refused key leads to a new one.
base::Error Direct::SetExpirySooner(const base::Context& ctx, base::Time t) {
  logf_("[v1] direct.SetExpirySooner()");
  loginOpt opt;
  opt.Expiry = t;
  auto r = doLoginOrRegen(ctx, std::move(opt));
  logf_("[v1] SetExpirySooner control response: newURL=%v, err=%v", r ? !r->empty() : false,
        r ? base::Error() : r.error());
  return r ? base::Error() : r.error();
}

// Allows one extra attempt. The first may end with mustRegen, because the server reports the key
// expired or sends a signature to rotate; the second then runs with a fresh key and that
// signature.
base::Result<std::string> Direct::doLoginOrRegen(const base::Context& ctx, loginOpt opt) {
  loginResult r = doLogin(ctx, opt);
  if (r.err) return base::Unexpected(r.err);
  if (!r.mustRegen) return r.url;
  opt.Regen = true;
  opt.OldNodeKeySignature = r.nks;
  r = doLogin(ctx, opt);
  if (r.err) return base::Unexpected(r.err);
  // A second demand to regenerate stored nothing: report it so the attempt is retried rather
  // than counted as a completed login.
  if (r.mustRegen) {
    return base::Unexpected(base::NewError("server asked to regenerate the node key twice"));
  }
  return r.url;
}

// Makes one register round trip. It works on copies of the shared state and writes login state
// back only after an accepted answer, so an earlier error return leaves persist_ and tryingNewKey_
// as they were. mustRegen asks doLoginOrRegen for another attempt.
loginResult Direct::doLogin(const base::Context& ctx, const loginOpt& opt) {
  auto fail = [](base::Error err) { return loginResult{.err = std::move(err)}; };
  checkTainted();

  std::shared_ptr<types::persist::Persist> persist;
  types::key::NodePrivate tryingNewKey;
  types::key::MachinePublic serverKey, serverNoiseKey;
  larkcfg::Hostinfo hi;
  lka::WrappedAuthKey auth;
  bool expired = false;
  {
    // The lock covers only the copying, so it is not held during the network calls below.
    std::lock_guard l(mu_);
    // A clone, so that the new keys set below stay private to this attempt until it succeeds.
    persist = persist_ ? persist_->Clone() : std::make_shared<types::persist::Persist>();
    tryingNewKey = tryingNewKey_;
    serverKey = serverLegacyKey_;
    serverNoiseKey = serverNoiseKey_;
    hi = hostInfoLocked();
    auth = lka::DecodeWrappedAuthkey(authKey_, logf_);
    // A zero expiry_ means that none is known, which does not count as expired.
    expired = !expiry_.IsZero() && expiry_.Before(clock_->Now());
  }
  // A wrapped key whose credential does not decode is not sent at all: its text carries the
  // credential's private key.
  if (auth.err) return fail(auth.err);

  auto mk = getMachinePrivKey_();
  if (!mk) return fail(base::Errorf("getMachinePrivKey: %w", mk.error()));
  if (mk->IsZero()) return fail(base::NewError("getMachinePrivKey returned zero key"));
  types::key::MachinePrivate machinePrivKey = *mk;

  bool regen = opt.Regen;
  if (opt.Logout) {
    logf_("logging out...");
  } else {
    if (expired) {
      logf_("Old key expired -> regen=true");
      regen = true;
    }
    if (opt.Flags & LoginInteractive) {
      logf_("LoginInteractive -> regen=true");
      regen = true;
    }
  }
  logf_("doLogin(regen=%v, hasUrl=%v)", regen, !opt.URL.empty());

  // The server keys are fetched on first use and then kept in this object, so later attempts skip
  // the request.
  if (serverKey.IsZero()) {
    auto keys = loadServerPubKeys(ctx, *httpc_, serverURL_);
    if (health_) health_->SetHealthy(macOSScreenTime);
    if (!keys) return fail(keys.error());
    logf_("control server key from %s: lk2021=%s, legacy=%v", serverURL_,
          keys->PublicKey.ShortString(), keys->LegacyPublicKey.ShortString());
    {
      std::lock_guard l(mu_);
      serverLegacyKey_ = keys->LegacyPublicKey;
      serverNoiseKey_ = keys->PublicKey;
    }
    serverKey = keys->LegacyPublicKey;
    serverNoiseKey = keys->PublicKey;
    httpc_->CloseIdleConnections();
  }
  if (serverNoiseKey.IsZero())
    return fail(base::NewError("control server is too old; no noise key"));

  types::key::NodePrivate oldNodeKey;
  // A logout must name the key the server knows. A follow-up must repeat the key its URL was
  // issued for, even if regen is set, or the user's approval would not apply to it.
  if (opt.Logout) {
    tryingNewKey = persist->PrivateNodeKey;
  } else if (!opt.URL.empty()) {
    // tryingNewKey as taken above.
  } else if (regen || persist->PrivateNodeKey.IsZero()) {
    logf_("Generating a new nodekey.");
    // The replaced key is kept so that the request can name it as OldNodeKey. On a first login it
    // is zero and OldNodeKey stays empty.
    persist->OldPrivateNodeKey = persist->PrivateNodeKey;
    tryingNewKey = types::key::NewNode();
  } else {
    tryingNewKey = persist->PrivateNodeKey;
  }
  oldNodeKey = persist->OldPrivateNodeKey;
  types::key::NodePublic oldNodePub;
  if (!oldNodeKey.IsZero()) oldNodePub = oldNodeKey.Public();

  if (persist->NetworkLockKey.IsZero()) persist->NetworkLockKey = types::key::NewNLPrivate();
  types::key::NLPublic nlPub = persist->NetworkLockKey.Public();

  // A logout gets here when nobody is logged in, for example on a second logout, and that is a
  // plain error. For a login it means a follow-up without a parked key, a misuse by the caller.
  if (tryingNewKey.IsZero()) {
    if (opt.Logout) return fail(base::NewError("no nodekey to log out"));
    base::Fatal("tryingNewKey is empty, give up");
  }
  types::key::NodePublic nodePub = tryingNewKey.Public();

  std::optional<types::lkatype::MarshaledSignature> nodeKeySignature;
  // A rotation signature from the server comes first and needs an old key to rotate from; the
  // wrapped auth key's credential is used only when there is none.
  if (!oldNodePub.IsZero() && opt.OldNodeKeySignature && !opt.OldNodeKeySignature->empty()) {
    auto s = lka::ResignNKS(persist->NetworkLockKey, nodePub, *opt.OldNodeKeySignature);
    if (s) {
      nodeKeySignature = std::move(*s);
    } else {
      // Not fatal: the request goes out without a signature and the server decides.
      logf_("Failed re-signing node-key signature: %v", s.error());
    }
  } else if (auth.wrapped) {
    auto s = lka::SignByCredential(auth.priv, *auth.sig, nodePub);
    if (!s) return fail(s.error());
    nodeKeySignature = std::move(*s);
  }

  if (hi.BackendLogID.empty()) return fail(base::NewError("hostinfo: BackendLogID missing"));

  auto [larknet, polErr] = polc_->GetString(util::syspolicy::pkey::Larknet, "");
  if (polErr) {
    logf_("unable to provide Larknet field in register request. err: %v", polErr);
    larknet.clear();
  }

  larkcfg::RegisterRequest request;
  request.Version = 1;
  request.OldNodeKey = oldNodePub;
  request.NodeKey = nodePub;
  request.NLKey = nlPub;
  request.Hostinfo = hi;
  request.Followup = opt.URL;
  request.Timestamp = roundToSecond(clock_->Now());
  request.Ephemeral = (opt.Flags & LoginEphemeral) != 0;
  request.NodeKeySignature = nodeKeySignature;
  request.Larknet = larknet;
  if (opt.Logout) {
    // A logout is an ordinary registration of the current key with an expiry long past.
    request.Expiry = logoutExpiry();
  } else if (opt.Expiry) {
    request.Expiry = *opt.Expiry;
  }
  if (!auth.authKey.empty()) {
    request.Auth = larkcfg::RegisterResponseAuth{};
    request.Auth->AuthKey = auth.authKey;
  }
  logf_("RegisterReq: onode=%v node=%v fup=%v nks=%v", oldNodePub.ShortString(),
        nodePub.ShortString(), !opt.URL.empty(), nodeKeySignature.has_value());

  // Signing is optional. After a failure all four signature fields are emptied, as signWithStore
  // may have filled some of them, and the request is sent unsigned.
  if (base::Error err =
          signRegisterRequest(*polc_, request, serverURL_, serverKey, machinePrivKey.Public())) {
    request.SignatureType = larkcfg::SignatureType();
    request.Timestamp.reset();
    request.DeviceCert.clear();
    request.Signature.clear();
    // Having no subject configured or no store is the normal case on many machines, so only other
    // failures are logged.
    if (!base::Is(err, errNoCertSubject) && !base::Is(err, errNoCertStore)) {
      logf_("RegisterReq sign error: %v", err);
    }
  }
  if (DevKnobs().DumpRegister) {
    auto js = base::json::MarshalIndent(redactedRequest(request), "", "\t");
    logf_("RegisterRequest: %s", js ? *js : std::string());
  }

  // Set after the dump, which therefore shows version 1. The signed digest does not cover the
  // version.
  request.Version = kCapabilityVersion;
  auto nc = getNoiseClient();
  if (!nc) return fail(base::Errorf("getNoiseClient: %w", nc.error()));

  auto body = encode(request);
  if (!body) return fail(body.error());
  auto req = base::http::NewRequestWithString(ctx, "POST",
                                              httpsURL(serverURL_ + "/machine/register"), *body);
  if (!req) return fail(req.error());
  AddLBHeader(*req, oldNodePub);
  AddLBHeader(*req, nodePub);
  auto res = (*nc)->Do(*req);
  if (!res) return fail(base::Errorf("register request: %w", res.error()));

  if (isRateLimited(*res)) {
    base::Error rle = parseRateLimitError(*res, clock_->Now());
    // Cannot be null, since parseRateLimitError returns no other type. The wrapped error still
    // yields it through base::As, so a caller can read the wait.
    const auto* e = base::As<rateLimitError>(rle);
    return fail(util::vizerror::WrapWithMessage(
        rle, base::Sprintf("node registration rate limited; will retry after %v", e->retryAfter)));
  }
  if (res->StatusCode != 200) {
    // The size limit keeps a huge error page out of memory, and %.200s shortens what goes into the
    // message.
    auto lr = base::io::LimitReader(*res->Body, util::httpbody::kDefaultMaxSize);
    auto msg = base::io::ReadAll(lr);
    res->Body->Close();
    std::string text(trimSpace(msg ? *msg : std::string()));
    return fail(base::Errorf("register request: http %d: %.200s", res->StatusCode, text));
  }
  larkcfg::RegisterResponse resp;
  if (base::Error err = decode(*res, resp)) {
    logf_("error decoding RegisterResponse with server key %s and machine key %s: %v", serverKey,
          machinePrivKey.Public(), err);
    return fail(base::Errorf("register request: %v", err));
  }
  if (DevKnobs().DumpRegister) {
    auto js = base::json::MarshalIndent(redactedResponse(resp), "", "\t");
    logf_("RegisterResponse: %s", js ? *js : std::string());
  }
  logf_("RegisterReq: got response; nodeKeyExpired=%v, machineAuthorized=%v; authURL=%v",
        resp.NodeKeyExpired, resp.MachineAuthorized, !resp.AuthURL.empty());

  if (!resp.Error.empty()) return fail(util::vizerror::New(resp.Error));
  // Checked before anything is stored: the key just sent is not accepted until it is registered
  // again with a rotated signature.
  if (resp.NodeKeySignature && !resp.NodeKeySignature->empty()) {
    return loginResult{.mustRegen = true, .nks = resp.NodeKeySignature};
  }
  if (resp.NodeKeyExpired) {
    // A key made for this attempt cannot have expired, so another new one would not help. The
    // error ends the loop in doLoginOrRegen.
    if (regen) {
      return loginResult{
          .mustRegen = true,
          .err = base::Errorf("weird: regen=true but server says NodeKeyExpired: %v", nodePub)};
    }
    logf_("server reports new node key %v has expired", nodePub.ShortString());
    return loginResult{.mustRegen = true};
  }

  persist->UserProfile = larkcfg::UserProfile{};
  persist->UserProfile.ID = resp.User.ID;
  persist->UserProfile.LoginName = resp.Login.LoginName;
  persist->UserProfile.DisplayName = resp.Login.DisplayName;
  persist->UserProfile.ProfilePicURL = resp.Login.ProfilePicURL;
  // The URL is a one-time login credential: only whether there is one is logged.
  if (!resp.AuthURL.empty()) {
    logf_("AuthURL is present");
  } else {
    logf_("[v1] No AuthURL");
  }
  {
    // With a URL the key is only parked and PrivateNodeKey keeps its former value; without one the
    // key becomes current. Either way the profile, old key and network lock key are stored.
    std::lock_guard l(mu_);
    if (!resp.AuthURL.empty()) {
      tryingNewKey_ = tryingNewKey;
    } else {
      persist->PrivateNodeKey = tryingNewKey;
    }
    persist_ = persist;
  }
  // Comes after the store, so a cancelled caller gets an error but the key the server accepted is
  // not lost.
  if (base::Error err = ctx.Err()) return fail(err);
  return loginResult{.url = resp.AuthURL};
}

}  // namespace control::controlclient
