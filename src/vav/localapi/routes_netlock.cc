// LocalAPI routes of the network lock: its status and log, and the commands that initialise,
// sign, modify, disable and recover it. Each checks permission, then method, decodes its body,
// calls one lock operation of the backend and renders the result.
#include <charconv>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "base/io/io.h"
#include "lka/aum.h"
#include "lka/aum_hash.h"
#include "lka/lock_records.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/frame.h"

namespace localapi {

using base::http::Error;

namespace {

// JSON with a tab per level and no trailing line feed.
template <class T>
void writeLockJSON(base::http::ResponseWriter& w, const T& v) {
  // The value is encoded before any header is written, because a failure can be answered with 500
  // only while no status has been sent.
  auto j = base::json::MarshalIndent(v, "", "\t");
  if (!j) return Error(w, "JSON encoding error", 500);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.WriteString(*j);
}

// The body, failing when it is longer than limit ("at most").
base::Result<std::string> readAtMost(base::http::Request& r, size_t limit) {
  return base::io::ReadAll(*r.Body, limit);
}

// The body's first limit bytes; the rest is dropped ("first").
base::Result<std::string> readFirst(base::http::Request& r, size_t limit) {
  // The limited reader ends the stream after limit bytes, so an overlong body is not an error here
  // and the caller works on the cut bytes. A limit of 1 << 20 keeps 1,048,576 bytes.
  auto lr = base::io::LimitReader(*r.Body, limit);
  return base::io::ReadAll(lr);
}

// The braces select the iterator-range constructor, so each character becomes one byte of the
// vector, zero bytes included. The body can therefore be binary.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Reads an update body (its first 1 MiB) into aum; false once the error is answered.
bool readAUM(base::http::ResponseWriter& w, base::http::Request& r, lka::AUM& aum) {
  // On failure the answer has already been written, so callers must return without writing
  // anything more. The aum is meant for use only after true.
  auto body = readFirst(r, 1 << 20);
  if (!body) {
    Error(w, "reading AUM", 400);
    return false;
  }
  // The span only points into body and does not own the bytes, so body has to stay alive and
  // unchanged until decoding is finished.
  const auto* p = reinterpret_cast<const uint8_t*>(body->data());
  // Unserialize yields an error on failure, so a true condition means the update was refused. An
  // empty body is read without error and is refused at this step.
  if (aum.Unserialize(std::span<const uint8_t>(p, body->size()))) {
    Error(w, "decoding AUM", 400);
    return false;
  }
  return true;
}

// Sends the bytes as they are, with no JSON around them. The status is fixed at 200, so callers
// must have dealt with the operation's error first.
void writeAUM(base::http::ResponseWriter& w, const std::vector<uint8_t>& b) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  (void)w.Write(std::span<const uint8_t>(b));
}

// The JSON members carry the names of the fields, so renaming a field changes what clients must
// send. A missing member is not a decoding error: with {} the key keeps its default value and the
// backend decides whether to sign.
struct signRequest {
  types::key::NodePublic NodeKey;
  std::vector<uint8_t> RotationPublic;
  LK_RECORD(signRequest, LK_FIELD(NodeKey), LK_FIELD(RotationPublic));
};
struct initRequest {
  std::vector<lka::Key> Keys;
  // A list of byte strings, while SupportDisablement is a single one. Both are handed to the
  // backend unchanged.
  std::vector<std::vector<uint8_t>> DisablementValues;
  std::vector<uint8_t> SupportDisablement;
  LK_RECORD(initRequest, LK_FIELD(Keys), LK_FIELD(DisablementValues), LK_FIELD(SupportDisablement));
};
struct modifyRequest {
  std::vector<lka::Key> AddKeys;
  std::vector<lka::Key> RemoveKeys;
  LK_RECORD(modifyRequest, LK_FIELD(AddKeys), LK_FIELD(RemoveKeys));
};
struct wrapRequest {
  std::string LKKey;
  // Kept as text here because the handler parses it into a private key in a second step. A bad key
  // is then answered like bad JSON.
  std::string LKAKey;
  LK_RECORD(wrapRequest, LK_FIELD(LKKey), LK_FIELD(LKAKey));
};
struct verifyRequest {
  std::string URL;
  LK_RECORD(verifyRequest, LK_FIELD(URL));
};
struct recoveryRequest {
  std::vector<std::vector<uint8_t>> Keys;
  // Text form of a hash. Empty means that no fork point was given, and the handler then skips
  // parsing it.
  std::string ForkFrom;
  LK_RECORD(recoveryRequest, LK_FIELD(Keys), LK_FIELD(ForkFrom));
};

void serveLKAStatus(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  // Permission comes before method, so a caller without the right gets 403 whatever method it
  // used, and 405 is seen only by callers that have the right.
  if (!h.PermitRead) return Error(w, "lock status access denied", 403);
  if (r.Method != "GET") return Error(w, "use GET", 405);
  writeLockJSON(w, h.LocalBackend()->LarknetLockStatus());
}

void serveLKASign(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "lock sign access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  signRequest req;
  if (DecodeBody(r, req)) return Error(w, "invalid JSON body", 400);
  // The backend returns an error that tests true on failure. Its text follows the route's own
  // prefix, and clients see both, so the prefix is part of the answer's format.
  if (auto err = h.LocalBackend()->LarknetLockSign(req.NodeKey, req.RotationPublic)) {
    return Error(w, "signing failed: " + err.String(), 500);
  }
  WriteStatus(w, 200);
}

void serveLKAInit(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "lock init access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  initRequest req;
  if (DecodeBody(r, req)) return Error(w, "invalid JSON body", 400);
  ipnlocal::LocalBackend* b = h.LocalBackend();
  // This check follows decoding and precedes the initialisation. A malformed body therefore gets
  // 400 even where the lock is not allowed, and a well-formed one gets 403 with nothing
  // initialised.
  if (!b->LarknetLockAllowed()) {
    return Error(w, "larknet lock is not allowed for this node's larknet", 403);
  }
  if (auto err = b->LarknetLockInit(req.Keys, req.DisablementValues, req.SupportDisablement)) {
    return Error(w, "initialization failed: " + err.String(), 500);
  }
  // The status is read again after the initialisation, so the client sees the state that the call
  // left behind.
  writeLockJSON(w, b->LarknetLockStatus());
}

void serveLKAModify(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "larknet-lock modify access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  modifyRequest req;
  if (DecodeBody(r, req)) return Error(w, "invalid JSON body", 400);
  if (auto err = h.LocalBackend()->LarknetLockModify(req.AddKeys, req.RemoveKeys)) {
    return Error(w, "larknet-lock modify failed: " + err.String(), 500);
  }
  // Success is 204 here, while the sign and disable routes answer 200, so clients must not expect
  // the same code from each.
  WriteStatus(w, 204);
}

void serveLKAWrapPreauthKey(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "larknet-lock modify access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  // The limit is 12 << 10, or 12,288 bytes. A longer body makes the read fail, which ends in the
  // same 400 as unreadable JSON.
  auto body = readAtMost(r, 12 << 10);
  wrapRequest req;
  types::key::NLPrivate priv;
  // The order of the three tests matters. The body is dereferenced only when the read succeeded,
  // and LKAKey is parsed only after the JSON has filled it.
  if (!body || base::json::Unmarshal(*body, req) || priv.UnmarshalText(req.LKAKey)) {
    return Error(w, "invalid JSON body", 400);
  }
  auto wrapped = h.LocalBackend()->LarknetLockWrapPreauthKey(req.LKKey, priv);
  if (!wrapped) return Error(w, wrapped.error().String(), 500);
  // The wrapped key goes out as bare text, without JSON quoting.
  w.WriteHeader(200);
  (void)w.WriteString(*wrapped);
}

void serveLKAVerifySigningDeeplink(Handler& h, base::http::ResponseWriter& w,
                                   base::http::Request& r) {
  if (!h.PermitRead) return Error(w, "signing deeplink verification access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  verifyRequest req;
  if (DecodeBody(r, req)) return Error(w, "invalid JSON for verifyRequest body", 400);
  // A link that does not verify is a result and not a failure: the answer is still 200, and its
  // IsValid field is false.
  writeLockJSON(w, h.LocalBackend()->LarknetLockVerifySigningDeeplink(req.URL));
}

void serveLKADisable(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "larknet-lock modify access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  // The secret is the raw body, neither decoded nor trimmed, so a line feed at its end counts as
  // part of it.
  auto secret = readFirst(r, 1 << 20);
  if (!secret) return Error(w, "reading secret", 400);
  if (auto err = h.LocalBackend()->LarknetLockDisable(bytesOf(*secret))) {
    // A refusal by the backend is answered with 400 here and in the local disable route, while
    // sign, init and modify use 500.
    return Error(w, "larknet-lock disable failed: " + err.String(), 400);
  }
  WriteStatus(w, 200);
}

void serveLKALocalDisable(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "larknet-lock modify access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  base::json::Value v;
  // Only the kind of the value matters and its members are not looked at. The body {} is enough,
  // while an array or a number is refused.
  if (DecodeBody(r, v) || v.kind() != base::json::Value::Kind::kObject) {
    return Error(w, "invalid JSON body", 400);
  }
  if (auto err = h.LocalBackend()->LarknetLockForceLocalDisable()) {
    return Error(w, "larknet-lock local disable failed: " + err.String(), 400);
  }
  WriteStatus(w, 200);
}

void serveLKALog(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET") return Error(w, "use GET", 405);
  // Used when the limit parameter is absent or empty.
  int limit = 50;
  if (const std::string s = Params(r).Get("limit"); !s.empty()) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), limit);
    // Parsing stops at the first character that is not part of the number, so the end pointer must
    // be checked too. For 10x there is no error code, but p stops at the x and the answer is "not
    // an integer". The value 99999999999 does not fit an int and is reported as "out of range".
    if (ec != std::errc() || p != s.data() + s.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "out of range" : "not an integer";
      return Error(w, base::Sprintf("parsing 'limit' parameter: %q is %s", s, why), 400);
    }
  }
  auto log = h.LocalBackend()->LarknetLockLog(limit);
  if (!log) return Error(w, "reading log failed: " + log.error().String(), 500);
  writeLockJSON(w, *log);
}

