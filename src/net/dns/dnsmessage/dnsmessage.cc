/*
 * Reads and writes DNS messages in wire format. Parser walks a caller's bytes forward: Start
 * decodes the header, then questions and resource headers come one at a time, and each record's
 * body is either decoded by Body or skipped. Builder appends to a caller's string in the same
 * section order, shortens repeated names to pointers, and fills in the section counts in Finish,
 * so a message is complete only after that call. Both keep their place in section_; the builder
 * also keeps its first append or ordering error in err_, which makes later steps fail. Name holds
 * the uncompressed wire form that both sides share.
 */
#include "net/dns/dnsmessage/dnsmessage.h"

#include <algorithm>
#include <cstring>

namespace net::dns::dnsmessage {

const base::Error& ErrSectionDone = base::Sentinel("parsing/packing of this section has completed");
const base::Error& ErrCalcLen = base::Sentinel("insufficient data for calculated length type");
const base::Error& ErrNonCanonicalName =
    base::Sentinel("name is not in canonical format (it must end with a .)");
const base::Error& ErrShortMessage = base::Sentinel("insufficient data for base length type");
const base::Error& ErrNotStarted =
    base::Sentinel("parsing/packing of this type isn't available yet");

namespace {
// These are local to this file, so a caller can tell them apart only by their text, unlike the
// sentinels above.
const base::Error& errInvalidPtr = base::Sentinel("invalid pointer");
const base::Error& errReserved = base::Sentinel("segment prefix is reserved");
const base::Error& errSegTooLong = base::Sentinel("segment length too long");
const base::Error& errNameTooLong = base::Sentinel("name too long");
const base::Error& errTooMany = base::Sentinel("too many records in a section");
const base::Error& errResourceLen = base::Sentinel("insufficient data for resource body length");

// Big-endian, without a bounds check: the caller must have made sure that off + 1 lies inside m.
uint16_t get16(std::span<const uint8_t> m, size_t off) {
  return static_cast<uint16_t>(m[off] << 8 | m[off + 1]);
}
// Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would
// overflow int.
uint32_t get32(std::span<const uint8_t> m, size_t off) {
  return uint32_t(m[off]) << 24 | uint32_t(m[off + 1]) << 16 | uint32_t(m[off + 2]) << 8 |
         uint32_t(m[off + 3]);
}
// Index into the four section counts: Questions is 0 and Additionals 3. Header and Done have no
// count, so callers must rule them out first.
int sectionIndex(Section s) { return static_cast<int>(s) - static_cast<int>(Section::Questions); }
}  // namespace

// Header

uint16_t Header::Bits() const {
  // OpCode and RCode are masked to four bits so that a large value cannot spill into the flags. A
  // response with recursion desired and available and RCode 3 gives 0x8000 | 0x0100 | 0x0080 | 3 =
  // 0x8183. Bit 0x0040 is never set here, and FromBits ignores it.
  uint16_t b = static_cast<uint16_t>((OpCode & 0xF) << 11) | (RCode & 0xF);
  if (Response) b |= 0x8000;
  if (Authoritative) b |= 0x0400;
  if (Truncated) b |= 0x0200;
  if (RecursionDesired) b |= 0x0100;
  if (RecursionAvailable) b |= 0x0080;
  if (AuthenticData) b |= 0x0020;
  if (CheckingDisabled) b |= 0x0010;
  return b;
}

Header Header::FromBits(uint16_t id, uint16_t b) {
  Header h;
  h.ID = id;
  h.Response = b & 0x8000;
  h.OpCode = (b >> 11) & 0xF;
  h.Authoritative = b & 0x0400;
  h.Truncated = b & 0x0200;
  h.RecursionDesired = b & 0x0100;
  h.RecursionAvailable = b & 0x0080;
  h.AuthenticData = b & 0x0020;
  h.CheckingDisabled = b & 0x0010;
  h.RCode = b & 0xF;
  return h;
}

// Name

base::Result<Name> Name::FromText(std::string_view text) {
  // A text over 255 bytes is refused even if its escapes would make the wire form shorter.
  if (text.size() > 255) return base::Unexpected(ErrCalcLen);
  if (text.empty() || text.back() != '.') return base::Unexpected(ErrNonCanonicalName);
  Name n;
  if (text == ".") {
    n.len_ = 1;
    return n;
  }
  size_t w = 0;  // write position in data_
  size_t labelStart = 0;
  // Each label's length byte is reserved as zero and filled in when its dot arrives. For "a.b."
  // the bytes become 1 'a' 1 'b' 0: the last reserved byte is never filled and serves as the
  // terminator.
  n.data_[0] = 0;
  w = 1;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '.') {
      size_t l = w - labelStart - 1;
      // An empty label, as in "a..", would write a zero that ends the name early. 63 is the
      // largest length that leaves the top two bits clear, which readName uses to tell labels from
      // pointers.
      if (l == 0 || l > 63) return base::Unexpected(ErrCalcLen);
      n.data_[labelStart] = static_cast<uint8_t>(l);
      labelStart = w;
      if (w >= n.data_.size()) return base::Unexpected(ErrCalcLen);
      n.data_[w++] = 0;
      continue;
    }
    // An escaped byte is stored as it is and skips the dot test: "a\.b." becomes one label of
    // three bytes. A backslash just before the final dot stays an ordinary byte, so that this dot
    // still closes the label.
    if (c == '\\' && i + 1 < text.size() - 1) c = text[++i];
    if (w >= n.data_.size()) return base::Unexpected(ErrCalcLen);
    n.data_[w++] = static_cast<uint8_t>(c);
  }
  n.len_ = static_cast<uint8_t>(w);
  return n;
}

