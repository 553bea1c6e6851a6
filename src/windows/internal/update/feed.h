// The signed update feed and the verification of installer packages.
//
// Trust rests on one Ed25519 public key: a feed is accepted only when its signature over the
// release text verifies with it, and an installer only when it has the size and SHA-256 digest
// the signed feed gives and its own signature over the whole file verifies with the same key.
// The transport is not relied on for integrity; package addresses must still be HTTPS.
//
//   auto key = update::Key(update::builtInKey);
//   auto rel = update::fetchFeed(ctx, client, update::defaultFeedURL, *key);
//   auto bytes = update::download(ctx, client, *key, nullptr, rel->Packages.at("amd64"));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto/ed25519.h"
#include "base/errors.h"
#include "base/reflect.h"

namespace base::http {
class Client;
}

namespace windows::internal::update {

using PublicKey = base::crypto::Ed25519PublicKey;

// Errors that callers tell apart.
inline const base::Error& errFeedInvalid = base::Sentinel("the update feed is not valid");
inline const base::Error& errFeedSignature =
    base::Sentinel("the update feed is not signed with the Ostrel update key");
inline const base::Error& errDownloadSize =
    base::Sentinel("the download is not the size the feed gives");
inline const base::Error& errDownloadHash =
    base::Sentinel("the download's SHA-256 is not the one the feed gives");
inline const base::Error& errDownloadSignature =
    base::Sentinel("the download is not signed with the Ostrel update key");
inline const base::Error& errNoInstaller =
    base::Sentinel("the update has no installer for this PC");

// The largest installer accepted, and the largest feed body.
inline constexpr int64_t kMaxPackageSize = int64_t(512) << 20;
inline constexpr size_t kMaxFeedSize = size_t(1) << 20;

// One installer package of a release.
struct Package {
  std::string URL;        // absolute HTTPS address of the MSI
  int64_t Size = 0;       // exact size in bytes, 1..kMaxPackageSize
  std::string SHA256;     // 64 hexadecimal digits, either case
  std::string Signature;  // standard base64 of a 64-byte Ed25519 signature over the file

  // The static checks: https URL with a host, size bound, digest form, signature form.
  base::Error check() const;

  LK_RECORD(Package, LK_FIELD(URL, "url"), LK_FIELD(Size, "size"), LK_FIELD(SHA256, "sha256"),
            LK_FIELD(Signature, "signature"));
};

// The release record carried, as JSON text, inside the feed.
struct Release {
  std::string Version;
  std::string Date;
  std::vector<std::string> Notes;
  std::map<std::string, Package> Packages;  // keyed by processor architecture ("amd64")

  LK_RECORD(Release, LK_FIELD(Version, "version"), LK_FIELD(Date, "date"), LK_FIELD(Notes, "notes"),
            LK_FIELD(Packages, "packages"));
};

// Decodes the text form (standard base64) of a 32-byte Ed25519 public key.
base::Result<PublicKey> Key(std::string_view text);

// Checks a feed document's signature with key, then decodes and checks its release.
base::Result<Release> ParseFeed(std::string_view data, const PublicKey& key);

// Checks downloaded installer bytes against pkg: size, SHA-256, then the signature.
base::Error Verify(std::span<const uint8_t> data, const PublicKey& key, const Package& pkg);

// Parses major.minor.patch-build, each field canonical decimal fitting int64.
base::Result<std::array<int64_t, 4>> ParseVersion(std::string_view text);

// Orders two version texts: -1, 0 or +1. An invalid text sorts below every valid one.
int Compare(std::string_view a, std::string_view b);

// "1.2.3-45" -> "1.2.3 (45)"; a text without "-" is returned unchanged.
std::string Display(std::string_view text);

// Receives (bytes received so far, declared size) after each chunk of a download.
using ProgressFunc = std::function<void(int64_t done, int64_t size)>;

// Downloads the feed at url (at most 1 MiB) and checks it with ParseFeed.
base::Result<Release> fetchFeed(const base::Context& ctx, base::http::Client& client,
                                std::string_view url, const PublicKey& key);

// Downloads pkg into memory (reserved at its declared size, never read past size + 1 bytes)
// and runs Verify on it.
base::Result<std::vector<uint8_t>> download(const base::Context& ctx, base::http::Client& client,
                                            const PublicKey& key, const ProgressFunc& progress,
                                            const Package& pkg);

}  // namespace windows::internal::update
