#include "posture/posture.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/firmware.h"

namespace posture {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

namespace detail {

base::Result<std::vector<Structure>> DecodeRawSMBIOS(std::span<const uint8_t> raw) {
  winapi::RawSMBIOSDataHeader h;
  if (raw.size() < sizeof h) {
    return base::Unexpected(base::Errorf("smbios data of %d bytes has no header", raw.size()));
  }
  std::memcpy(&h, raw.data(), sizeof h);
  std::span<const uint8_t> t = raw.subspan(sizeof h);
  if (h.Length > t.size()) {
    return base::Unexpected(
        base::Errorf("smbios table of %d bytes announced, %d present", h.Length, t.size()));
  }
  t = t.first(h.Length);
  std::vector<Structure> out;
  size_t off = 0;
  while (t.size() - off >= 4) {
    Structure s;
    s.Type = t[off];
    const uint8_t len = t[off + 1];
    s.Handle = uint16_t(t[off + 2] | t[off + 3] << 8);
    if (len < 4) {
      return base::Unexpected(
          base::Errorf("smbios structure %d at offset %d: length %d", s.Type, off, len));
    }
    if (len > t.size() - off) {
      return base::Unexpected(base::Errorf(
          "smbios structure %d at offset %d: formatted area runs past the table", s.Type, off));
    }
    s.Formatted.assign(t.begin() + off + 4, t.begin() + off + len);
    // The string set ends with an empty string: two NULs in a row, or, with no strings at all,
    // the two NULs right after the formatted area.
    size_t p = off + len;
    size_t end = std::string::npos;
    for (size_t i = p; i + 1 < t.size(); i++) {
      if (t[i] == 0 && t[i + 1] == 0) {
        end = i;
        break;
      }
    }
    if (end == std::string::npos) {
      return base::Unexpected(
          base::Errorf("smbios structure %d at offset %d: unterminated string set", s.Type, off));
    }
    while (p < end) {
      const auto* b = reinterpret_cast<const char*>(t.data() + p);
      size_t n = strnlen(b, end - p);
      s.Strings.emplace_back(b, n);
      p += n + 1;
    }
    off = end + 2;
    const bool last = s.Type == 127;
    out.push_back(std::move(s));
    if (last) break;
  }
  return out;
}

std::vector<std::string> SerialNumbers(const std::vector<Structure>& ss) {
  std::vector<std::string> out;
  out.reserve(3);
  for (const Structure& s : ss) {
    if (s.Type != 1 && s.Type != 2 && s.Type != 3) continue;
    // The serial number's string number sits at offset 0x07 of the structure.
    constexpr size_t kIndex = 0x07 - 4;
    const size_t n = kIndex < s.Formatted.size() ? s.Formatted[kIndex] : 0;
    if (n == 0 || n > s.Strings.size()) continue;
    std::string serial(TrimSpace(s.Strings[n - 1]));
    if (!serial.empty()) out.push_back(std::move(serial));
  }
  return out;
}

std::vector<std::string> HardwareAddrs(const std::vector<Interface>& ifs) {
  std::vector<std::string> out;
  for (const Interface& i : ifs) {
    if (i.Loopback || i.HardwareAddr.empty()) continue;
    std::string s;
    for (uint8_t b : i.HardwareAddr) {
      if (!s.empty()) s += ':';
      s += base::Sprintf("%02x", b);
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Unexpected(
        base::Errorf("getifaddrs: %w", winapi::MakeErrno(winapi::FromLinuxErrno(errno))));
  }
  // One entry per interface, in the system's order; the link-layer address comes from the
  // AF_PACKET record.
  std::vector<Interface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto [it, added] = index.try_emplace(a->ifa_name, out.size());
    if (added) out.push_back(Interface{a->ifa_name, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
    Interface& i = out[it->second];
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      // An all-zero address (tunnels, some virtual links) is no hardware address.
      if (std::any_of(ll->sll_addr, ll->sll_addr + n, [](uint8_t b) { return b != 0; })) {
        i.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
      }
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace detail

base::Result<std::vector<std::string>> GetSerialNumbers() {
  auto raw = winapi::GetSystemFirmwareTable(winapi::kFirmwareProviderRSMB, 0);
  if (!raw) {
    return base::Unexpected(base::Errorf("failed to open dmi/smbios stream: %w", raw.error()));
  }
  auto ss = detail::DecodeRawSMBIOS(*raw);
  if (!ss) {
    return base::Unexpected(base::Errorf("failed to decode dmi/smbios structures: %w", ss.error()));
  }
  return detail::SerialNumbers(*ss);
}

std::pair<std::vector<std::string>, base::Error> GetHardwareAddrs() {
  auto ifs = detail::Interfaces();
  if (!ifs) return {{}, ifs.error()};
  return {detail::HardwareAddrs(*ifs), base::Error()};
}

}  // namespace posture
