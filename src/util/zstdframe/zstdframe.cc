#include "util/zstdframe/zstdframe.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_forceIgnoreChecksum
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"

namespace util::zstdframe {

namespace {

struct Settings {
  uint64_t limit = uint64_t(1) << 63;
  uint8_t limitLog2 = 63;
  uint8_t windowLog2 = 0;
  bool checksum = true;
  bool lowMemory = false;
};

Settings Apply(std::span<const Option> opts) {
  Settings s;
  for (const Option& o : opts) {
    switch (o.kind) {
      case Option::Kind::maxDecodedSize:
        s.limit = o.value;
        s.limitLog2 = o.value <= 1 ? 0 : uint8_t(std::bit_width(o.value - 1));
        break;
      case Option::Kind::maxDecodedSizeLog2:
        s.limitLog2 = uint8_t(o.value);
        s.limit = o.value >= 64 ? 0 : uint64_t(1) << o.value;
        break;
      case Option::Kind::maxWindowSizeLog2:
        s.windowLog2 = uint8_t(o.value);
        break;
      case Option::Kind::withChecksum:
        s.checksum = o.value != 0;
        break;
      case Option::Kind::lowMemory:
        s.lowMemory = o.value != 0;
        break;
    }
  }
  return s;
}

// The pool key: the settings a decoder is created with. The exact limit is not part of it.
struct DecoderOptions {
  uint8_t maxSizeLog2;
  uint8_t maxWindowLog2;
  bool checksum;
  bool lowMemory;
  friend auto operator<=>(const DecoderOptions&, const DecoderOptions&) = default;
};

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using Decoder = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// Idle decoders by settings, for the life of the process.
class Pools {
 public:
  Decoder Take(const DecoderOptions& key) {
    {
      std::lock_guard lock(mu_);
      std::vector<Decoder>& idle = idle_[key];
      if (!idle.empty()) {
        Decoder d = std::move(idle.back());
        idle.pop_back();
        return d;
      }
    }
    return Create(key);
  }

  void Put(const DecoderOptions& key, Decoder d) {
    std::lock_guard lock(mu_);
    idle_[key].push_back(std::move(d));
  }

 private:
  static void Check(size_t rc) {
    if (ZSTD_isError(rc))
      base::Fatal(base::Sprintf("zstdframe: decoder: %s", ZSTD_getErrorName(rc)));
  }

  // The decoder's memory bound, 2^e with e the limit exponent clamped to 10..63, caps the window
  // it accepts; libzstd's own bounds clamp that further to what it can decode.
  static Decoder Create(const DecoderOptions& key) {
    Decoder d(ZSTD_createDCtx());
    if (!d) base::Fatal("zstdframe: cannot create decoder");
    int memLog = std::clamp(int(key.maxSizeLog2), 10, 63);
    int windowLog = key.maxWindowLog2 != 0 ? std::min(int(key.maxWindowLog2), memLog) : memLog;
    windowLog = std::clamp(windowLog, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
    Check(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, windowLog));
    if (!key.checksum) {
      Check(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum));
    }
    return d;
  }

  std::mutex mu_;
  std::map<DecoderOptions, std::vector<Decoder>> idle_;  // guarded by mu_
};

Pools& ThePools() {
  static Pools* pools = new Pools();  // never destroyed: decoding may run during exit
  return *pools;
}

// Puts the decoder back on every way out of AppendDecode.
class Lease {
 public:
  explicit Lease(const DecoderOptions& key) : key_(key), d_(ThePools().Take(key)) {}
  ~Lease() { ThePools().Put(key_, std::move(d_)); }
  ZSTD_DCtx* get() const { return d_.get(); }

 private:
  DecoderOptions key_;
  Decoder d_;
};

// No frame decodes to more than this many times its compressed size: a block of at least four
// bytes (an RLE block) yields at most 128 KiB.
constexpr uint64_t kMaxRatio = 32768;

base::Error ZstdError(size_t code) { return base::NewError(ZSTD_getErrorName(code)); }

base::Error Decode(ZSTD_DCtx* d, std::string& dst, std::string_view src, const Settings& s) {
  if (src.empty()) return nullptr;
  // Frames that declare their sizes are refused before any work when they exceed the limit,
  // and make one exact reservation otherwise.
  const unsigned long long first = ZSTD_getFrameContentSize(src.data(), src.size());
  if (first != ZSTD_CONTENTSIZE_UNKNOWN && first != ZSTD_CONTENTSIZE_ERROR && first > s.limit) {
    return ErrDecompressedSizeExceeded;
  }
  const unsigned long long total = ZSTD_findDecompressedSize(src.data(), src.size());
  if (total != ZSTD_CONTENTSIZE_UNKNOWN && total != ZSTD_CONTENTSIZE_ERROR) {
    if (total > s.limit) return ErrDecompressedSizeExceeded;
    // A header may lie: reserve only what the input could possibly decode to.
    if (!s.lowMemory && total / kMaxRatio <= src.size()) dst.reserve(dst.size() + total);
  }

  const size_t step = ZSTD_DStreamOutSize();
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  uint64_t produced = 0;
  for (;;) {
    // Room for at most limit + 1 bytes in all, so that going over the limit shows without
    // writing more than one byte past it.
    const uint64_t room = s.limit - produced + 1;
    size_t chunk = step;
    if (!s.lowMemory) chunk = std::max(chunk, dst.capacity() - dst.size());
    chunk = size_t(std::min<uint64_t>(chunk, room));
    const size_t old = dst.size();
    // The decoder writes straight into the string's new room, which is not zeroed first.
    ZSTD_outBuffer out{nullptr, chunk, 0};
    size_t rc = 0;
    dst.resize_and_overwrite(old + chunk, [&](char* p, size_t) {
      out.dst = p + old;
      rc = ZSTD_decompressStream(d, &out, &in);
      return old + out.pos;
    });
    if (ZSTD_isError(rc)) return ZstdError(rc);
    produced += out.pos;
    if (produced > s.limit) return ErrDecompressedSizeExceeded;
    // 0: the last frame is complete and flushed.
    if (rc == 0 && in.pos == in.size) return nullptr;
    // The input ended inside a frame.
    if (in.pos == in.size && out.pos < out.size) {
      return base::NewError(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
    }
  }
}

}  // namespace

Option MaxDecodedSize(uint64_t n) {
  if (std::has_single_bit(n)) return MaxDecodedSizeLog2(uint8_t(std::countr_zero(n)));
  return {Option::Kind::maxDecodedSize, n};
}
Option MaxDecodedSizeLog2(uint8_t k) { return {Option::Kind::maxDecodedSizeLog2, k}; }
Option MaxWindowSizeLog2(uint8_t k) { return {Option::Kind::maxWindowSizeLog2, k}; }
Option WithChecksum(bool on) { return {Option::Kind::withChecksum, on}; }
Option LowMemory(bool on) { return {Option::Kind::lowMemory, on}; }

base::Error AppendDecode(std::string& dst, std::string_view src, std::span<const Option> opts) {
  const Settings s = Apply(opts);
  Lease dec(DecoderOptions{s.limitLog2, s.windowLog2, s.checksum, s.lowMemory});
  ZSTD_DCtx_reset(dec.get(), ZSTD_reset_session_only);
  const size_t keep = dst.size();
  base::Error err = Decode(dec.get(), dst, src, s);
  if (err) dst.resize(keep);
  return err;
}

base::Error AppendDecode(std::string& dst, std::string_view src,
                         std::initializer_list<Option> opts) {
  return AppendDecode(dst, src, std::span<const Option>(opts.begin(), opts.size()));
}

}  // namespace util::zstdframe
