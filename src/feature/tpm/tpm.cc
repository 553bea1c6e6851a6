// Registers the "tpm" feature at program start: the availability answer, the TPM description in
// every Hostinfo, the sealed state store for "tpmseal:" paths and the attestation key slots.
#include "feature/feature.h"
#include "feature/hooks.h"
#include "feature/tpm/attestation.h"
#include "feature/tpm/info.h"
#include "feature/tpm/store.h"
#include "hostinfo/hostinfo.h"
#include "vav/store/store.h"

namespace feature::tpm {

namespace {

[[maybe_unused]] const bool kRegistered = [] {
  if (!feature::Register("tpm")) return false;
  feature::HookTPMAvailable.Set(&Available);
  hostinfo::RegisterHostinfoNewHook([](larkcfg::Hostinfo& hi) { hi.TPM = Info(); });
  vav::store::Register(std::string(vav::store::kTPMPrefix), &NewStore);
  types::key::RegisterHardwareAttestationKeyFns([] { return std::make_shared<AttestationKey>(); },
                                                &NewAttestationKey);
  return true;
}();

}  // namespace

}  // namespace feature::tpm
