// An ACME (RFC 8555) client: directory discovery, signed requests with a replay-nonce pool,
// accounts, orders, authorizations, challenges and the certificate download.
//
//   acme::Client c;
//   c.Key = *acme::Signer::GenerateP256();
//   c.DirectoryURL = "https://ca.example/dir";
//   c.Register(ctx, {}, acme::AcceptTOS);
//   auto order = c.AuthorizeOrder(ctx, {{"dns", "*.example.com"}});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/header.h"
#include "base/time.h"
#include "base/tls/tls.h"

struct evp_pkey_st;
struct x509_st;

namespace base::http {
class Client;
class Request;
class Response;
}  // namespace base::http

namespace tempfork::acme {

inline const base::Error& ErrKeyTypeUnsupported =
    base::Sentinel("acme: unknown key type; only RSA and ECDSA are supported");
inline const base::Error& ErrDirectoryNotRFC8555 =
    base::Sentinel("acme: server does not support the RFC 8555 version of ACME");
inline const base::Error& ErrAccountMissing = base::Sentinel("acme: account does not exist");
inline const base::Error& ErrAccountExists = base::Sentinel("acme: account already exists");
inline const base::Error& ErrProfilesUnsupported =
    base::Sentinel("acme: certificate authority does not support profiles");
inline const base::Error& ErrProfileNotListed =
    base::Sentinel("acme: certificate authority does not advertise a profile with name");

// A private key that signs: ECDSA on P-256, P-384 or P-521, or RSA. Copies share the key.
class Signer {
 public:
  Signer() = default;
  // Takes ownership of k.
  static Signer Adopt(evp_pkey_st* k);
  // A new ECDSA P-256 key from the cryptographic random source.
  static base::Result<Signer> GenerateP256();
  // The first private key block of pem: PKCS#8 "PRIVATE KEY", PKCS#1 "RSA PRIVATE KEY" or SEC 1
  // "EC PRIVATE KEY"; keys the client cannot sign with are refused.
  static base::Result<Signer> ParsePEM(std::string_view pem);
  // The key as a PKCS#8 "PRIVATE KEY" PEM block.
  base::Result<std::string> MarshalPKCS8PEM() const;
  bool IsValid() const { return k_ != nullptr; }
  evp_pkey_st* get() const { return k_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> k_;
};

struct Directory {
  std::string NonceURL;
  std::string RegURL;
  std::string OrderURL;
  std::string AuthzURL;
  std::string RevokeURL;
  std::string KeyChangeURL;
  std::string RenewalInfoURL;
  std::string Terms;
  std::string Website;
  std::vector<std::string> CAA;
  bool ExternalAccountRequired = false;
  std::map<std::string, std::string> Profiles;
};

// The key identifier and MAC key a certificate authority issued for binding a new account to an
// account outside ACME. Printed, the MAC key shows as "redacted".
struct ExternalAccountBinding {
  std::string KID;
  std::string Key;  // the MAC key's bytes
  std::string String() const;
};

struct Account {
  std::string URI;
  std::string Status;
  std::vector<std::string> Contact;
  std::string OrdersURL;
  // Sent only by Register.
  std::optional<acme::ExternalAccountBinding> ExternalAccountBinding;
};

struct AuthzID {
  std::string Type;
  std::string Value;
};

struct Subproblem {
  std::string Type;
  std::string Detail;
  std::string Instance;
  std::optional<AuthzID> Identifier;
  std::string String() const;
};

// A problem document, or a plain HTTP failure.
class Error : public base::ErrorBase {
 public:
  int StatusCode = 0;
  std::string ProblemType;
  std::string Detail;
  std::string Instance;
  std::optional<base::http::Header> Header;
  std::vector<Subproblem> Subproblems;
  // "%d %s: %s" of status, type and detail, then the subproblems.
  std::string Message() const override;
};

struct Order {
  std::string URI;
  std::string Status;
  base::Time Expires;
  std::vector<AuthzID> Identifiers;
  base::Time NotBefore;
  base::Time NotAfter;
  std::vector<std::string> AuthzURLs;
  std::string FinalizeURL;
  std::string CertURL;
  std::shared_ptr<const acme::Error> Error;
};

// An order that ended in a state other than the one asked for.
class OrderError : public base::ErrorBase {
 public:
  std::string OrderURL;
  std::string Status;
  std::shared_ptr<const acme::Error> Problem;
  std::string Message() const override;
};

struct Challenge {
  std::string Type;
  std::string URI;
  std::string Token;
  std::string Status;
  std::shared_ptr<const acme::Error> Error;
  std::string Payload;  // raw JSON sent when accepting; empty: {}
};

struct Authorization {
  std::string URI;
  std::string Status;
  AuthzID Identifier;
  base::Time Expires;
  bool Wildcard = false;
  std::vector<Challenge> Challenges;
  std::vector<std::vector<int64_t>> Combinations;
};

// The suggested renewal window of a certificate (renewal information).
struct RenewalInfoWindow {
  base::Time Start;
  base::Time End;
};
struct RenewalInfo {
  RenewalInfoWindow SuggestedWindow;
  std::string ExplanationURL;
};

// An option of a new order; a later option of the same kind replaces an earlier one.
struct OrderOption {
  enum class Kind { NotBefore, NotAfter, Profile, ReplacesCert, ReplacesCertDER };
  Kind kind;
  base::Time time;                // NotBefore, NotAfter
  std::string text;               // Profile: the name; ReplacesCertDER: the DER bytes
  std::shared_ptr<x509_st> cert;  // ReplacesCert
};
OrderOption WithOrderNotBefore(base::Time t);
OrderOption WithOrderNotAfter(base::Time t);
// Asks for a profile that the directory lists.
OrderOption WithOrderProfile(std::string name);
// Names the certificate this order replaces ("replaces": its renewal identifier).
OrderOption WithOrderReplacesCert(const x509_st* cert);
OrderOption WithOrderReplacesCertDER(std::string der);

// An option of the tls-alpn-01 challenge certificate.
struct CertOption {
  enum class Kind { Key, Template };
  Kind kind;
  Signer key;                     // Key: the certificate's key
  std::shared_ptr<x509_st> tmpl;  // Template: replaces the default template
};
CertOption WithKey(Signer key);
CertOption WithTemplate(const x509_st* tmpl);

// Decides the wait before the n-th repeat of a request; zero or less stops the repeats.
using BackoffFunc = std::function<base::Duration(int n, const base::http::Request& req,
                                                 const base::http::Response& resp)>;

// Accepts any terms of service.
bool AcceptTOS(std::string_view tosURL);

// The client's product token in the User-Agent header: "ostrel-acme@<version>".
std::string ProductToken();

class Client {
 public:
  Signer Key;
  std::shared_ptr<base::http::Client> HTTPClient;  // null: a default client without time limit
  std::string DirectoryURL;                        // empty: DefaultDirectoryURL
  BackoffFunc RetryBackoff;                        // null: defaultBackoff
  std::string UserAgent;                           // put in front of ProductToken()