void Name::AppendText(std::string& out) const {
  // An unset name and the root both print as a single dot.
  if (len_ <= 1) {
    out.push_back('.');
    return;
  }
  for (size_t i = 0; i < len_ && data_[i] != 0;) {
    size_t l = data_[i++];
    for (size_t j = 0; j < l; j++, i++) {
      char c = static_cast<char>(data_[i]);
      // Dots and backslashes inside a label are escaped, so FromText does not take them for
      // separators or escapes.
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
}

std::string Name::String() const {
  std::string s;
  AppendText(s);
  return s;
}

// Parser

base::Error Parser::Start(std::span<const uint8_t> msg, Header& h) {
  *this = Parser();
  // The header is checked as a whole here, which lets the reads below go without bounds checks.
  if (msg.size() < kHeaderLen) return ErrShortMessage;
  msg_ = msg;
  h = Header::FromBits(get16(msg, 0), get16(msg, 2));
  // The counts are only what the message claims. If it holds fewer records, the later read fails
  // with ErrShortMessage.
  for (int i = 0; i < 4; i++) counts_[i] = get16(msg, 4 + 2 * i);
  off_ = kHeaderLen;
  section_ = Section::Questions;
  left_ = counts_[0];
  return nullptr;
}

// Reads the name at off, following pointers, into uncompressed form. On success off is just past
// the name where it started, not where a pointer led. Callers pass a local copy of their position,
// so a failure does not move the parser.
base::Error Parser::readName(size_t& off, Name& out) const {
  size_t cur = off;
  size_t w = 0;
  bool jumped = false;
  size_t lowest = cur;  // pointers must go strictly below every label read so far
  for (;;) {
    if (cur >= msg_.size()) return ErrShortMessage;
    uint8_t c = msg_[cur];
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          // The length is stored only once the name is complete.
          if (w + 1 > out.data_.size()) return errNameTooLong;
          out.data_[w++] = 0;
          out.len_ = static_cast<uint8_t>(w);
          if (!jumped) off = cur + 1;
          return nullptr;
        }
        if (cur + 1 + c > msg_.size()) return ErrShortMessage;
        // The extra 1 keeps room for the terminating zero.
        if (w + 1 + c + 1 > out.data_.size()) return errNameTooLong;
        std::memcpy(&out.data_[w], &msg_[cur], 1 + c);
        w += 1 + c;
        cur += 1 + c;
        break;
      }
      case 0xC0: {
        if (cur + 1 >= msg_.size()) return ErrShortMessage;
        size_t ptr = static_cast<size_t>(c & 0x3F) << 8 | msg_[cur + 1];
        // Each jump must land below the previous target, or below the start for the first one.
        // Targets therefore keep falling and a loop of pointers cannot form. A name at 40 may
        // point to 12, but from there a pointer to 12 or above is refused.
        if (ptr >= lowest) return errInvalidPtr;
        // Only the first pointer fixes where reading resumes; its two bytes end the name at the
        // starting place.
        if (!jumped) off = cur + 2;
        jumped = true;
        lowest = ptr;
        cur = ptr;
        break;
      }
      default:
        return errReserved;
    }
  }
}

