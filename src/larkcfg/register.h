// Registration: the register request and response, the server-key answer and the early Noise
// payload, and the kinds of request signature.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/reflect.h"
#include "base/time.h"
#include "larkcfg/capver.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/node.h"
#include "types/key/chal.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/lkatype/lkatype.h"

namespace larkcfg {

// How a register request is signed. Its JSON form is the text.
class SignatureType {
 public:
  constexpr SignatureType() = default;
  constexpr explicit SignatureType(int v) : v_(v) {}
  constexpr int value() const { return v_; }

  // "signature-none", "signature-unknown", "signature-v1", "signature-v2", or
  // "signature-unknown(%d)".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& dst) const { dst += String(); }
  // Reads "signature-none", "signature-v1" and "signature-v2" exactly and
  // "signature-unknown(%d)" as its number; any other text reads as 1. Never fails.
  base::Error UnmarshalText(std::string_view text);

  bool IsZero() const { return v_ == 0; }
  friend constexpr bool operator==(SignatureType, SignatureType) = default;

 private:
  int v_ = 0;
};

inline constexpr SignatureType SignatureNone{0};
inline constexpr SignatureType SignatureUnknown{1};
inline constexpr SignatureType SignatureV1{2};
inline constexpr SignatureType SignatureV2{3};

// An OAuth 2 token standing for the user. Keys are lower-case with underscores.
struct Oauth2Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  base::Time Expiry;

  // Prints the record with the two tokens masked.
  void Format(base::FmtState& f, char32_t verb) const;

  LK_RECORD(Oauth2Token, LK_FIELD(AccessToken, "access_token"),
            LK_FIELD(TokenType, "token_type,omitempty"),
            LK_FIELD(RefreshToken, "refresh_token,omitempty"),
            LK_FIELD(Expiry, "expiry,omitzero"));
};

// Credentials that log a node in without interaction.
struct RegisterResponseAuth {
  std::optional<larkcfg::Oauth2Token> Oauth2Token;  // never filled by this client
  // A pre-issued auth key: a secret, never printed.
  std::string AuthKey;

  // Prints the record with AuthKey masked.
  void Format(base::FmtState& f, char32_t verb) const;

  LK_RECORD(RegisterResponseAuth, LK_FIELD(Oauth2Token, ",omitempty"),
            LK_FIELD(AuthKey, ",omitempty"));
};

// Registration, login and logout, posted to the register path.
struct RegisterRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  types::key::NodePublic OldNodeKey;  // zero unless the key is being replaced
  types::key::NLPublic NLKey;
  std::optional<RegisterResponseAuth> Auth;
  // Requested key expiry; zero asks for none; a logout sends 1970-01-01T00:02:03Z.
  base::Time Expiry;
  std::string Followup;  // the AuthURL being waited on
  std::optional<larkcfg::Hostinfo> Hostinfo;
  bool Ephemeral = false;
  // Null when there is none.
  std::optional<types::lkatype::MarshaledSignature> NodeKeySignature;
  larkcfg::SignatureType SignatureType;
  std::optional<base::Time> Timestamp;  // present only when signed
  std::vector<uint8_t> DeviceCert;       // DER certificates laid end to end
  std::vector<uint8_t> Signature;
  std::string Larknet;

  // omitzero on the signature type leaves it out when 0, as omitempty does on an integer.
  LK_RECORD(RegisterRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(OldNodeKey),
            LK_FIELD(NLKey), LK_FIELD(Auth, ",omitempty"), LK_FIELD(Expiry),
            LK_FIELD(Followup), LK_FIELD(Hostinfo), LK_FIELD(Ephemeral, ",omitempty"),
            LK_FIELD(NodeKeySignature), LK_FIELD(SignatureType, ",omitzero"),
            LK_FIELD(Timestamp, ",omitempty"), LK_FIELD(DeviceCert, ",omitempty"),
            LK_FIELD(Signature, ",omitempty"), LK_FIELD(Larknet, ",omitempty"));
};

// The answer to a register request.
struct RegisterResponse {
  larkcfg::User User;
  larkcfg::Login Login;
  bool NodeKeyExpired = false;
  bool MachineAuthorized = false;
  std::string AuthURL;  // not empty: the user must open it to finish the login
  std::optional<types::lkatype::MarshaledSignature> NodeKeySignature;
  std::string Error;  // not empty: the registration failed with this message

  LK_RECORD(RegisterResponse, LK_FIELD(User), LK_FIELD(Login), LK_FIELD(NodeKeyExpired),
            LK_FIELD(MachineAuthorized), LK_FIELD(AuthURL), LK_FIELD(NodeKeySignature),
            LK_FIELD(Error));
};

// The answer to the server-key request.
struct OverTLSPublicKeyResponse {
  types::key::MachinePublic LegacyPublicKey;  // logged only
  types::key::MachinePublic PublicKey;        // the Noise key; zero: the server is too old

  LK_RECORD(OverTLSPublicKeyResponse, LK_FIELD(LegacyPublicKey, "legacyPublicKey"),
            LK_FIELD(PublicKey, "publicKey"));
};

// The early payload a server may send on a new Noise channel.
struct EarlyNoise {
  types::key::ChallengePublic NodeKeyChallenge;

  LK_RECORD(EarlyNoise, LK_FIELD(NodeKeyChallenge, "nodeKeyChallenge"));
};

}  // namespace larkcfg
