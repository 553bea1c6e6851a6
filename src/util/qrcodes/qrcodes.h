// QR codes of sign-in links: drawn as text with block characters, or as a PNG image. Codes use
// the smallest symbol that holds the text, error correction level M and a 4-module quiet zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/io/io.h"

namespace util::qrcodes {

// The text formats: "auto" (the same as "small"), "ascii", "large" and "small".
using Format = std::string;
inline constexpr std::string_view kFormatAuto = "auto";
inline constexpr std::string_view kFormatASCII = "ascii";
inline constexpr std::string_view kFormatLarge = "large";
inline constexpr std::string_view kFormatSmall = "small";

// Writes the code of text to w in the format, followed by an empty line. Returns the bytes
// written; "QR code error: ..." when the text cannot be encoded, "unknown QR code format: %q"
// for another format (nothing written then).
base::Result<size_t> Fprintln(base::io::Writer& w, std::string_view format, std::string_view text);

// A PNG image of the code of text, size pixels wide and high.
base::Result<std::vector<uint8_t>> EncodePNG(std::string_view text, int size);

}  // namespace util::qrcodes
