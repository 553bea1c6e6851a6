#include "larkcfg/register.h"

#include "larkcfg/enum_text.h"

namespace larkcfg {

namespace {

// Stands in for a secret in printed records.
constexpr std::string_view kRedacted = "<redacted>";

std::string Mask(const std::string& secret) { return secret.empty() ? "" : std::string(kRedacted); }

}  // namespace

namespace printed {

// What a printed Oauth2Token shows.
struct Oauth2Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  base::Time Expiry;
  LK_RECORD(Oauth2Token, LK_FIELD(AccessToken), LK_FIELD(TokenType), LK_FIELD(RefreshToken),
            LK_FIELD(Expiry));
};

// What a printed RegisterResponseAuth shows.
struct RegisterResponseAuth {
  std::optional<larkcfg::Oauth2Token> Oauth2Token;  // prints masked itself
  std::string AuthKey;
  LK_RECORD(RegisterResponseAuth, LK_FIELD(Oauth2Token), LK_FIELD(AuthKey));
};

}  // namespace printed

void Oauth2Token::Format(base::FmtState& f, char32_t verb) const {
  printed::Oauth2Token shown{Mask(AccessToken), TokenType, Mask(RefreshToken), Expiry};
  f.Print(shown, verb);
}

void RegisterResponseAuth::Format(base::FmtState& f, char32_t verb) const {
  printed::RegisterResponseAuth shown{Oauth2Token, Mask(AuthKey)};
  f.Print(shown, verb);
}

std::string SignatureType::String() const {
  switch (v_) {
    case 0:
      return "signature-none";
    case 1:
      return "signature-unknown";
    case 2:
      return "signature-v1";
    case 3:
      return "signature-v2";
    default:
      return "signature-unknown(" + std::to_string(v_) + ")";
  }
}

base::Error SignatureType::UnmarshalText(std::string_view text) {
  if (text == "signature-none") {
    v_ = 0;
  } else if (text == "signature-v1") {
    v_ = 2;
  } else if (text == "signature-v2") {
    v_ = 3;
  } else {
    v_ = detail::UnknownNumber(text, "signature-unknown(").value_or(1);
  }
  return nullptr;
}

}  // namespace larkcfg
