/*
 * Fetches and checks a signed JSON feed, then downloads a package it names and checks the bytes
 * against it. fetchFeed hands the body to ParseFeed, which verifies the outer signature before it
 * decodes the release inside. download takes one Package, normally from that release, and passes
 * the received bytes to Verify with the same key. No state is kept between calls. Content failures
 * equal or wrap the sentinels of the header; transport and HTTP status errors carry none of them.
 */
#include "windows/internal/update/feed.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace windows::internal::update {
namespace {

// The outer JSON document. The release travels as a string rather than a nested object, so the
// signature covers its exact decoded bytes and needs no canonical JSON form.
struct envelope {
  std::string release;
  std::string signature;
  LK_RECORD(envelope, LK_FIELD(release, "release"), LK_FIELD(signature, "signature"));
};

// Bytes of a text, for the hash and signature primitives.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A 64-byte signature from its standard base64 text, or nothing.
std::optional<std::vector<uint8_t>> DecodeSignature(std::string_view text) {
  auto sig = base::Base64::Std.Decode(text);
  if (!sig || sig->size() != 64) return std::nullopt;
  return std::move(*sig);
}

// The canonical decimal form of a non-negative int64: digits, no leading zero but "0" itself.
std::optional<int64_t> CanonicalDecimal(std::string_view s) {
  // The length bound must precede the loop, since twenty digits could overflow the sum.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');  // 19 digits fit uint64
  }
  // Nineteen digits can still exceed int64: 9223372036854775808 passes the loop and is refused
  // here.
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return int64_t(v);
}

// Closes a response body when the scope ends.
struct BodyCloser {
  // Held by reference, so a closer must be declared after its response and is then destroyed
  // before it.
  base::http::Response& r;
  ~BodyCloser() { r.Body->Close(); }
};

}  // namespace

// Returns the first failure without a sentinel; ParseFeed and download wrap it in errFeedInvalid.
// The signature is only checked for form here, because the file's bytes are not at hand.
base::Error Package::check() const {
  auto u = base::http::ParseURL(URL);
  if (!u || !base::EqualFoldASCII(u->Scheme, "https") || u->Host.empty()) {
    return base::Errorf("url %q is not https", URL);
  }
  if (Size < 1 || Size > kMaxPackageSize) return base::Errorf("size %d", Size);
  auto digest = base::HexDecode(SHA256);
  if (!digest || digest->size() != 32) return base::Errorf("sha256 %q", SHA256);
  if (!DecodeSignature(Signature)) return base::NewError("signature");
  return nullptr;
}

base::Result<PublicKey> Key(std::string_view text) {
  auto b = base::Base64::Std.Decode(text);
  // The length is settled first because the result of FromBytes is unwrapped without another test.
  if (!b || b->size() != PublicKey::size()) {
    return base::Unexpected(base::NewError("update key: not a base64 Ed25519 public key"));
  }
  return PublicKey::FromBytes(*b).value();
}

base::Result<Release> ParseFeed(std::string_view data, const PublicKey& key) {
  envelope env;
  base::json::DecodeOptions opts;
  opts.max_depth = 64;
  if (base::json::Unmarshal(data, env, opts) || env.release.empty()) {
    return base::Unexpected(errFeedInvalid);
  }
  auto sig = DecodeSignature(env.signature);
  // Must stay ahead of the second Unmarshal, so that release text the key did not sign never
  // reaches the release decoder.
  if (!sig || !base::crypto::Verify(key, Bytes(env.release), *sig)) {
    return base::Unexpected(errFeedSignature);
  }
  Release rel;
  if (base::Error err = base::json::Unmarshal(env.release, rel, opts)) {
    // %w keeps the sentinel for base::Is, while the cause is added as text only.
    return base::Unexpected(base::Errorf("%w: %v", errFeedInvalid, err.String()));
  }
  if (auto v = ParseVersion(rel.Version); !v) {
    return base::Unexpected(base::Errorf("%w: %v", errFeedInvalid, v.error().String()));
  }
  if (rel.Packages.empty())
    return base::Unexpected(base::Errorf("%w: no packages", errFeedInvalid));
  // One bad package rejects the whole release, even for callers that want another architecture.
  for (const auto& [arch, pkg] : rel.Packages) {
    if (base::Error err = pkg.check()) {
      return base::Unexpected(base::Errorf("%w: %s: %v", errFeedInvalid, arch, err.String()));
    }
  }
  return rel;
}

base::Error Verify(std::span<const uint8_t> data, const PublicKey& key, const Package& pkg) {
  // The cheap comparison comes first, so bytes of the wrong length are never hashed.
  if (int64_t(data.size()) != pkg.Size) return errDownloadSize;
  auto want = base::HexDecode(pkg.SHA256);
  auto got = base::crypto::Sha256Sum(data);
  // The digest is decoded again because a Package may arrive without having passed check(). The
  // size test keeps std::equal from running past the end of got.
  if (!want || want->size() != got.size() || !std::equal(want->begin(), want->end(), got.begin())) {
    return errDownloadHash;
  }
  auto sig = DecodeSignature(pkg.Signature);
  if (!sig || !base::crypto::Verify(key, data, *sig)) return errDownloadSignature;
  return nullptr;
}