void serveLKAAffectedSigs(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "POST") return Error(w, "use POST", 405);
  // A key ID of 2,048 bytes is still accepted, and one more byte makes the read fail with 400. The
  // bytes are passed on undecoded.
  auto keyID = readAtMost(r, 2048);
  if (!keyID) return Error(w, "reading body", 400);
  auto sigs = h.LocalBackend()->LarknetLockAffectedSigs(bytesOf(*keyID));
  if (!sigs) return Error(w, sigs.error().String(), 500);
  writeLockJSON(w, *sigs);
}

void serveLKAGenerateRecoveryAUM(Handler& h, base::http::ResponseWriter& w,
                                 base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  recoveryRequest req;
  if (DecodeBody(r, req)) return Error(w, "invalid JSON for verifyRequest body", 400);
  // Stays default-constructed when the request names no fork point, and is passed to the backend
  // in that form.
  lka::AUMHash forkFrom;
  if (!req.ForkFrom.empty()) {
    if (auto err = forkFrom.UnmarshalText(req.ForkFrom)) {
      return Error(w, "decoding fork-from: " + err.String(), 400);
    }
  }
  auto aum = h.LocalBackend()->LarknetLockGenerateRecoveryAUM(req.Keys, forkFrom);
  if (!aum) return Error(w, aum.error().String(), 500);
  // The answer is raw bytes, the form in which the cosign and submit routes take an update as
  // their body.
  writeAUM(w, *aum);
}

