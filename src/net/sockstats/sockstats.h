// Labels naming the component that owns a socket, used to attribute socket traffic.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace net::sockstats {

// The component that owns a socket. Text form: the component's name, or "Label(N)" for a value
// with no name.
class Label {
 public:
  constexpr Label() = default;
  constexpr explicit Label(uint8_t v) : v_(v) {}

  // The raw value.
  constexpr uint8_t value() const { return v_; }
  // The name, or "Label(N)" for values above the last named one.
  std::string String() const;

  friend constexpr bool operator==(Label, Label) = default;
  friend constexpr auto operator<=>(Label, Label) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr Label LabelControlClientAuto{0};
inline constexpr Label LabelControlClientDialer{1};
inline constexpr Label LabelVARUHTTPClient{2};
inline constexpr Label LabelLoglarkLogger{3};
inline constexpr Label LabelDNSForwarderDoH{4};
inline constexpr Label LabelDNSForwarderUDP{5};
inline constexpr Label LabelNetcheckClient{6};
inline constexpr Label LabelPortmapperClient{7};
inline constexpr Label LabelMagicsockConnUDP4{8};
inline constexpr Label LabelMagicsockConnUDP6{9};
inline constexpr Label LabelNetlogLogger{10};
inline constexpr Label LabelSockstatlogLogger{11};
inline constexpr Label LabelDNSForwarderTCP{12};

}  // namespace net::sockstats