  static constexpr std::string_view DefaultDirectoryURL =
      "https://acme-v02.api.letsencrypt.org/directory";

  base::Result<Directory> Discover(const base::Context& ctx);
  // Creates the account of Key; ErrAccountExists (with the account's URL learnt) when the key
  // has one already.
  base::Result<Account> Register(const base::Context& ctx, const Account& acct,
                                 const std::function<bool(std::string_view)>& prompt);
  base::Result<Account> GetReg(const base::Context& ctx);
  base::Result<Order> AuthorizeOrder(const base::Context& ctx, const std::vector<AuthzID>& ids,
                                     const std::vector<OrderOption>& opts = {});
  // Polls the order until it is ready or valid.
  base::Result<Order> WaitOrder(const base::Context& ctx, const std::string& url);
  base::Result<Authorization> GetAuthorization(const base::Context& ctx, const std::string& url);
  base::Result<Challenge> Accept(const base::Context& ctx, const Challenge& chal);
  // Polls the authorization until it is final: valid, or an error.
  base::Result<Authorization> WaitAuthorization(const base::Context& ctx, const std::string& url);
  struct CertResult {
    std::vector<std::string> Chain;  // DER, leaf first
    std::string CertURL;
  };
  base::Result<CertResult> CreateOrderCert(const base::Context& ctx, const std::string& finalizeURL,
                                           std::string_view csrDER, bool bundle);
  // The renewal information of a DER leaf certificate (unsigned GET, retried like every GET).
  base::Result<RenewalInfo> FetchRenewalInfo(const base::Context& ctx, std::string_view leafDER);
  // The TXT record value of a dns-01 challenge.
  base::Result<std::string> DNS01ChallengeRecord(std::string_view token) const;
  // The self-signed certificate that answers a tls-alpn-01 challenge for identifier (a DNS name
  // or an IP address), carrying the critical acmeIdentifier extension.
  base::Result<base::tls::Certificate> TLSALPN01ChallengeCert(
      std::string_view token, std::string_view identifier,
      const std::vector<CertOption>& opts = {}) const;

