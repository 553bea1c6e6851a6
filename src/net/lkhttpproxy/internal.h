// Pieces shared by the files of this package; not part of its API.
#pragma once

#include <optional>
#include <string>

#include "net/lkhttpproxy/lkhttpproxy.h"

namespace net::lkhttpproxy::internal {

// A Logf that writes through the package logger current at each call.
types::logger::Logf PackageLogf();
// Rests discovery for d from now.
void PauseLookups(base::Duration d);
// Forgets the cached discovery answer.
void ResetCache();
// The proxy URL of a WinHTTP proxy list.
base::Result<std::optional<URL>> ParseWinHTTPProxy(std::string s);

}  // namespace net::lkhttpproxy::internal
