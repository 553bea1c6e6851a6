// Content sniffing by the MIME Sniffing Standard: the rules an HTTP library applies when a
// handler writes a body without naming its type.
#include <algorithm>
#include <array>
#include <string_view>

#include "tempfork/httprec/httprec.h"

namespace tempfork::httprec {
namespace {

// DetectContentType cuts its input to this length before any check, so a signature or box that
// reaches past it is not recognised.
constexpr size_t kSniffLen = 512;

bool isWS(uint8_t b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A byte that ends a tag name.
bool isTT(uint8_t b) { return b == ' ' || b == '>'; }
// A byte that never occurs in text.
bool isBinary(uint8_t b) {
  // Tab, LF, FF, CR and ESC (0x1B) are left out and count as text, as does every byte from 0x20
  // up. UTF-8 multibyte sequences therefore stay text.
  return b <= 0x08 || b == 0x0B || (0x0E <= b && b <= 0x1A) || (0x1C <= b && b <= 0x1F);
}

using Bytes = std::span<const uint8_t>;

std::string_view str(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// An HTML tag: after leading white space, the pattern in any letter case, then a tag end.
bool html(Bytes d, std::string_view pat) {
  // The extra byte is the tag end, so "<p" alone at the end of the data does not match.
  if (d.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); i++) {
    uint8_t b = d[i];
    // Clearing bit 0x20 turns a lower-case letter into upper case: 'h' 0x68 becomes 'H' 0x48. This
    // is done only where the pattern has a letter, so '<', '!', '-' and '1' must match exactly.
    // Patterns must be written in upper case.
    if ('A' <= pat[i] && pat[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<uint8_t>(pat[i])) return false;
  }
  return isTT(d[pat.size()]);
}

// Data that, under mask, equals pat.
bool masked(Bytes d, std::string_view mask, std::string_view pat) {
  if (d.size() < pat.size()) return false;
  // The mask must be at least as long as pat, since both are indexed together. Where a mask byte
  // is 0 the pattern byte must be 0 too, or nothing could match.
  for (size_t i = 0; i < pat.size(); i++) {
    if ((d[i] & static_cast<uint8_t>(mask[i])) != static_cast<uint8_t>(pat[i])) return false;
  }
  return true;
}

// Looks for an MP4 brand in a leading "ftyp" box. The first four bytes give the box size, high
// byte first: 00 00 00 18 is 24, so the brands at offsets 8, 16 and 20 are tried.
bool mp4(Bytes d) {
  if (d.size() < 12) return false;
  uint32_t box = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  // The whole box must lie within the sniffed bytes. A size of 0 to 8 that passes here leaves the
  // loop below without a turn and gives false.
  if (d.size() < box || box % 4 != 0) return false;
  if (str(d.subspan(4, 4)) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (st + 3 <= d.size() && str(d.subspan(st, 3)) == "mp4") return true;
  }
  return false;
}

struct Exact {
  std::string_view sig, type;
};

// Signatures compared byte for byte at the start of the data, in the standard's order of the
// image, then audio and video, font and archive patterns (those needing a mask are below).
constexpr std::string_view kPNG("\x89PNG\x0D\x0A\x1A\x0A", 8);
// Tried before the byte order marks and images. These literals hold no NUL, so their length can be
// taken from the text; entries with a NUL elsewhere need an explicit length or they would be cut
// short.
constexpr std::array kExact = {
    Exact{"%PDF-", "application/pdf"},
    Exact{"%!PS-Adobe-", "application/postscript"},
};
constexpr std::array kImages = {
    Exact{std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    Exact{std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    Exact{"BM", "image/bmp"},
    Exact{"GIF87a", "image/gif"},
    Exact{"GIF89a", "image/gif"},
};
constexpr std::array kFonts = {
    Exact{std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    Exact{"OTTO", "font/otf"},
    Exact{"ttcf", "font/collection"},
    Exact{"wOFF", "font/woff"},
    Exact{"wOF2", "font/woff2"},
    Exact{"\x1F\x8B\x08", "application/x-gzip"},
    Exact{"PK\x03\x04", "application/zip"},
    Exact{std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
    Exact{std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
    Exact{std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
};

// Order does not matter here, because html() demands a tag end after the pattern: "<BODY>" fails
// against "<B" at the 'O' and goes on to match "<BODY".
constexpr std::array kHTML = {"<!DOCTYPE HTML",
                              "<HTML",
                              "<HEAD",
                              "<SCRIPT",
                              "<IFRAME",
                              "<H1",
                              "<DIV",
                              "<FONT",
                              "<TABLE",
                              "<A",
                              "<STYLE",
                              "<TITLE",
                              "<B",
                              "<BODY",
                              "<BR",
                              "<P",
                              "<!--"};

struct Masked {
  std::string_view mask, pat, type;
};

constexpr std::string_view kFF4("\xFF\xFF\xFF\xFF", 4);
// Skips bytes 4 to 7, so container files that share their first four bytes are told apart by bytes
// 8 to 11.
constexpr std::string_view kRiffMask("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
constexpr std::array kBOMs = {
    Masked{std::string_view("\xFF\xFF\x00\x00", 4), std::string_view("\xFE\xFF\x00\x00", 4),
           "text/plain; charset=utf-16be"},
    Masked{std::string_view("\xFF\xFF\x00\x00", 4), std::string_view("\xFF\xFE\x00\x00", 4),
           "text/plain; charset=utf-16le"},
    Masked{std::string_view("\xFF\xFF\xFF\x00", 4), std::string_view("\xEF\xBB\xBF\x00", 4),
           "text/plain; charset=utf-8"},
};
// "AIFF" and "AVI " start a new literal because 'A' is a hex digit and would otherwise be read as
// part of the \x00 before it.
constexpr std::array kMedia = {
    Masked{kFF4, ".snd", "audio/basic"},
    Masked{kRiffMask,
           std::string_view("FORM\x00\x00\x00\x00"
                            "AIFF",
                            12),
           "audio/aiff"},
    Masked{"\xFF\xFF\xFF", "ID3", "audio/mpeg"},
    Masked{"\xFF\xFF\xFF\xFF\xFF", std::string_view("OggS\x00", 5), "application/ogg"},
    Masked{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", std::string_view("MThd\x00\x00\x00\x06", 8),
           "audio/midi"},
    Masked{kRiffMask,
           std::string_view("RIFF\x00\x00\x00\x00"
                            "AVI ",
                            12),
           "video/avi"},
    Masked{kRiffMask,
           std::string_view("RIFF\x00\x00\x00\x00"
                            "WAVE",
                            12),
           "audio/wave"},
};

// Returns the type of the first matching entry. An empty view means no match, so an entry must not
// have an empty type. The size test comes first because first() requires that many bytes.
template <class Table>
std::string_view matchExact(Bytes d, const Table& t) {
  for (const auto& e : t) {
    if (d.size() >= e.sig.size() && str(d.first(e.sig.size())) == e.sig) return e.type;
  }
  return {};
}

template <class Table>
std::string_view matchMasked(Bytes d, const Table& t) {
  for (const auto& e : t) {
    if (masked(d, e.mask, e.pat)) return e.type;
  }
  return {};
}

}  // namespace

// The first match wins, from markup through signatures to the text test. Markup and the final text
// test skip leading white space, while signatures are compared from byte 0. The signatures have to
// come before the text test: "GIF89a" and the JPEG bytes FF D8 FF E0 contain nothing that isBinary
// rejects and would pass as plain text.
std::string_view DetectContentType(std::span<const uint8_t> data) {
  Bytes d = data.first(std::min(data.size(), kSniffLen));
  size_t ws = 0;
  while (ws < d.size() && isWS(d[ws])) ws++;
  Bytes text = d.subspan(ws);

  for (std::string_view tag : kHTML) {
    if (html(text, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is case-sensitive and needs no particular byte after it.
  if (masked(text, "\xFF\xFF\xFF\xFF\xFF", "<?xml")) return "text/xml; charset=utf-8";
  if (auto t = matchExact(d, kExact); !t.empty()) return t;
  // UTF-16 text often holds NUL bytes, which the last test would call binary, so the marks are
  // checked well before it.
  if (auto t = matchMasked(d, kBOMs); !t.empty()) return t;
  if (auto t = matchExact(d, kImages); !t.empty()) return t;
  if (masked(d, std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
             std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14))) {
    return "image/webp";
  }
  if (d.size() >= kPNG.size() && str(d.first(kPNG.size())) == kPNG) return "image/png";
  if (masked(d, "\xFF\xFF\xFF", "\xFF\xD8\xFF")) return "image/jpeg";
  if (auto t = matchMasked(d, kMedia); !t.empty()) return t;
  if (mp4(d)) return "video/mp4";
  if (masked(d, kFF4, "\x1A\x45\xDF\xA3")) return "video/webm";
  // 34 bytes of anything, then "LP": an embedded OpenType font.
  if (d.size() >= 36 && d[34] == 'L' && d[35] == 'P') return "application/vnd.ms-fontobject";
  if (auto t = matchExact(d, kFonts); !t.empty()) return t;
  // Empty or all-blank data leaves text empty; none_of is then true and the answer is plain text.
  if (std::none_of(text.begin(), text.end(), isBinary)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tempfork::httprec