base::Result<std::array<int64_t, 4>> ParseVersion(std::string_view text) {
  auto want = [&] {
    return base::Unexpected(base::Errorf("version %q: want <major>.<minor>.<patch>-<build>", text));
  };
  // The first dash splits the text, so "1.2.3-4-5" leaves "4-5" as the build, which then fails as
  // a number.
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return want();
  std::string_view head = text.substr(0, dash);
  std::array<std::string_view, 4> fields;
  size_t n = 0;
  for (size_t start = 0;;) {
    size_t dot = head.find('.', start);
    if (n == 3) return want();
    fields[n++] = head.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3) return want();
  fields[3] = text.substr(dash + 1);
  std::array<int64_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    auto v = CanonicalDecimal(fields[i]);
    if (!v)
      return base::Unexpected(base::Errorf("version %q: %q is not a number", text, fields[i]));
    out[i] = *v;
  }
  return out;
}

int Compare(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  // Two invalid texts tie at 0, whatever they contain.
  if (!va || !vb) return va ? 1 : (vb ? -1 : 0);
  for (size_t i = 0; i < 4; ++i) {
    if ((*va)[i] != (*vb)[i]) return (*va)[i] < (*vb)[i] ? -1 : 1;
  }
  return 0;
}

std::string Display(std::string_view text) {
  // Works on the text alone and validates nothing, so it also serves versions that ParseVersion
  // refuses.
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::string(text);
  return base::Sprintf("%s (%s)", text.substr(0, dash), text.substr(dash + 1));
}

base::Result<Release> fetchFeed(const base::Context& ctx, base::http::Client& client,
                                std::string_view url, const PublicKey& key) {
  auto req = base::http::NewRequest(ctx, "GET", url);
  if (!req) return base::Unexpected(req.error());
  req->Header.Set("Cache-Control", "no-cache");
  auto resp = client.Do(*req);
  if (!resp) return base::Unexpected(resp.error());
  BodyCloser closer{*resp};
  if (resp->StatusCode != 200) {
    return base::Unexpected(base::Errorf("update feed: %s", resp->Status));
  }
  auto body = base::io::ReadAll(*resp->Body, kMaxFeedSize);
  if (!body) {
    // An oversized body counts as a bad feed, not as a read failure, so callers see
    // errFeedInvalid.
    if (body.error() == base::io::ErrReadLimit) {
      return base::Unexpected(
          base::Errorf("%w: larger than %d bytes", errFeedInvalid, int64_t(kMaxFeedSize)));
    }
    return base::Unexpected(body.error());
  }
  return ParseFeed(*body, key);
}

base::Result<std::vector<uint8_t>> download(const base::Context& ctx, base::http::Client& client,
                                            const PublicKey& key, const ProgressFunc& progress,
                                            const Package& pkg) {
  // Repeated for packages that did not come through ParseFeed. It also bounds Size before the
  // buffer below is allocated from it.
  if (base::Error err = pkg.check()) {
    return base::Unexpected(base::Errorf("%w: %v", errFeedInvalid, err.String()));
  }
  auto req = base::http::NewRequest(ctx, "GET", pkg.URL);
  if (!req) return base::Unexpected(req.error());
  auto resp = client.Do(*req);
  if (!resp) return base::Unexpected(resp.error());
  BodyCloser closer{*resp};
  if (resp->StatusCode != 200) return base::Unexpected(base::Errorf("download: %s", resp->Status));

  // Room for the declared size and the one byte past it that tells a long download; the buffer
  // never grows while the body arrives.
  constexpr size_t kChunk = 256 << 10;
  // With Size 10 the limit is 11: a longer body stops at 11 bytes and a shorter one ends below 10,
  // and Verify refuses both by size.
  const size_t limit = size_t(pkg.Size) + 1;
  std::vector<uint8_t> buf(limit);
  size_t have = 0;
  while (have < limit) {
    size_t want = std::min(kChunk, limit - have);
    base::io::IoResult r = resp->Body->Read(std::span<uint8_t>(buf.data() + have, want));
    // Bytes are counted before the error is looked at, because one read may return both.
    have += r.n;
    if (r.n > 0 && progress) progress(int64_t(have), pkg.Size);
    if (r.err == base::io::ErrEOF) break;
    if (r.err) return base::Unexpected(r.err);
  }
  // Drops the unused tail, so that Verify sees only what arrived.
  buf.resize(have);
  if (base::Error err = Verify(buf, key, pkg)) return base::Unexpected(err);
  return buf;
}

}  // namespace windows::internal::update