void serveLKACosignRecoveryAUM(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  lka::AUM aum;
  if (!readAUM(w, r, aum)) return;
  // Reached only with a decoded update. The signed copy is a separate object, which is serialised
  // again for the answer.
  auto signed_ = h.LocalBackend()->LarknetLockCosignRecoveryAUM(aum);
  if (!signed_) return Error(w, signed_.error().String(), 500);
  writeAUM(w, signed_->Serialize());
}

void serveLKASubmitRecoveryAUM(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  lka::AUM aum;
  if (!readAUM(w, r, aum)) return;
  if (auto err = h.LocalBackend()->LarknetLockSubmitRecoveryAUM(aum)) {
    return Error(w, err.String(), 500);
  }
  WriteStatus(w, 200);
}

}  // namespace

void registerNetLockRoutes(RouteTable& t) {
  // Each entry names the same permission and method that its handler tests, so a change to one has
  // to be made in the other as well.
  addRoute(t, "lka/affected-sigs", serveLKAAffectedSigs, {Permit::None, {"POST"}});
  addRoute(t, "lka/cosign-recovery-aum", serveLKACosignRecoveryAUM, {Permit::Write, {"POST"}});
  addRoute(t, "lka/disable", serveLKADisable, {Permit::Write, {"POST"}});
  addRoute(t, "lka/force-local-disable", serveLKALocalDisable, {Permit::Write, {"POST"}});
  addRoute(t, "lka/generate-recovery-aum", serveLKAGenerateRecoveryAUM, {Permit::Write, {"POST"}});
  addRoute(t, "lka/init", serveLKAInit, {Permit::Write, {"POST"}});
  addRoute(t, "lka/log", serveLKALog, {Permit::None, {"GET"}});
  addRoute(t, "lka/modify", serveLKAModify, {Permit::Write, {"POST"}});
  addRoute(t, "lka/sign", serveLKASign, {Permit::Write, {"POST"}});
  addRoute(t, "lka/status", serveLKAStatus, {Permit::Read, {"GET"}});
  addRoute(t, "lka/submit-recovery-aum", serveLKASubmitRecoveryAUM, {Permit::Write, {"POST"}});
  addRoute(t, "lka/verify-deeplink", serveLKAVerifySigningDeeplink, {Permit::Read, {"POST"}});
  addRoute(t, "lka/wrap-preauth-key", serveLKAWrapPreauthKey, {Permit::Write, {"POST"}});
}

}  // namespace localapi
