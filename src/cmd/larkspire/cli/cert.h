// The cert command's pieces: the file writer that leaves unchanged files alone, the PKCS#12
// encoder and the pending-certificate watcher.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace cmd::larkspire::cli {

// Writes contents to path atomically with mode unless it already holds exactly them; "-" writes
// to standard output. Whether the file was written.
base::Result<bool> writeIfChanged(const std::string& path, std::string_view contents, mode_t mode);
// A PKCS#12 archive (empty password) of the key, the leaf and the rest of the chain as CA
// certificates: certificates under 40-bit RC2, the key under 3-key triple DES, 2048 iterations,
// an HMAC-SHA-1 MAC of one iteration.
base::Result<std::string> convertToPKCS12(std::string_view certPEM, std::string_view keyPEM);
// After a second, prints the daemon's pending-certificate warning for domain once on Stderr.
void watchCertPendingHealth(const base::Context& ctx, const std::string& domain);

}  // namespace cmd::larkspire::cli
