// Fuzzes the reading of the CA's answers: the first byte picks the decoder (directory, account,
// order, authorization, challenge, certificate chain, problem document, Retry-After, renewal
// information, an account key's PEM, a certificate's renewal identifier, the challenge answers
// built from a token and identifier the CA names), the rest is the body. Every outcome is a value
// or an error; nothing aborts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/http/header.h"
#include "tempfork/acme/acme.h"

namespace acme = tempfork::acme;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      (void)acme::parseDirectory(body);
      break;
    case 1:
      (void)acme::parseAccount(body, "https://ca/acct/1");
      break;
    case 2:
      if (auto o = acme::parseOrder(body, "https://ca/order/1"); o && o->Error) {
        (void)o->Error->Message();
      }
      break;
    case 3:
      if (auto a = acme::parseAuthorization(body, "https://ca/authz/1")) {
        for (const auto& c : a->Challenges) {
          if (c.Error) (void)c.Error->Message();
        }
      }
      break;
    case 4:
      (void)acme::parseChallenge(body);
      break;
    case 5:
      (void)acme::parseCertChain(body, data[0] & 0x80);
      break;
    case 6: {
      base::http::Header h;
      h.Set("Retry-After", "1");
      acme::Error e = acme::responseError(400 + data[0] % 200, "400 Bad Request", h, body);
      (void)e.Message();
      break;
    }
    case 7:
      (void)acme::retryAfter(body, base::Time::Unix(1700000000, 0));
      break;
    case 8:
      (void)acme::parseRenewalInfo(body);
      break;
    case 9:
      if (auto k = acme::Signer::ParsePEM(body)) (void)acme::jwkEncode(*k);
      break;
    case 10:
      (void)acme::certRenewalIdentifier(body);
      (void)acme::WithOrderReplacesCertDER(std::string(body));
      break;
    case 11: {
      // token NUL identifier, answered with one fixed key.
      static const acme::Client* c = [] {
        auto* cl = new acme::Client;
        cl->Key = *acme::Signer::GenerateP256();
        return cl;
      }();
      size_t nul = body.find('\0');
      std::string_view token = body.substr(0, nul);
      std::string_view id = nul == body.npos ? "" : body.substr(nul + 1);
      (void)c->DNS01ChallengeRecord(token);
      (void)c->TLSALPN01ChallengeCert(token, id, {acme::WithKey(c->Key)});
      break;
    }
  }
  return 0;
}