  std::string KID() const;

 private:
  struct SentRequest;
  base::Result<base::http::Response> doNoRetry(const base::Context& ctx, base::http::Request& req);
  base::Result<base::http::Response> get(const base::Context& ctx, const std::string& url,
                                         const std::vector<int>& want);
  base::Result<base::http::Response> post(const base::Context& ctx, const Signer* key,
                                          const std::string& url,
                                          const std::optional<std::string>& payload,
                                          const std::vector<int>& want);
  base::Result<base::http::Response> postAsGet(const base::Context& ctx, const std::string& url,
                                               const std::vector<int>& want);
  std::string accountKID(const base::Context& ctx);
  base::Result<Account> getRegRFC(const base::Context& ctx);
  base::Result<std::string> popNonce(const base::Context& ctx, const std::string& url);
  base::Result<std::string> fetchNonce(const base::Context& ctx, const std::string& url);
  void addNonce(const base::http::Header& h);
  void clearNonces();
  base::Error wait(const base::Context& ctx, int n, const base::http::Request& req,
                   const base::http::Response& resp);
  std::string directoryURL() const;
  base::http::Client& http();

  std::recursive_mutex cacheMu_;  // guards dir_ and kid_
  std::optional<Directory> dir_;
  std::string kid_;
  std::mutex noncesMu_;
  std::set<std::string> nonces_;
  std::once_flag httpOnce_;
  std::shared_ptr<base::http::Client> defaultHTTP_;
};

// Whether err itself is a rate-limit problem, and the wait its Retry-After asked for.
std::pair<base::Duration, bool> RateLimit(const base::Error& err);
// RFC 7638 thumbprint of the key's public half.
base::Result<std::string> JWKThumbprint(const Signer& key);

// ---- pieces with no I/O, for tests and fuzzers ----

// The canonical JWK text of the public half of key.
base::Result<std::string> jwkEncode(const Signer& key);
// The flattened JWS of payload (nullopt: the empty POST-as-GET payload; else JSON text).
base::Result<std::string> jwsEncodeJSON(const std::optional<std::string>& payload,
                                        const Signer& key, std::string_view kid,
                                        std::string_view nonce, std::string_view url);
// A problem from an answer's status, headers and body.
Error responseError(int status, std::string_view statusLine, const base::http::Header& h,
                    std::string_view body);
bool isBadNonce(const base::Error& err);
// Seconds, or an HTTP date from now; 0 otherwise.
base::Duration retryAfter(std::string_view v, base::Time now);
base::Duration defaultBackoff(int n, const base::http::Header& respHeader);
base::Result<Directory> parseDirectory(std::string_view body);
base::Result<Account> parseAccount(std::string_view body, std::string location);
base::Result<Order> parseOrder(std::string_view body, std::string location);
base::Result<Authorization> parseAuthorization(std::string_view body, std::string url);
base::Result<Challenge> parseChallenge(std::string_view body);
// The HS256 JWS of payload under a MAC key (external account binding).
base::Result<std::string> jwsWithMAC(std::string_view macKey, std::string_view kid,
                                     std::string_view url, std::string_view payload);
// The renewal identifier of a DER certificate: base64url of its authority key identifier, ".",
// base64url of its serial number's DER content octets.
base::Result<std::string> certRenewalIdentifier(std::string_view der);
base::Result<RenewalInfo> parseRenewalInfo(std::string_view body);
// Answers larger than this fail; the certificate chain has its own limit.
inline constexpr size_t kMaxBody = 1 << 20;
// The DER certificates of a PEM chain answer.
base::Result<std::vector<std::string>> parseCertChain(std::string_view body, bool bundle);

}  // namespace tempfork::acme
