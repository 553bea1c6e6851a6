// Fuzzes the feed reader, the version grammar and package verification: every input is an
// error of the feed's kinds or a value that holds the checks, never an abort.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/format.h"
#include "windows/internal/update/feed.h"

namespace update = windows::internal::update;

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Uses the same fixed seed as the signing in CheckFeed, so feeds signed there can verify. The
// statics build the key once per process.
const update::PublicKey& FuzzKey() {
  static const auto key = base::crypto::Ed25519PrivateKey::FromSeed(base::crypto::Ed25519Seed{});
  static const update::PublicKey pub = key.Public();
  return pub;
}

void CheckVersion(std::string_view in) {
  auto v = update::ParseVersion(in);
  if (!v) {
    // Both sides fail to parse here, which Compare must treat as a tie.
    if (update::Compare(in, in) != 0)
      Die("invalid version compares unequal to itself", v.error().String());
    return;
  }
  std::string text = base::Sprintf("%d.%d.%d-%d", (*v)[0], (*v)[1], (*v)[2], (*v)[3]);
  // Printing the numbers must give back the input, so no two texts can stand for the same version;
  // an accepted "01.2.3-4" would print as "1.2.3-4" and fail.
  if (text != in) Die("valid version is not canonical", text);
  if (update::Compare(in, "dev") != 1) Die("valid version does not sort above invalid", text);
}

void CheckFeed(std::string_view in) {
  // Half the inputs are signed, so the fuzzer reaches the release decoder.
  std::string feed(in);
  // The low bit of the first byte picks the path, and that byte is left out of the signed release:
  // '1' (0x31) signs the rest, '0' (0x30) passes the input on as a raw feed.
  if (!in.empty() && (in[0] & 1)) {
    std::string release(in.substr(1));
    auto sig = base::crypto::Sign(
        base::crypto::Ed25519PrivateKey::FromSeed(base::crypto::Ed25519Seed{}),
        std::span(reinterpret_cast<const uint8_t*>(release.data()), release.size()));
    std::string q = "\"";
    for (unsigned char c : release) q += base::Sprintf("\\u%04x", int(c));
    feed =
        R"({"release":)" + q + R"(","signature":")" + base::Base64::Std.Encode(sig.Bytes()) + "\"}";
  }
  auto rel = update::ParseFeed(feed, FuzzKey());
  if (!rel) {
    if (!base::Is(rel.error(), update::errFeedInvalid) &&
        !base::Is(rel.error(), update::errFeedSignature)) {
      Die("feed error of another kind", rel.error().String());
    }
    return;
  }
  if (!update::ParseVersion(rel->Version)) Die("accepted feed with a bad version", rel->Version);
  if (rel->Packages.empty()) Die("accepted feed without packages", "");
  for (const auto& [arch, pkg] : rel->Packages) {
    if (pkg.check()) Die("accepted package fails its checks", arch);
    // The raw input doubles as installer bytes. A mismatch is expected, so only an error outside
    // the three download sentinels is fatal.
    auto data = std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    base::Error err = update::Verify(data, FuzzKey(), pkg);
    if (err && err != update::errDownloadSize && err != update::errDownloadHash &&
        err != update::errDownloadSignature) {
      Die("verify error of another kind", err.String());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckVersion(in);
  CheckFeed(in);
  return 0;
}
