#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace base {

void FmtState::Write(std::string_view s) { p_->out() += s; }

void FmtState::Pad(std::string_view s) {
  int n = width - int(s.size());
  if (n <= 0) {
    p_->out() += s;
  } else if (minus) {
    p_->out() += s;
    p_->out().append(size_t(n), ' ');
  } else {
    p_->out().append(size_t(n), zero ? '0' : ' ');
    p_->out() += s;
  }
}

namespace fmt_detail {

namespace {

class FormattedError final : public ErrorBase {
 public:
  FormattedError(std::string msg, std::vector<Error> wrapped)
      : msg_(std::move(msg)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return wrapped_.size() == 1 ? wrapped_[0] : Error(); }
  std::vector<Error> UnwrapAll() const override {
    return wrapped_.size() > 1 ? wrapped_ : std::vector<Error>{};
  }

 private:
  std::string msg_;
  std::vector<Error> wrapped_;
};

void QuoteTo(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

}  // namespace

Error MakeFormattedError(std::string msg, std::vector<Error> wrapped) {
  return MakeError<FormattedError>(std::move(msg), std::move(wrapped));
}

void Printer::PrintBool(bool v, char32_t verb) {
  if (verb == 'v' || verb == 't') {
    st_.Pad(v ? "true" : "false");
  } else {
    BadVerb(verb, "bool", v ? "true" : "false");
  }
}

void Printer::PrintInt(uint64_t bits, bool is_signed, int /*size_bits*/, char32_t verb,
                       const char* type_name) {
  char buf[80];
  std::to_chars_result r{};
  int base = 10;
  switch (verb) {
    case 'v':
    case 'd': base = 10; break;
    case 'x': base = 16; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    case 'X': base = 16; break;
    default: {
      std::string text = is_signed ? std::to_string(int64_t(bits)) : std::to_string(bits);
      BadVerb(verb, type_name, text);
      return;
    }
  }
  if (is_signed) {
    r = std::to_chars(buf, buf + sizeof buf, int64_t(bits), base);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, bits, base);
  }
  std::string s(buf, r.ptr);
  if (verb == 'X') std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  st_.Pad(s);
}

void Printer::PrintFloat(double v, int /*size_bits*/, char32_t verb, const char* type_name) {
  char buf[64];
  std::to_chars_result r{};
  switch (verb) {
    case 'v':
    case 'g': r = std::to_chars(buf, buf + sizeof buf, v); break;
    case 'f':
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                        st_.prec < 0 ? 6 : st_.prec);
      break;
    case 'e':
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                        st_.prec < 0 ? 6 : st_.prec);
      break;
    default:
      r = std::to_chars(buf, buf + sizeof buf, v);
      BadVerb(verb, type_name, std::string(buf, r.ptr));
      return;
  }
  st_.Pad(std::string_view(buf, size_t(r.ptr - buf)));
}

void Printer::PrintString(std::string_view s, char32_t verb, const char* type_name) {
  switch (verb) {
    case 'v':
    case 's':
      st_.Pad(st_.prec >= 0 && size_t(st_.prec) < s.size() ? s.substr(0, size_t(st_.prec)) : s);
      break;
    case 'q': {
      std::string q;
      QuoteTo(q, s);
      st_.Pad(q);
      break;
    }
    case 'x':
    case 'X': {
      std::string h;
      const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
      }
      st_.Pad(h);
      break;
    }
    default: BadVerb(verb, type_name, std::string(s));
  }
}

void Printer::PrintBytes(std::span<const uint8_t> b, char32_t verb, const std::string& type_name) {
  if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    PrintString(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), verb,
                type_name.c_str());
    return;
  }
  Open(verb, "[", type_name);
  for (size_t i = 0; i < b.size(); i++) {
    if (i) Sep(" ");
    PrintInt(b[i], false, 8, verb, "uint8");
  }
  Close("]");
}

void Printer::PrintPointer(const void* p, char32_t verb, const std::string& type_name) {
  if (verb != 'v' && verb != 'p') {
    BadVerb(verb, type_name, "ptr");
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(uintptr_t(p)));
  st_.Pad(buf);
}

void Printer::PrintNil(char32_t /*verb*/, const std::string& /*type_name*/) { st_.Pad("<nil>"); }

void Printer::PrintError(const Error& e, char32_t verb) {
  if (verb == 'w' && wrapped_ != nullptr && e) wrapped_->push_back(e);
  if (verb == 'w') verb = 'v';
  PrintString(e.String(), verb, "error");
}

void Printer::PrintStringer(const std::string& s, char32_t verb, const std::string& type_name) {
  PrintString(s, verb, type_name.c_str());
}

void Printer::BadVerb(char32_t verb, const std::string& type_name, const std::string& value_text) {
  out_ += "%!";
  out_ += char(verb);
  out_ += '(';
  out_ += type_name;
  out_ += '=';
  out_ += value_text;
  out_ += ')';
}

void Printer::Open(char32_t /*verb*/, std::string_view open, const std::string& type_name) {
  if (st_.sharpV) out_ += type_name;
  out_ += open;
  depth_++;
}

void Printer::ResetState() { st_ = FmtState(this); }

void Printer::Sep(std::string_view sep) { out_ += sep; }

void Printer::Close(std::string_view close) {
  out_ += close;
  depth_--;
}

void Printer::FieldName(std::string_view name) {
  out_ += name;
  out_ += ':';
}

void Printer::PrintSortedEntries(std::vector<std::pair<std::string, std::string>>& entries) {
  std::sort(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); i++) {
    if (i) out_ += ' ';
    out_ += entries[i].first;
    out_ += ':';
    out_ += entries[i].second;
  }
}

void Format(std::string& out, std::string_view format, std::span<const Arg> args,
            std::vector<Error>* wrapped) {
  Printer p(out, wrapped);
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      i++;
      continue;
    }
    i++;
    p.ResetState();
    FmtState& st = p.state();
    for (; i < format.size(); i++) {
      char f = format[i];
      if (f == '+') st.plus = true;
      else if (f == '-') st.minus = true;
      else if (f == '#') st.sharp = true;
      else if (f == ' ') st.space = true;
      else if (f == '0') st.zero = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      st.width = (st.width < 0 ? 0 : st.width) * 10 + (format[i] - '0');
      i++;
    }
    if (i < format.size() && format[i] == '.') {
      i++;
      st.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        st.prec = st.prec * 10 + (format[i] - '0');
        i++;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[i++]);
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb == 'v') {
      if (st.plus) {
        st.plus = false;
        st.plusV = true;
      }
      if (st.sharp) {
        st.sharp = false;
        st.sharpV = true;
      }
    }
    if (argi >= args.size()) {
      out += "%!";
      out += char(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    a.print(p, a.ptr, verb);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t j = argi; j < args.size(); j++) {
      if (j > argi) out += ", ";
      out += args[j].type_name();
      out += '=';
      p.ResetState();
      args[j].print(p, args[j].ptr, 'v');
    }
    out += ')';
  }
}

}  // namespace fmt_detail
}  // namespace base
