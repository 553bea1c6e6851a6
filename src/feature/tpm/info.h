// What the TPM says about itself, and whether it can seal state: each asked once per process.
#pragma once

#include <optional>
#include <string>

#include "feature/tpm/conn.h"
#include "larkcfg/hostinfo.h"

namespace feature::tpm {

// Reads the TPM's fixed properties over conn; debug logging through logf.
larkcfg::TPMInfo ReadInfo(Conn& conn, const types::logger::Logf& logf);
// The text of a property value: its four bytes, most significant first, without those below 32
// or above 126.
std::string PropertyText(uint32_t v);

// The TPM's description, none without a TPM; computed on first use.
std::optional<larkcfg::TPMInfo> Info();
// Whether a TPM 2.0 can be opened and make the storage root key; computed on first use.
bool Available();
// The availability test itself, without the cache.
bool CheckAvailable(const std::optional<larkcfg::TPMInfo>& info);
// The TPM description without the cache.
std::optional<larkcfg::TPMInfo> ReadInfoOnce();

}  // namespace feature::tpm
