/*
 * Reads and writes DNS messages in wire form. Parser moves one offset forward through the header,
 * the questions and the answers; Start must come first, since it sets that offset and the record
 * counts. Reading an answer header first passes over whatever the caller left unread, be it
 * questions or the previous body. Builder only appends, so its calls must follow the order of the
 * message.
 */
#include "net/dnscache/dnsmsg.h"

#include "base/endian.h"
#include "base/format.h"

namespace net::dnscache::dnsmsg {

// Marks the normal end of a section rather than a failure; reading loops stop on it, as
// SkipQuestions does.
const base::Error ErrSectionDone = base::NewError("parsing/packing of this section has completed");

namespace {

const base::Error ErrShort = base::NewError("insufficient data for calculated length type");
const base::Error ErrNameTooLong = base::NewError("name too long");
const base::Error ErrBadPointer = base::NewError("too many pointers (>10)");
const base::Error ErrBadLabel = base::NewError("invalid label");
const base::Error ErrSegTooLong = base::NewError("segment length too long");
const base::Error ErrNonCanonical =
    base::NewError("name is not in canonical format (it must end with a .)");
const base::Error ErrZeroSeg = base::NewError("zero length segment");

// Checks no bounds: the caller must make sure that two bytes exist at off.
uint16_t Get16(std::string_view m, size_t off) {
  return base::Be16(reinterpret_cast<const uint8_t*>(m.data()) + off);
}

}  // namespace

base::Result<Header> Parser::Start() {
  if (msg_.size() < 12) return base::Unexpected(ErrShort);
  h_.ID = Get16(msg_, 0);
  h_.Flags = Get16(msg_, 2);
  h_.QDCount = Get16(msg_, 4);
  h_.ANCount = Get16(msg_, 6);
  h_.NSCount = Get16(msg_, 8);
  h_.ARCount = Get16(msg_, 10);
  off_ = 12;
  qLeft_ = h_.QDCount;
  anLeft_ = h_.ANCount;
  return h_;
}

// Reads a possibly compressed name at off_ into out (presentation form, trailing dot). Labels
// holding a dot or a NUL are refused: their text form would not read back as the same name.
base::Error Parser::ReadName(std::string& out) {
  out.clear();
  size_t off = off_;
  size_t wire = 0;
  int ptrs = 0;
  bool jumped = false;
  for (;;) {
    if (off >= msg_.size()) return ErrShort;
    uint8_t c = static_cast<uint8_t>(msg_[off]);
    if (c == 0) {
      off++;
      break;
    }
    // The top two bits choose the form: 00 is a label of up to 63 bytes, 11 a pointer, and the
    // other two are refused.
    switch (c & 0xC0) {
      case 0x00: {
        if (off + 1 + c > msg_.size()) return ErrShort;
        wire += 1 + c;
        // Counts the expanded name, with 1 for the closing zero byte. Labels of 63, 63, 63 and 61
        // bytes give 254 + 1 = 255 and pass; one byte more fails.
        if (wire + 1 > 255) return ErrNameTooLong;
        std::string_view label = msg_.substr(off + 1, c);
        if (label.find('.') != std::string_view::npos ||
            label.find('\0') != std::string_view::npos) {
          return ErrBadLabel;
        }
        out.append(label);
        out.push_back('.');
        off += 1 + c;
        break;
      }
      case 0xC0: {
        if (off + 2 > msg_.size()) return ErrShort;
        // A pointer may lead back to itself, so without this limit the loop might never end.
        if (++ptrs > 10) return ErrBadPointer;
        // The low 14 bits are an offset from the start of the message: 0xC00C gives 12, the first
        // byte after the header.
        size_t target = Get16(msg_, off) & 0x3FFF;
        // Only the first pointer sets where reading resumes, two bytes on; later jumps happen
        // elsewhere in the message.
        if (!jumped) off_ = off + 2;
        jumped = true;
        off = target;
        break;
      }
      default:
        return ErrBadLabel;
    }
  }
  if (!jumped) off_ = off;
  if (out.empty()) out.push_back('.');  // the root
  return nullptr;
}

base::Error Parser::NextQuestion(Question& q) {
  if (qLeft_ == 0) return ErrSectionDone;
  if (base::Error e = ReadName(q.Name)) return e;
  if (off_ + 4 > msg_.size()) return ErrShort;
  q.Type = Get16(msg_, off_);
  q.Class = Get16(msg_, off_ + 2);
  off_ += 4;
  qLeft_--;
  return nullptr;
}

base::Error Parser::SkipQuestions() {
  Question q;
  for (;;) {
    base::Error e = NextQuestion(q);
    if (base::Is(e, ErrSectionDone)) return nullptr;
    if (e) return e;
  }
}

base::Error Parser::NextAnswerHeader(ResourceHeader& h) {
  if (qLeft_ > 0) {
    if (base::Error e = SkipQuestions()) return e;
  }
  if (bodyPending_) {
    // The length isn't checked here; if it runs past the end, reading a further name reports
    // ErrShort.
    off_ += bodyLen_;
    bodyPending_ = false;
  }
  if (anLeft_ == 0) return ErrSectionDone;
  if (base::Error e = ReadName(h.Name)) return e;
  if (off_ + 10 > msg_.size()) return ErrShort;
  h.Type = Get16(msg_, off_);
  h.Class = Get16(msg_, off_ + 2);
  // The bytes 00 01 51 80 give (1 << 16) | 0x5180 = 86400 seconds.
  h.TTL = (static_cast<uint32_t>(Get16(msg_, off_ + 4)) << 16) | Get16(msg_, off_ + 6);
  h.Length = Get16(msg_, off_ + 8);
  off_ += 10;
  bodyLen_ = h.Length;
  bodyPending_ = true;
  anLeft_--;
  return nullptr;
}

// Works once per header. The result is a view, not a copy, so the message bytes must outlive it.
base::Result<std::string_view> Parser::ResourceBody() {
  if (!bodyPending_) return base::Unexpected(base::NewError("no resource header read"));
  if (off_ + bodyLen_ > msg_.size()) return base::Unexpected(ErrShort);
  std::string_view body = msg_.substr(off_, bodyLen_);
  off_ += bodyLen_;
  bodyPending_ = false;
  return body;
}

void Builder::Put16(uint16_t v) {
  out_.push_back(static_cast<char>(v >> 8));
  out_.push_back(static_cast<char>(v & 0xFF));
}

// The counts are written as given, so they must match the records the caller then adds.
void Builder::StartHeader(const Header& h) {
  Put16(h.ID);
  Put16(h.Flags);
  Put16(h.QDCount);
  Put16(h.ANCount);
  Put16(h.NSCount);
  Put16(h.ARCount);
}

base::Error Builder::AddName(std::string_view name) {
  if (name.empty() || name.back() != '.') return ErrNonCanonical;
  size_t start = out_.size();
  // The loop below would take the root's lone dot for an empty label and refuse it.
  if (name == ".") {
    out_.push_back('\0');
    return nullptr;
  }
  size_t i = 0;
  while (i < name.size()) {
    // Always finds a dot, because the name was checked to end in one. "a.bc." becomes 1 a 2 b c 0.
    size_t dot = name.find('.', i);
    size_t len = dot - i;
    if (len == 0) return ErrZeroSeg;
    if (len > 63) return ErrSegTooLong;
    out_.push_back(static_cast<char>(len));
    out_.append(name.substr(i, len));
    i = dot + 1;
  }
  out_.push_back('\0');
  if (out_.size() - start > 255) {
    out_.resize(start);
    return ErrNameTooLong;
  }
  return nullptr;
}

base::Error Builder::AddQuestion(std::string_view name, uint16_t type, uint16_t cls) {
  if (base::Error e = AddName(name)) return e;
  Put16(type);
  Put16(cls);
  return nullptr;
}

base::Error Builder::AddResource(std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
                                 std::string_view rdata) {
  // Tested before anything is written, because the length field has only 16 bits.
  if (rdata.size() > 0xFFFF) return base::NewError("resource length too long");
  if (base::Error e = AddName(name)) return e;
  Put16(type);
  Put16(cls);
  Put16(static_cast<uint16_t>(ttl >> 16));
  Put16(static_cast<uint16_t>(ttl & 0xFFFF));
  Put16(static_cast<uint16_t>(rdata.size()));
  out_.append(rdata);
  return nullptr;
}

void LowerASCII(std::string& name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

}  // namespace net::dnscache::dnsmsg
