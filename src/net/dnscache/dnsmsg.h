// A small DNS wire codec (RFC 1035): a parser that walks a message section by section without
// allocating, and a builder that writes names uncompressed and RDATA as given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace net::dnscache::dnsmsg {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassIN = 1;

// The end of the section being read; not a parse failure.
extern const base::Error ErrSectionDone;

struct Header {
  uint16_t ID = 0;
  uint16_t Flags = 0;  // QR, OPCODE, AA, TC, RD, RA, Z, AD, CD, RCODE as on the wire
  uint16_t QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;

  bool Response() const { return Flags & 0x8000; }
  int OpCode() const { return (Flags >> 11) & 0xF; }
  bool Truncated() const { return Flags & 0x0200; }
  int RCode() const { return Flags & 0xF; }
};

struct Question {
  std::string Name;  // presentation form with the trailing dot ("example.com.", root ".")
  uint16_t Type = 0;
  uint16_t Class = 0;
};

struct ResourceHeader {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  uint16_t Length = 0;  // of the RDATA
};

// Reads one message in order: Start, then each Question, then each Answer (header, body), and
// so on. Every read fails once the message runs out or is malformed.
class Parser {
 public:
  explicit Parser(std::string_view msg) : msg_(msg) {}
  // The header; fails on a message shorter than 12 bytes.
  base::Result<Header> Start();
  // The next question of the question section; ErrSectionDone after the last.
  base::Error NextQuestion(Question& q);
  // Skips the remaining questions.
  base::Error SkipQuestions();
  // The next answer's header; ErrSectionDone after the last answer.
  base::Error NextAnswerHeader(ResourceHeader& h);
  // The RDATA of the resource whose header was just read, as received.
  base::Result<std::string_view> ResourceBody();

 private:
  base::Error ReadName(std::string& out);
  std::string_view msg_;
  size_t off_ = 0;
  Header h_;
  int qLeft_ = 0, anLeft_ = 0;
  size_t bodyLen_ = 0;
  bool bodyPending_ = false;
};

// Appends a message to a string; names are written uncompressed. Building fails on a name
// that is not a valid presentation form or longer than 255 bytes on the wire.
class Builder {
 public:
  explicit Builder(std::string& out) : out_(out) {}
  void StartHeader(const Header& h);
  base::Error AddQuestion(std::string_view name, uint16_t type, uint16_t cls);
  base::Error AddResource(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
                          std::string_view rdata);

 private:
  base::Error AddName(std::string_view name);
  void Put16(uint16_t v);
  std::string& out_;
};

// name with ASCII A-Z lowered; other bytes unchanged.
void LowerASCII(std::string& name);

}  // namespace net::dnscache::dnsmsg
