// Who signed a Windows executable or library: the subject of the signer certificate of the
// Authenticode signature embedded in the file, or else of the system catalog that lists the
// file's hash. It reports; it does not decide trust (no chain, revocation or file-hash check).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace util::winutil::authenticode {

// Where a signer came from.
enum class SignatureProvenance : int { kNone = 0, kEmbedded = 1, kCatalog = 2 };

// The file is signed in neither place.
inline const base::Error& ErrSigNotFound = base::Sentinel("authenticode signature not found");

struct CertSubject {
  std::string Subject;  // the signer certificate's simple display name
  SignatureProvenance Provenance = SignatureProvenance::kNone;
  base::Error Err;
};

// The signer of the file at path: the embedded signature's signer with provenance 1, else the
// catalog signer with provenance 2, else ErrSigNotFound with provenance 0. Any other failure
// comes with the provenance of the query that failed.
CertSubject QueryCertSubject(std::string_view path);

}  // namespace util::winutil::authenticode
