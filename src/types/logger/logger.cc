#include "types/logger/logger.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "base/encoding.h"

namespace types::logger {

std::string FormatLine(std::string_view format, std::span<const Arg> args) {
  std::string out;
  base::fmt_detail::Format(out, format, args, nullptr);
  return out;
}

Logf WithPrefix(Logf logf, std::string_view prefix) {
  return Logf([logf = std::move(logf), prefix = std::string(prefix)](std::string_view format,
                                                                     std::span<const Arg> args) {
    std::string full;
    full.reserve(prefix.size() + format.size());
    full += prefix;
    full += format;
    logf.Call(full, args);
  });
}

void BufWriter::Write(std::string_view s) {
  if (n_ + s.size() > kSize) {
    Flush();
    if (s.size() >= kSize) {
      if (out_) out_->Write(s);
      return;
    }
  }
  std::copy(s.begin(), s.end(), buf_ + n_);
  n_ += s.size();
}

void BufWriter::Flush() {
  if (out_ && n_ > 0) out_->Write(std::string_view(buf_, n_));
  n_ = 0;
}

namespace {

// Free lists behind the pooled writers and record buffers; they only ever grow to the number of
// lines formatted at once.
template <class T>
class Pool {
 public:
  T* Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return new T;
    T* v = free_.back();
    free_.pop_back();
    return v;
  }
  void Put(T* v) {
    std::lock_guard lock(mu_);
    free_.push_back(v);
  }

 private:
  std::mutex mu_;
  std::vector<T*> free_;  // guarded by mu_
};

Pool<BufWriter>& WriterPool() {
  static auto* p = new Pool<BufWriter>;
  return *p;
}

Pool<std::string>& BufferPool() {
  static auto* p = new Pool<std::string>;
  return *p;
}

}  // namespace

void ArgWriter::Format(base::FmtState& f, char32_t /*verb*/) const {
  BufWriter* w = WriterPool().Get();
  w->out_ = &f;
  if (fn) fn(*w);
  w->Flush();
  w->out_ = nullptr;
  WriterPool().Put(w);
}

base::Result<size_t> FuncWriter::Write(std::string_view p) const {
  f_("%s", p);
  return p.size();
}

void LineLogger::Output(std::string line) const {
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)w_.Write(line);
}

LineLogger StdLogger(Logf logf) { return LineLogger(std::move(logf)); }

Logf StderrLogf() {
  return Logf([](std::string_view format, std::span<const Arg> args) {
    std::string line = FormatLine(format, args);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

namespace detail {

std::string* GetBuffer() { return BufferPool().Get(); }
void PutBuffer(std::string* b) {
  // Keep pooled buffers from pinning the memory of one huge record.
  if (b->capacity() > 64 * 1024) {
    delete b;
    return;
  }
  BufferPool().Put(b);
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        base::AppendHexByte(out, c);
      } else {
        out += char(c);
      }
      i++;
      continue;
    }
    // Multi-byte UTF-8: copy a valid sequence, write U+FFFD for a bad byte, escape U+2028/9.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    bool valid = n > 1 && c >= 0xC2 && c <= 0xF4 && i + n <= s.size();
    for (size_t j = 1; valid && j < n; j++) {
      unsigned char cc = static_cast<unsigned char>(s[i + j]);
      valid = cc >= 0x80 && cc <= 0xBF;
    }
    if (valid) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 > 0x8F)) {
        valid = false;
      }
    }
    if (!valid) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace detail
}  // namespace types::logger