base::Error Parser::NextQuestion(Question& q) {
  if (section_ != Section::Questions)
    return section_ < Section::Questions ? ErrNotStarted : ErrSectionDone;
  // Reaching the end also opens the answers, so the next call returns ErrSectionDone from the
  // check above and SkipQuestions may be repeated without harm.
  if (left_ == 0) {
    section_ = Section::Answers;
    left_ = counts_[1];
    return ErrSectionDone;
  }
  size_t off = off_;
  if (auto err = readName(off, q.Name)) return err;
  if (off + 4 > msg_.size()) return ErrShortMessage;
  q.Type = get16(msg_, off);
  q.Class = get16(msg_, off + 2);
  // The position and the count change only after the whole question is read, so a failed call can
  // be repeated and fails at the same place.
  off_ = off + 4;
  left_--;
  return nullptr;
}

base::Error Parser::SkipQuestions() {
  Question q;
  for (;;) {
    auto err = NextQuestion(q);
    if (err == ErrSectionDone) return nullptr;
    if (err) return err;
  }
}

base::Error Parser::readResourceHeader(ResourceHeader& h) {
  size_t off = off_;
  if (auto err = readName(off, h.Name)) return err;
  if (off + 10 > msg_.size()) return ErrShortMessage;
  h.Type = get16(msg_, off);
  h.Class = get16(msg_, off + 2);
  h.TTL = get32(msg_, off + 4);
  h.Length = get16(msg_, off + 8);
  off += 10;
  // Checked once here, so SkipBody and Body can rely on the body lying inside the message.
  if (off + h.Length > msg_.size()) return errResourceLen;
  bodyStart_ = off;
  bodyLen_ = h.Length;
  bodyPending_ = true;
  off_ = off;
  return nullptr;
}

base::Error Parser::NextResource(ResourceHeader& h) {
  if (section_ == Section::Header) return ErrNotStarted;
  // A body that the caller neither read nor skipped is passed over, so iterating over headers
  // alone works.
  if (bodyPending_) {
    if (auto err = SkipBody()) return err;
  }
  if (section_ == Section::Questions) {
    if (auto err = SkipQuestions()) return err;
  }
  // Moves over empty sections in one call: with counts 1, 0, 0, 2 the first record returned is in
  // Additionals.
  while (section_ != Section::Done && left_ == 0) {
    section_ = static_cast<Section>(static_cast<int>(section_) + 1);
    left_ = section_ == Section::Done ? 0 : counts_[sectionIndex(section_)];
  }
  if (section_ == Section::Done) return ErrSectionDone;
  if (auto err = readResourceHeader(h)) return err;
  recSection_ = section_;
  left_--;
  return nullptr;
}

base::Error Parser::SkipBody() {
  // There is a body to skip only between NextResource and the first successful Body or SkipBody.
  if (!bodyPending_) return ErrNotStarted;
  off_ = bodyStart_ + bodyLen_;
  bodyPending_ = false;
  return nullptr;
}

