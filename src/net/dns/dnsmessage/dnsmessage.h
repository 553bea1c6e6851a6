// A small DNS wire codec (RFC 1035, 3596, 2782, 6891). The parser walks one message section by
// section over the caller's bytes and allocates nothing: names land in fixed 255-byte buffers,
// record data is handed out as views. The builder writes into a caller-owned buffer whose
// capacity is reused, optionally compressing names with a fixed-size table.
//
// Reads are strict: every length is checked against the message, compression pointers must
// point backwards (so they cannot loop), and a name longer than 255 bytes on the wire is refused.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace net::dns::dnsmessage {

// Record types.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeHINFO = 13;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeAXFR = 252;
inline constexpr uint16_t kTypeALL = 255;
inline constexpr uint16_t kClassINET = 1;

// Response codes.
inline constexpr uint8_t kRCodeSuccess = 0;
inline constexpr uint8_t kRCodeFormatError = 1;
inline constexpr uint8_t kRCodeServerFailure = 2;
inline constexpr uint8_t kRCodeNameError = 3;
inline constexpr uint8_t kRCodeNotImplemented = 4;
inline constexpr uint8_t kRCodeRefused = 5;

inline constexpr size_t kHeaderLen = 12;

// The end of the section being read (or written to): not a malformed message.
extern const base::Error& ErrSectionDone;
// A length (of a name, a label or record data) does not fit: "insufficient data for calculated
// length type".
extern const base::Error& ErrCalcLen;
// A name in text form that does not end in a dot.
extern const base::Error& ErrNonCanonicalName;
// The message ended before the field being read.
extern const base::Error& ErrShortMessage;
// A write to a section that was not started, or after a later one was.
extern const base::Error& ErrNotStarted;

// The header, with the flag word split into its fields.
struct Header {
  uint16_t ID = 0;
  bool Response = false;
  uint8_t OpCode = 0;  // 4 bits
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  uint8_t RCode = 0;  // 4 bits (the extended bits live in the OPT record)

  // The flag word as on the wire (the Z bit clear).
  uint16_t Bits() const;
  static Header FromBits(uint16_t id, uint16_t bits);
  friend bool operator==(const Header&, const Header&) = default;
};

// A domain name in uncompressed wire form: length-prefixed labels ending in the zero byte.
// Fixed size, so that parsing and building allocate nothing for names.
class Name {
 public:
  Name() = default;
  // The wire form of text ("a.b." ; "." is the root). ErrNonCanonicalName when text does not end
  // in a dot (the empty text included), ErrCalcLen when it is longer than 255 bytes or a label is
  // empty or longer than 63 bytes.
  static base::Result<Name> FromText(std::string_view text);

  // The wire bytes, the final zero byte included; empty for a default-constructed Name.
  std::span<const uint8_t> Wire() const { return {data_.data(), len_}; }
  bool Empty() const { return len_ == 0; }
  // Appends the text form to out: labels joined by dots, a trailing dot, "." for the root. Dots
  // and backslashes inside a label are escaped with a backslash, so that the text reads back as
  // the same labels and never as more of them.
  void AppendText(std::string& out) const;
  std::string String() const;
  friend bool operator==(const Name& a, const Name& b) {
    return a.len_ == b.len_ &&
           std::equal(a.data_.begin(), a.data_.begin() + a.len_, b.data_.begin());
  }

 private:
  friend class Parser;
  std::array<uint8_t, 255> data_{};
  uint8_t len_ = 0;
};

struct Question {
  dnsmessage::Name Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
};

struct ResourceHeader {
  dnsmessage::Name Name;
  uint16_t Type = 0;
  uint16_t Class = 0;   // the UDP payload size for OPT
  uint32_t TTL = 0;     // extended RCode, version and flags for OPT
  uint16_t Length = 0;  // of the record data; set by the builder
};

struct SOA {
  Name NS, MBox;
  uint32_t Serial = 0, Refresh = 0, Retry = 0, Expire = 0, MinTTL = 0;
};

struct SRV {
  uint16_t Priority = 0, Weight = 0, Port = 0;
  Name Target;
};

// The decoded data of one record. Only the fields of the record's type are set; Data always
// holds the raw record data (a view into the message).
struct ResourceBody {
  std::array<uint8_t, 16> Addr{};  // A: the first 4 bytes; AAAA: all 16
  Name Target;                     // NS, CNAME, PTR; MX: the exchange
  uint16_t MXPref = 0;             // MX: the preference
  dnsmessage::SOA SOA;
  dnsmessage::SRV SRV;
  std::span<const uint8_t> Data;  // TXT: its character-strings (checked); OPT: its options
};

