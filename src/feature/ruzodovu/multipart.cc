/*
 * Splits a form body into parts as it arrives, holding only a read-ahead in buf_. NextPart drains
 * what is left of the current part through readPart, takes the delimiter and the header block off
 * the front of buf_, and leaves the part's body there for the caller. The caller's reads come back
 * through partBody to readPart, so both paths consume the same buffer and cannot run at the same
 * time. fill does the reading of src_ and turns an end of input before the closing boundary into
 * ErrUnexpectedEOF.
 */
#include "feature/ruzodovu/multipart.h"

#include <algorithm>
#include <cctype>

namespace feature::ruzodovu {
namespace {

// A part header block larger than this is refused.
constexpr size_t kMaxPartHeader = 16 << 10;
constexpr size_t kChunk = 64 << 10;

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Error parseMediaType(std::string_view v, std::string* type,
                           std::vector<std::pair<std::string, std::string>>* params) {
  size_t semi = v.find(';');
  std::string_view t = trim(v.substr(0, semi));
  if (t.empty() || t.find('/') == std::string_view::npos)
    return base::NewError("mime: no media type");
  *type = lower(t);
  params->clear();
  // semi is an index into v on each pass, so both branches below store rest in v together with the
  // next ';' found in that same rest. A trailing ';' ends the loop without an error.
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    std::string_view rest = trim(v);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return base::NewError("mime: invalid media parameter");
    std::string key = lower(trim(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = trim(rest);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      // Inside quotes a ';' is data and a backslash takes the next character literally: a="x;y"
      // gives x;y. After the closing quote only blanks may come before the next ';'.
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; i++) {
        if (rest[i] == '\\' && i + 1 < rest.size()) i++;
        val.push_back(rest[i]);
      }
      if (i >= rest.size()) return base::NewError("mime: invalid media parameter");
      rest.remove_prefix(i + 1);
      semi = rest.find(';');
      if (!trim(rest.substr(0, semi)).empty())
        return base::NewError("mime: invalid media parameter");
      v = rest;
    } else {
      semi = rest.find(';');
      val = std::string(trim(rest.substr(0, semi)));
      v = rest;
    }
    if (key.empty()) return base::NewError("mime: invalid media parameter");
    params->emplace_back(std::move(key), std::move(val));
  }
  return nullptr;
}

class multipartReader::partBody final : public base::io::Reader {
 public:
  explicit partBody(multipartReader& m) : m_(m) {}
  base::io::IoResult Read(std::span<uint8_t> p) override { return m_.readPart(p); }

 private:
  multipartReader& m_;
};

multipartReader::multipartReader(base::io::Reader& body, std::string boundary)
    : src_(body), delim_("\r\n--" + boundary), body_(std::make_unique<partBody>(*this)) {}

// Defined here because destroying body_ needs the complete type partBody.
multipartReader::~multipartReader() = default;

// Appends up to kChunk bytes to buf_, which may move it, so no view into buf_ may be held across a
// call. Bytes that arrive together with the end of input count as success; the next call reports
// the end.
base::Error multipartReader::fill() {
  if (srcEOF_) return base::io::ErrUnexpectedEOF;
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto [n, err] = src_.Read(std::span(reinterpret_cast<uint8_t*>(buf_.data()) + old, kChunk));
  buf_.resize(old + n);
  if (err == base::io::ErrEOF) {
    srcEOF_ = true;
    return n > 0 ? nullptr : base::io::ErrUnexpectedEOF;
  }
  return err;
}

base::io::IoResult multipartReader::readPart(std::span<uint8_t> p) {
  if (!inPart_) return {0, base::io::ErrEOF};
  for (;;) {
    size_t at = buf_.find(delim_);
    // Without a delimiter in sight, the last delim_.size() - 1 bytes are held back, as they may be
    // its beginning. For boundary XyZ the delimiter has 7 bytes, so of 10 buffered bytes 4 are
    // handed out and 6 wait for more input.
    size_t avail = at != std::string::npos        ? at
                   : buf_.size() >= delim_.size() ? buf_.size() - delim_.size() + 1
                                                  : 0;
    if (avail > 0) {
      size_t n = std::min(avail, p.size());
      std::copy_n(buf_.data(), n, p.data());
      buf_.erase(0, n);
      return {n, nullptr};
    }
    // The delimiter stays in buf_; NextPart removes it.
    if (at == 0) {
      inPart_ = false;
      return {0, base::io::ErrEOF};
    }
    if (auto err = fill()) return {0, err};
  }
}

base::Result<std::optional<multipartReader::part>> multipartReader::NextPart() {
  if (done_) return std::nullopt;
  if (!started_) {
    // The body starts with "--boundary"; treat it as if a CRLF came first.
    buf_ = "\r\n";
    started_ = true;
    // What precedes the first boundary is skipped like an unread part body.
    inPart_ = true;
  }
  // Skip what is left of the current part (or the preamble).
  uint8_t skip[4096];
  for (;;) {
    auto [n, err] = readPart(skip);
    if (err == base::io::ErrEOF) break;
    if (err) return base::Unexpected(err);
  }
  // buf_ starts with the delimiter.
  while (buf_.size() < delim_.size() + 2)
    if (auto err = fill()) return base::Unexpected(err);
  // The loop above made sure of two bytes after the delimiter, enough to tell the closing "--"
  // from another part.
  buf_.erase(0, delim_.size());
  if (buf_.starts_with("--")) {
    done_ = true;
    return std::nullopt;
  }
  // Transport padding, then CRLF.
  for (;;) {
    size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      if (!trim(std::string_view(buf_).substr(0, eol)).empty())
        return base::Unexpected(base::NewError("multipart: expecting a new Part"));
      buf_.erase(0, eol + 2);
      break;
    }
    if (buf_.size() > kMaxPartHeader)
      return base::Unexpected(base::NewError("multipart: boundary line too long"));
    if (auto err = fill()) return base::Unexpected(err);
  }
  size_t end;
  for (;;) {
    if (buf_.starts_with("\r\n")) {
      end = 0;
      break;
    }
    end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Keeps the last header line's CRLF, so each line found below ends in one. For "A:
      // b\r\n\r\nbody" the match is at 4 and end becomes 6; erasing end + 2 = 8 bytes later leaves
      // "body".
      end += 2;
      break;
    }
    if (buf_.size() > kMaxPartHeader)
      return base::Unexpected(base::NewError("multipart: header too large"));
    if (auto err = fill()) return base::Unexpected(err);
  }
  part pt;
  std::string_view hdr = std::string_view(buf_).substr(0, end);
  while (!hdr.empty()) {
    size_t eol = hdr.find("\r\n");
    std::string_view line = hdr.substr(0, eol);
    hdr.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return base::Unexpected(base::NewError("multipart: malformed MIME header line"));
    pt.header.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  buf_.erase(0, end + 2);
  std::string cd = pt.header.Get("Content-Disposition");
  if (!cd.empty()) {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    // parseMediaType insists on a '/', which a disposition such as form-data lacks, hence the
    // prefix. A disposition that does not parse leaves fileName empty and the part is still
    // returned.
    if (!parseMediaType("x/" + cd, &type, &params))
      for (auto& [k, v] : params)
        if (k == "filename") pt.fileName = v;
  }
  inPart_ = true;
  pt.body = body_.get();
  return pt;
}

}  // namespace feature::ruzodovu