// Decodes the pending body by h.Type, so h must be the header that NextResource just returned. On
// failure the body stays pending and off_ does not move, so the next NextResource skips the bad
// record and goes on. Types without a case give only the raw bytes in out.Data.
base::Error Parser::Body(const ResourceHeader& h, ResourceBody& out) {
  if (!bodyPending_) return ErrNotStarted;
  const size_t start = bodyStart_, end = bodyStart_ + bodyLen_;
  // This is a view into the message, so names in it may still hold pointers that make sense only
  // against the whole message.
  out.Data = msg_.subspan(start, bodyLen_);
  // A name inside record data must end inside it.
  auto nameIn = [&](size_t& off, Name& n) -> base::Error {
    if (auto err = readName(off, n)) return err;
    // readName is bounded by the message, not by the body, so a name that runs into the next
    // record shows only here. A pointer may still lead to earlier parts of the message.
    return off > end ? errResourceLen : nullptr;
  };
  size_t off = start;
  base::Error err;
  switch (h.Type) {
    case kTypeA:
      if (bodyLen_ != 4) return errResourceLen;
      std::memcpy(out.Addr.data(), &msg_[start], 4);
      break;
    case kTypeAAAA:
      if (bodyLen_ != 16) return errResourceLen;
      std::memcpy(out.Addr.data(), &msg_[start], 16);
      break;
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      if ((err = nameIn(off, out.Target))) return err;
      if (off != end) return errResourceLen;
      break;
    case kTypeSOA:
      if ((err = nameIn(off, out.SOA.NS))) return err;
      if ((err = nameIn(off, out.SOA.MBox))) return err;
      // The five 32-bit numbers must be exactly what remains after the two names.
      if (off + 20 != end) return errResourceLen;
      out.SOA.Serial = get32(msg_, off);
      out.SOA.Refresh = get32(msg_, off + 4);
      out.SOA.Retry = get32(msg_, off + 8);
      out.SOA.Expire = get32(msg_, off + 12);
      out.SOA.MinTTL = get32(msg_, off + 16);
      break;
    case kTypeMX:
      // Two bytes of preference and at least the one byte of a root name; this also keeps get16
      // inside the body. SRV needs six plus one for the same reason.
      if (bodyLen_ < 3) return errResourceLen;
      out.MXPref = get16(msg_, off);
      off += 2;
      if ((err = nameIn(off, out.Target))) return err;
      if (off != end) return errResourceLen;
      break;
    case kTypeSRV:
      if (bodyLen_ < 7) return errResourceLen;
      out.SRV.Priority = get16(msg_, off);
      out.SRV.Weight = get16(msg_, off + 2);
      out.SRV.Port = get16(msg_, off + 4);
      off += 6;
      if ((err = nameIn(off, out.SRV.Target))) return err;
      if (off != end) return errResourceLen;
      break;
    case kTypeTXT:
      // Character-strings must fill the data exactly.
      while (off < end) off += 1 + msg_[off];
      if (off != end) return errResourceLen;
      break;
    case kTypeOPT:
      // Options: code, length, data; they must fill the data exactly.
      while (off + 4 <= end) off += 4 + get16(msg_, off + 2);
      if (off != end) return errResourceLen;
      break;
    default:
      break;
  }
  off_ = end;
  bodyPending_ = false;
  return nullptr;
}

// Builder

Builder::Builder(std::string& buf, const Header& h, bool compress)
    : buf_(buf), compress_(compress) {
  // The message must begin at the start of the string, since compression pointers are offsets from
  // there. The counts stay zero until Finish.
  buf_.clear();
  buf_.resize(kHeaderLen);
  buf_[0] = static_cast<char>(h.ID >> 8);
  buf_[1] = static_cast<char>(h.ID);
  uint16_t bits = h.Bits();
  buf_[2] = static_cast<char>(bits >> 8);
  buf_[3] = static_cast<char>(bits);
}

void Builder::put16(uint16_t v) {
  buf_.push_back(static_cast<char>(v >> 8));
  buf_.push_back(static_cast<char>(v));
}
void Builder::put32(uint32_t v) {
  put16(static_cast<uint16_t>(v >> 16));
  put16(static_cast<uint16_t>(v));
}

base::Error Builder::start(Section s) {
  if (err_) return err_;
  // Sections may be left out but not reopened or taken out of order, and a wrong start spoils the
  // whole build through err_.
  if (s <= section_) return err_ = ErrSectionDone;
  section_ = s;
  return nullptr;
}
base::Error Builder::StartQuestions() { return start(Section::Questions); }
base::Error Builder::StartAnswers() { return start(Section::Answers); }
base::Error Builder::StartAuthorities() { return start(Section::Authorities); }
base::Error Builder::StartAdditionals() { return start(Section::Additionals); }

