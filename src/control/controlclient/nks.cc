#include "control/controlclient/nks.h"

#include "base/encoding.h"

namespace control::controlclient {

namespace {

const base::Error errNoCodec =
    base::NewError("node-key signature codec is not part of this build");

}  // namespace

wrappedAuthKey DecodeWrappedAuthkey(const std::string& authKey, const types::logger::Logf& logf) {
  wrappedAuthKey out{.authKey = authKey};
  size_t at = authKey.find("--LL");
  if (at == std::string::npos) return out;
  std::string_view rest = std::string_view(authKey).substr(at + 4);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    logf("decoding wrapped auth-key: did not find delimiter");
    return out;
  }
  auto sig = base::Base64::RawStd.Decode(rest.substr(0, dash));
  if (!sig) {
    logf("decoding wrapped auth-key: signature decode: %v", sig.error());
    return out;
  }
  auto priv = base::Base64::RawStd.Decode(rest.substr(dash + 1));
  if (!priv) {
    logf("decoding wrapped auth-key: priv decode: %v", priv.error());
    return out;
  }
  // Without the codec the credential cannot be used; the plain key still goes out alone, so the
  // credential's private key never leaves the node.
  logf("decoding wrapped auth-key: signature: %v", errNoCodec);
  out.authKey = authKey.substr(0, at);
  return out;
}

base::Result<types::lkatype::MarshaledSignature> SignByCredential(
    const std::vector<uint8_t>&, const types::lkatype::MarshaledSignature&,
    const types::key::NodePublic&) {
  return base::Unexpected(errNoCodec);
}

base::Result<types::lkatype::MarshaledSignature> ResignNKS(
    const types::key::NLPrivate&, const types::key::NodePublic&,
    const types::lkatype::MarshaledSignature&) {
  return base::Unexpected(base::Errorf("decoding NKS: %w", errNoCodec));
}

}  // namespace control::controlclient
