// The JSON forms of the server's answers and the decoders that turn them into records.
#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/format.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "base/strings.h"
#include "tempfork/acme/acme.h"

namespace tempfork::acme {
namespace {

// Nested under the directory's meta key. parseDirectory flattens these fields into Directory, so a
// field added here reaches callers only if it is passed on there too.
struct wireMeta {
  std::string termsOfService;
  std::string website;
  std::vector<std::string> caaIdentities;
  bool externalAccountRequired = false;
  std::map<std::string, std::string> profiles;
  LK_RECORD(wireMeta, LK_FIELD(termsOfService), LK_FIELD(website), LK_FIELD(caaIdentities),
            LK_FIELD(externalAccountRequired), LK_FIELD(profiles));
};

// An endpoint the server leaves out stays an empty string. Only newOrder is checked for that, in
// parseDirectory; a caller has to test the others, such as renewalInfo, before using them.
struct wireDirectory {
  std::string newNonce, newAccount, newOrder, newAuthz, revokeCert, keyChange, renewalInfo;
  wireMeta meta;
  LK_RECORD(wireDirectory, LK_FIELD(newNonce), LK_FIELD(newAccount), LK_FIELD(newOrder),
            LK_FIELD(newAuthz), LK_FIELD(revokeCert), LK_FIELD(keyChange), LK_FIELD(renewalInfo),
            LK_FIELD(meta));
};

struct wireAuthzID {
  std::string type;
  std::string value;
  LK_RECORD(wireAuthzID, LK_FIELD(type), LK_FIELD(value));
};

struct wireSubproblem {
  std::string type, detail, instance;
  // Optional so that a subproblem without an identifier differs from one with empty fields;
  // Subproblem::String prints the bracketed part only when it is present.
  std::optional<wireAuthzID> identifier;
  LK_RECORD(wireSubproblem, LK_FIELD(type), LK_FIELD(detail), LK_FIELD(instance),
            LK_FIELD(identifier));
};

// Decoded in two settings: as the whole body of a failed request, through responseError, and as
// the error member nested in an order or challenge.
struct wireError {
  int64_t status = 0;
  std::string type, detail, instance;
  std::vector<wireSubproblem> subproblems;
  LK_RECORD(wireError, LK_FIELD(status), LK_FIELD(type), LK_FIELD(detail), LK_FIELD(instance),
            LK_FIELD(subproblems));
};

struct wireAccount {
  std::string status;
  std::vector<std::string> contact;
  std::string orders;
  LK_RECORD(wireAccount, LK_FIELD(status), LK_FIELD(contact), LK_FIELD(orders));
};

struct wireOrder {
  std::string status;
  base::Time expires;
  std::vector<wireAuthzID> identifiers;
  base::Time notBefore, notAfter;
  std::vector<std::string> authorizations;
  std::string finalize, certificate;
  std::optional<wireError> error;
  LK_RECORD(wireOrder, LK_FIELD(status), LK_FIELD(expires), LK_FIELD(identifiers),
            LK_FIELD(notBefore), LK_FIELD(notAfter), LK_FIELD(authorizations), LK_FIELD(finalize),
            LK_FIELD(certificate), LK_FIELD(error));
};

struct wireChallenge {
  // The address may arrive as url or uri, so both are decoded and toChallenge picks one.
  std::string type, url, uri, token, status;
  std::optional<wireError> error;
  LK_RECORD(wireChallenge, LK_FIELD(type), LK_FIELD(url), LK_FIELD(uri), LK_FIELD(token),
            LK_FIELD(status), LK_FIELD(error));
};

struct wireAuthz {
  std::string status;
  wireAuthzID identifier;
  base::Time expires;
  bool wildcard = false;
  std::vector<wireChallenge> challenges;
  std::vector<std::vector<int64_t>> combinations;
  LK_RECORD(wireAuthz, LK_FIELD(status), LK_FIELD(identifier), LK_FIELD(expires),
            LK_FIELD(wildcard), LK_FIELD(challenges), LK_FIELD(combinations));
};

struct wireRenewalWindow {
  base::Time start, end;
  LK_RECORD(wireRenewalWindow, LK_FIELD(start), LK_FIELD(end));
};

struct wireRenewalInfo {
  wireRenewalWindow suggestedWindow;
  std::string explanationURL;
  LK_RECORD(wireRenewalInfo, LK_FIELD(suggestedWindow), LK_FIELD(explanationURL));
};

// Leaves Header unset, because a problem nested in an order or challenge has no response headers
// of its own. responseError copies the result and adds them.
std::shared_ptr<const Error> toError(const wireError& w) {
  auto e = std::make_shared<Error>();
  e->StatusCode = static_cast<int>(w.status);
  e->ProblemType = w.type;
  e->Detail = w.detail;
  e->Instance = w.instance;
  for (const auto& s : w.subproblems) {
    Subproblem p{s.type, s.detail, s.instance, std::nullopt};
    if (s.identifier) p.Identifier = AuthzID{s.identifier->type, s.identifier->value};
    e->Subproblems.push_back(std::move(p));
  }
  return e;
}

Challenge toChallenge(const wireChallenge& w) {
  Challenge c;
  c.Type = w.type;
  // url wins when both are present; uri is used only when url is empty.
  c.URI = w.url.empty() ? w.uri : w.url;
  c.Token = w.token;
  // A missing status reads as pending, so callers don't have to handle an empty one.
  c.Status = w.status.empty() ? "pending" : w.status;
  if (w.error) c.Error = toError(*w.error);
  return c;
}

// Compares the tail without regard to ASCII case. The size test must come first: the subtraction
// is unsigned and would wrap for an s shorter than the suffix.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         base::EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

// With type T, identifier dns/example.org and detail D this gives "T: [dns: example.org] D";
// without an identifier, "T: D".
std::string Subproblem::String() const {
  std::string s = Type + ": ";
  if (Identifier) s += "[" + Identifier->Type + ": " + Identifier->Value + "] ";
  return s + Detail;
}

std::string Error::Message() const {
  std::string s = base::Sprintf("%d %s: %s", StatusCode, ProblemType, Detail);
  if (!Subproblems.empty()) {
    s += "; subproblems:";
    for (const auto& p : Subproblems) s += "\n\t" + p.String();
  }
  return s;
}

std::string OrderError::Message() const {
  std::string s = base::Sprintf("acme: order %s status: %s", OrderURL, Status);
  if (Problem) s += "; problem: " + Problem->Message();
  return s;
}

// Always yields an Error, whatever the body holds, so a failed request can be reported even when
// the server sends HTML or nothing.
Error responseError(int status, std::string_view statusLine, const base::http::Header& h,
                    std::string_view body) {
  wireError w;
  // Set before decoding so that a problem document with no status member keeps the HTTP status. A
  // status in the body replaces it.
  w.status = status;
  if (base::json::Unmarshal(body, w)) {
    // A failed decode may already have filled some fields, so start afresh and put the status
    // back. The detail is then the raw body, or the status line, such as "400 Bad Request", when
    // the body is empty.
    w = wireError{};
    w.status = status;
    w.detail = body.empty() ? std::string(statusLine) : std::string(body);
  }
  Error e = *toError(w);
  e.Header = h;
  return e;
}

// Matches on the end of the problem type, so "urn:ietf:params:acme:error:badNonce" is accepted
// whatever its prefix. The colon in the suffix keeps out longer names that merely end in badnonce.
// An error of another kind fails the cast and gives false.
bool isBadNonce(const base::Error& err) {
  const auto* e = dynamic_cast<const Error*>(err.Impl());
  return e && endsWithFold(e->ProblemType, ":badnonce");
}

// The bool says whether the error is a rate limit; the duration means something only when it is
// true. A rate limit without headers, as toError builds for nested problems, gives a zero duration
// and true.
std::pair<base::Duration, bool> RateLimit(const base::Error& err) {
  const auto* e = dynamic_cast<const Error*>(err.Impl());
  if (!e || !endsWithFold(e->ProblemType, ":ratelimited")) return {{}, false};
  if (!e->Header) return {{}, true};
  return {retryAfter(e->Header->Get("Retry-After"), base::Now()), true};
}

base::Result<Directory> parseDirectory(std::string_view body) {
  wireDirectory w;
  if (base::Error err = base::json::Unmarshal(body, w)) return base::Unexpected(err);
  // Valid JSON is not enough: even "{}" decodes, so an empty newOrder is what marks a directory
  // this client can't use.
  if (w.newOrder.empty()) return base::Unexpected(ErrDirectoryNotRFC8555);
  // Filled by position, so the order must follow Directory's declaration. Most neighbours are
  // strings, and swapping two would compile and silently exchange endpoints.
  return Directory{w.newNonce,
                   w.newAccount,
                   w.newOrder,
                   w.newAuthz,
                   w.revokeCert,
                   w.keyChange,
                   w.renewalInfo,
                   w.meta.termsOfService,
                   w.meta.website,
                   w.meta.caaIdentities,
                   w.meta.externalAccountRequired,
                   w.meta.profiles};
}

// The account's URL isn't in the body, so the caller supplies it as location.
base::Result<Account> parseAccount(std::string_view body, std::string location) {
  wireAccount w;
  if (base::Error err = base::json::Unmarshal(body, w)) {
    return base::Unexpected(base::Errorf("acme: invalid account response: %v", err));
  }
  return Account{std::move(location), w.status, w.contact, w.orders, std::nullopt};
}

base::Result<Order> parseOrder(std::string_view body, std::string location) {
  wireOrder w;
  if (base::Error err = base::json::Unmarshal(body, w)) {
    return base::Unexpected(base::Errorf("acme: error reading order: %v", err));
  }
  Order o;
  o.URI = std::move(location);
  o.Status = w.status;
  o.Expires = w.expires;
  for (const auto& id : w.identifiers) o.Identifiers.push_back({id.type, id.value});
  o.NotBefore = w.notBefore;
  o.NotAfter = w.notAfter;
  o.AuthzURLs = w.authorizations;
  o.FinalizeURL = w.finalize;
  o.CertURL = w.certificate;
  // A decoded order may carry a problem and still be a success here; the caller has to look at
  // Status and Error.
  if (w.error) o.Error = toError(*w.error);
  return o;
}

base::Result<Authorization> parseAuthorization(std::string_view body, std::string url) {
  wireAuthz w;
  if (base::Error err = base::json::Unmarshal(body, w)) {
    return base::Unexpected(base::Errorf("acme: invalid response: %v", err));
  }
  Authorization a;
  a.URI = std::move(url);
  a.Status = w.status;
  a.Identifier = {w.identifier.type, w.identifier.value};
  a.Expires = w.expires;
  a.Wildcard = w.wildcard;
  for (const auto& c : w.challenges) a.Challenges.push_back(toChallenge(c));
  a.Combinations = w.combinations;
  return a;
}

// Takes no URL, unlike the order and authorization decoders: the address comes from the body
// through toChallenge.
base::Result<Challenge> parseChallenge(std::string_view body) {
  wireChallenge w;
  if (base::Error err = base::json::Unmarshal(body, w)) {
    return base::Unexpected(base::Errorf("acme: invalid response: %v", err));
  }
  return toChallenge(w);
}

base::Result<RenewalInfo> parseRenewalInfo(std::string_view body) {
  wireRenewalInfo w;
  if (base::Error err = base::json::Unmarshal(body, w)) return base::Unexpected(err);
  return RenewalInfo{{w.suggestedWindow.start, w.suggestedWindow.end}, w.explanationURL};
}

// Returns the decoded bytes of each block in the order sent. Without bundle it stops after the
// first certificate, so later blocks are neither read nor checked. The bytes are not parsed as
// X.509 here.
base::Result<std::vector<std::string>> parseCertChain(std::string_view body, bool bundle) {
  std::vector<std::string> chain;
  // The BIO reads body in place without copying it, so body must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(body.data(), static_cast<int>(body.size()));
  if (!bio) return base::Unexpected(base::NewError("acme: out of memory"));
  // Kept outside the loop so that a rejected block breaks out and still passes through the cleanup
  // below instead of returning early.
  base::Error err;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio skips text before, between and after the blocks.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    std::string type = name;
    std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    // PEM_read_bio allocates all three buffers for the caller. They are released once copied and
    // before the checks, so no break can leak them.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (type != "CERTIFICATE") {
      err = base::Errorf("acme: invalid PEM cert type %q", type);
      break;
    }
    // Tested before the push, so five certificates pass and a sixth is an error rather than being
    // cut off.
    if (chain.size() == 5) {
      err = base::NewError("acme: certificate chain is too long");
      break;
    }
    chain.push_back(std::move(der));
    if (!bundle) break;
  }
  BIO_free(bio);
  // Reaching the end of the input makes PEM_read_bio queue a "no start line" error. Left on the
  // thread's queue, it could be taken for the failure of a later OpenSSL call.
  ERR_clear_error();
  // Comes before the empty check so that a body starting with, say, a private key reports the
  // wrong block type rather than an empty chain.
  if (err) return base::Unexpected(err);
  if (chain.empty()) return base::Unexpected(base::NewError("acme: certificate chain is empty"));
  return chain;
}

}  // namespace tempfork::acme