enum class Section : uint8_t { Header, Questions, Answers, Authorities, Additionals, Done };

// Reads one message: Start, then NextQuestion until ErrSectionDone, then NextResource until
// ErrSectionDone (the answers, authorities and additionals in turn; RecordSection() says which),
// each followed by Body or SkipBody. The message bytes must outlive the parser's use of them.
class Parser {
 public:
  // Begins a message; fails with ErrShortMessage under 12 bytes.
  base::Error Start(std::span<const uint8_t> msg, Header& h);
  // The next question; ErrSectionDone after the last one.
  base::Error NextQuestion(Question& q);
  // Skips the questions not yet read.
  base::Error SkipQuestions();
  // The header of the next record of any later section; ErrSectionDone after the last one.
  base::Error NextResource(ResourceHeader& h);
  // The section of the record NextResource returned last.
  dnsmessage::Section RecordSection() const { return recSection_; }
  // Decodes the data of the record just read (A, AAAA, NS, CNAME, PTR, SOA, MX, TXT, SRV
  // strictly; other types as raw data).
  base::Error Body(const ResourceHeader& h, ResourceBody& out);
  // Skips the data of the record just read.
  base::Error SkipBody();
  // Forgets the message.
  void Reset() { *this = Parser(); }
  // Bytes consumed so far.
  size_t Offset() const { return off_; }

 private:
  base::Error readName(size_t& off, Name& out) const;
  base::Error readResourceHeader(ResourceHeader& h);

  std::span<const uint8_t> msg_;
  size_t off_ = 0;
  dnsmessage::Section section_ = dnsmessage::Section::Header;
  dnsmessage::Section recSection_ = dnsmessage::Section::Header;
  uint16_t left_ = 0;        // records left in section_
  uint16_t counts_[4] = {};  // questions, answers, authorities, additionals
  size_t bodyStart_ = 0, bodyLen_ = 0;
  bool bodyPending_ = false;
};

// Builds one message into buf (cleared; its capacity kept, so a reused buffer allocates
// nothing once it is large enough). Sections are started in order; each Start moves forward.
// The first error sticks: later calls return it and Finish fails with it.
class Builder {
 public:
  // compress: compress names (owner names and the names inside NS, CNAME, PTR and SOA data).
  Builder(std::string& buf, const Header& h, bool compress);

  base::Error StartQuestions();
  base::Error StartAnswers();
  base::Error StartAuthorities();
  base::Error StartAdditionals();

  base::Error AddQuestion(const Question& q);
  base::Error AResource(const ResourceHeader& h, std::array<uint8_t, 4> a);
  base::Error AAAAResource(const ResourceHeader& h, const std::array<uint8_t, 16>& a);
  base::Error NSResource(const ResourceHeader& h, const Name& ns);
  base::Error CNAMEResource(const ResourceHeader& h, const Name& cname);
  base::Error PTRResource(const ResourceHeader& h, const Name& ptr);
  base::Error SOAResource(const ResourceHeader& h, const SOA& soa);
  // One character-string per entry; each at most 255 bytes (ErrCalcLen otherwise).
  base::Error TXTResource(const ResourceHeader& h, std::span<const std::string_view> txt);
  base::Error SRVResource(const ResourceHeader& h, const SRV& srv);
  // An OPT record (h.Name the root, h.Class the UDP size) with raw option bytes.
  base::Error OPTResource(const ResourceHeader& h, std::span<const uint8_t> options);
  // Any record with the given raw data.
  base::Error UnknownResource(const ResourceHeader& h, std::span<const uint8_t> data);

  // Writes the section counts; the message is then buf.
  base::Error Finish();

 private:
  base::Error start(dnsmessage::Section s);
  base::Error writeName(const Name& n, bool compress);
  base::Error beginResource(const ResourceHeader& h, size_t& lenOff);
  base::Error endResource(size_t lenOff);
  void put16(uint16_t v);
  void put32(uint32_t v);

  std::string& buf_;
  bool compress_;
  base::Error err_;
  dnsmessage::Section section_ = dnsmessage::Section::Header;
  uint16_t counts_[4] = {};
  // Offsets of names (and their suffixes) already written, for compression.
  static constexpr size_t kMaxCompress = 64;
  std::array<uint16_t, kMaxCompress> comp_{};
  size_t ncomp_ = 0;
};

}  // namespace net::dns::dnsmessage