namespace {
// Whether the (possibly compressed) name at off in msg equals the uncompressed labels suffix.
// msg holds only what this builder wrote, so its pointers point backwards.
bool nameAtEquals(std::string_view msg, size_t off, std::span<const uint8_t> suffix) {
  size_t i = 0;
  // An offset at the end of msg means that the name there is still being written. For "a.a." the
  // second label is compared with the unfinished first one, runs out of bytes and does not match.
  for (int hops = 0; hops < 128 && off < msg.size();) {
    uint8_t c = static_cast<uint8_t>(msg[off]);
    if ((c & 0xC0) == 0xC0) {
      if (off + 1 >= msg.size()) return false;
      off = static_cast<size_t>(c & 0x3F) << 8 | static_cast<uint8_t>(msg[off + 1]);
      hops++;
      continue;
    }
    // The length bytes are compared first, so both sides stay on label boundaries. Text is
    // compared byte by byte, so names that differ only in letter case are not shared.
    if (i >= suffix.size() || suffix[i] != c) return false;
    if (c == 0) return true;
    if (off + 1 + c > msg.size() || i + 1 + c > suffix.size()) return false;
    if (std::memcmp(msg.data() + off + 1, suffix.data() + i + 1, c) != 0) return false;
    off += 1 + c;
    i += 1 + c;
  }
  return false;
}
}  // namespace

// Writes labels until the rest of the name is found earlier in the message, then a pointer to it.
// With "a.example.com." at 12, its suffixes are noted at 12, 14 and 22; "b.example.com." then
// becomes 1 'b' 0xC0 0x0E, four bytes instead of 15. Without compress the name is neither
// shortened nor noted as a target.
base::Error Builder::writeName(const Name& n, bool compress) {
  auto w = n.Wire();
  if (w.empty()) return ErrNonCanonicalName;
  size_t i = 0;
  while (w[i] != 0) {
    if (compress) {
      auto suffix = w.subspan(i);
      for (size_t k = 0; k < ncomp_; k++) {
        if (nameAtEquals(buf_, comp_[k], suffix)) {
          put16(static_cast<uint16_t>(0xC000 | comp_[k]));
          return nullptr;
        }
      }
      // A pointer has 14 bits for the offset, so places further on cannot be targets. When the
      // table is full, the suffixes already noted are still used.
      if (ncomp_ < kMaxCompress && buf_.size() < 0x3FFF) {
        comp_[ncomp_++] = static_cast<uint16_t>(buf_.size());
      }
    }
    buf_.append(reinterpret_cast<const char*>(&w[i]), 1 + w[i]);
    i += 1 + w[i];
  }
  buf_.push_back('\0');
  return nullptr;
}

base::Error Builder::AddQuestion(const Question& q) {
  if (err_) return err_;
  if (section_ != Section::Questions) return err_ = ErrNotStarted;
  if (counts_[0] == 0xFFFF) return err_ = errTooMany;
  if ((err_ = writeName(q.Name, compress_))) return err_;
  put16(q.Type);
  put16(q.Class);
  counts_[0]++;
  return nullptr;
}

// Writes the record up to its length, which is left zero, and gives that field's place in lenOff
// for endResource. h.Length is not used; the length comes from the data written.
base::Error Builder::beginResource(const ResourceHeader& h, size_t& lenOff) {
  if (err_) return err_;
  if (section_ < Section::Answers || section_ == Section::Done) return err_ = ErrNotStarted;
  int idx = sectionIndex(section_);
  if (counts_[idx] == 0xFFFF) return err_ = errTooMany;
  if ((err_ = writeName(h.Name, compress_))) return err_;
  put16(h.Type);
  put16(h.Class);
  put32(h.TTL);
  lenOff = buf_.size();
  put16(0);
  return nullptr;
}

base::Error Builder::endResource(size_t lenOff) {
  if (err_) return err_;
  // The 2 is the length field itself: after an IPv4 address the buffer is lenOff + 6 long, which
  // gives 4.
  size_t len = buf_.size() - lenOff - 2;
  if (len > 0xFFFF) return err_ = errResourceLen;
  buf_[lenOff] = static_cast<char>(len >> 8);
  buf_[lenOff + 1] = static_cast<char>(len);
  // A record counts only once complete. One that failed midway leaves its bytes in the buffer, but
  // err_ then makes Finish fail.
  counts_[sectionIndex(section_)]++;
  return nullptr;
}

