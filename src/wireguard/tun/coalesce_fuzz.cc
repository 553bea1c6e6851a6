// Write coalescing over hostile batches: every run must split back into exactly its members.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "wireguard/tun/coalesce.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wireguard::tun;
  constexpr size_t kOffset = 16;
  // Packets as 2-byte little-endian lengths followed by their bytes.
  std::vector<std::vector<uint8_t>> pkts;
  // The limit of 80 packets is above kMaxRunSegments (64), so one batch can be long enough to
  // reach the segment cap.
  while (size >= 2 && pkts.size() < 80) {
    // Lengths wrap at 2048 and are then cut to the bytes left: 0x05 0x08 reads as 2053 and gives a
    // 5-byte packet. A length of 0 leaves a buffer of headroom alone.
    size_t n = size_t(data[0] | data[1] << 8) % 2048;
    data += 2, size -= 2;
    n = std::min(n, size);
    std::vector<uint8_t> b(kOffset);
    b.insert(b.end(), data, data + n);
    pkts.push_back(std::move(b));
    data += n, size -= n;
  }
  std::vector<std::span<uint8_t>> bufs(pkts.begin(), pkts.end());
  for (int i = 0; i < int(bufs.size());) {
    const TCPRun r = NextTCPRun(bufs, kOffset, i);
    // A count below 1 would keep this loop from advancing, and one past the end would index
    // outside bufs below.
    if (r.Count < 1 || i + r.Count > int(bufs.size())) __builtin_trap();
    if (r.Count > 1) {
      std::vector<uint8_t> super(r.Hdr, r.Hdr + r.HdrLen);
      for (int k = 0; k < r.Count; k++) {
        auto p = bufs[size_t(i + k)].subspan(kOffset + r.HdrLen);
        super.insert(super.end(), p.begin(), p.end());
      }
      // The split repeats the header for each segment and leaves 16 bytes around each, hence room
      // beyond the super-packet's own size.
      std::vector<uint8_t> out(super.size() + size_t(r.Count) * (r.HdrLen + 32u) + 64);
      std::vector<ReadPacket> slots(size_t(r.Count));
      auto res = GSOSplit(super, r.Options, out, slots, 16);
      if (res.err || res.n != r.Count) __builtin_trap();
      for (int k = 0; k < r.Count; k++) {
        auto want = bufs[size_t(i + k)].subspan(kOffset);
        // Sizes are compared first, so memcmp runs only on equal lengths.
        if (size_t(slots[size_t(k)].Size) != want.size() ||
            std::memcmp(out.data() + slots[size_t(k)].Offset, want.data(), want.size()) != 0)
          __builtin_trap();
      }
    }
    i += r.Count;
  }
  return 0;
}
