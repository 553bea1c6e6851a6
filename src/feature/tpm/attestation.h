// The hardware attestation key: an ECDSA P-256 signing key the TPM makes and keeps, loaded
// under the storage root key on a connection of its own while the key is in use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/reflect.h"
#include "feature/tpm/conn.h"
#include "types/key/hardware_attestation.h"

namespace feature::tpm {

// The key's JSON form: both areas in standard base64.
struct AttestationKeySerialized {
  std::vector<uint8_t> tpmPrivate;
  std::vector<uint8_t> tpmPublic;
  LK_RECORD(AttestationKeySerialized, LK_FIELD(tpmPrivate), LK_FIELD(tpmPublic));
};

class AttestationKey final : public types::key::HardwareAttestationKey {
 public:
  AttestationKey() = default;
  ~AttestationKey() override;

  std::shared_ptr<types::key::HardwareAttestationKey> Clone() const override;
  // Flushes the loaded key and closes its connection; the areas stay, so the key can still be
  // written as JSON, but it is no longer loaded.
  base::Error Close() override;
  bool IsZero() const override;
  base::Error MarshalJSON(base::json::Writer& w) const override;
  base::Error UnmarshalJSON(std::string_view raw) override;
  types::key::PlatformPublicKey Public() const override;
  // An ECDSA signature over digest in DER (SEQUENCE of r and s); SHA-256 digests only.
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                          const types::key::SignerOpts& opts) override;

  // The areas as TPM2_Create returned them.
  const std::vector<uint8_t>& tpmPrivate() const { return tpmPrivate_; }
  const std::vector<uint8_t>& tpmPublic() const { return tpmPublic_; }

 private:
  friend base::Result<std::shared_ptr<types::key::HardwareAttestationKey>> NewAttestationKey();
  bool LoadedLocked() const { return tpm_ && handle_ && pub_; }
  base::Error LoadLocked();

  // Guards tpm_, handle_ and pub_ for Sign, Close, IsZero and UnmarshalJSON.
  mutable std::mutex tpmMu_;
  std::unique_ptr<Conn> tpm_;
  std::vector<uint8_t> tpmPrivate_;
  std::vector<uint8_t> tpmPublic_;
  std::optional<Handle> handle_;
  std::optional<types::key::PlatformPublicKey> pub_;
};

// Creates a new key in the TPM; ErrHardwareAttestationUnsupported when no TPM can be opened.
base::Result<std::shared_ptr<types::key::HardwareAttestationKey>> NewAttestationKey();

// The DER form of an ECDSA signature: SEQUENCE { INTEGER r, INTEGER s }, each integer without
// leading zero bytes and with one zero byte in front of a first byte of 0x80 or more.
base::Result<std::vector<uint8_t>> EncodeECDSASignature(std::span<const uint8_t> r,
                                                        std::span<const uint8_t> s);

}  // namespace feature::tpm