base::Error Builder::AResource(const ResourceHeader& h, std::array<uint8_t, 4> a) {
  size_t lo;
  if (auto err = beginResource(h, lo)) return err;
  buf_.append(reinterpret_cast<const char*>(a.data()), a.size());
  return endResource(lo);
}

base::Error Builder::AAAAResource(const ResourceHeader& h, const std::array<uint8_t, 16>& a) {
  size_t lo;
  if (auto err = beginResource(h, lo)) return err;
  buf_.append(reinterpret_cast<const char*>(a.data()), a.size());
  return endResource(lo);
}

// The body is a single name, the same for NS, CNAME and PTR, so those calls come here too. The
// record type is taken from h.Type and not set here, so the caller must fill it in.
base::Error Builder::NSResource(const ResourceHeader& h, const Name& ns) {
  if (ns.Empty()) return err_ = ErrNonCanonicalName;
  size_t lo;
  if (auto err = beginResource(h, lo)) return err;
  if ((err_ = writeName(ns, compress_))) return err_;
  return endResource(lo);
}
base::Error Builder::CNAMEResource(const ResourceHeader& h, const Name& cname) {
  return NSResource(h, cname);
}
base::Error Builder::PTRResource(const ResourceHeader& h, const Name& ptr) {
  return NSResource(h, ptr);
}

base::Error Builder::SOAResource(const ResourceHeader& h, const SOA& soa) {
  if (soa.NS.Empty() || soa.MBox.Empty()) return err_ = ErrNonCanonicalName;
  size_t lo;
  if (auto err = beginResource(h, lo)) return err;
  if ((err_ = writeName(soa.NS, compress_))) return err_;
  if ((err_ = writeName(soa.MBox, compress_))) return err_;
  put32(soa.Serial);
  put32(soa.Refresh);
  put32(soa.Retry);
  put32(soa.Expire);
  put32(soa.MinTTL);
  return endResource(lo);
}

base::Error Builder::TXTResource(const ResourceHeader& h, std::span<const std::string_view> txt) {
  // The lengths are checked before anything is written, since each must fit in the single byte in
  // front of its string.
  for (auto s : txt) {
    if (s.size() > 255) return err_ = ErrCalcLen;
  }
  size_t lo;
  if (auto err = beginResource(h, lo)) return err;
  for (auto s : txt) {
    buf_.push_back(static_cast<char>(s.size()));
    buf_.append(s);
  }
  return endResource(lo);
}

base::Error Builder::SRVResource(const ResourceHeader& h, const SRV& srv) {
  if (srv.Target.Empty()) return err_ = ErrNonCanonicalName;
  size_t lo;
  if (auto err = beginResource(h, lo)) return err;
  put16(srv.Priority);
  put16(srv.Weight);
  put16(srv.Port);
  // SRV targets are never compressed (RFC 2782).
  if ((err_ = writeName(srv.Target, false))) return err_;
  return endResource(lo);
}

// The options must already be encoded as code, length and data; they are copied unchanged.
base::Error Builder::OPTResource(const ResourceHeader& h, std::span<const uint8_t> options) {
  return UnknownResource(h, options);
}

// Writes data as it stands, so a name in it must not be compressed with offsets from another
// message.
base::Error Builder::UnknownResource(const ResourceHeader& h, std::span<const uint8_t> data) {
  size_t lo;
  if (auto err = beginResource(h, lo)) return err;
  buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return endResource(lo);
}

base::Error Builder::Finish() {
  if (err_) return err_;
  // The counts go big-endian into bytes 4 to 11, where Start reads them.
  for (int i = 0; i < 4; i++) {
    buf_[4 + 2 * i] = static_cast<char>(counts_[i] >> 8);
    buf_[5 + 2 * i] = static_cast<char>(counts_[i]);
  }
  // From here on, starting a section or adding to one is an error.
  section_ = Section::Done;
  return nullptr;
}

}  // namespace net::dns::dnsmessage
