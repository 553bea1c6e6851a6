/*
 * Renders type-erased operands into a caller's string under printf-style verbs. Format scans the
 * format text, fills the flag, width and precision fields of one Printer's state for a directive,
 * then calls the operand's print pointer, which leads back into the Printer members here. Those
 * members read the shared state, so one that needs other flags for a moment changes them and puts
 * them back before it returns. Format clears the state before each directive and Print before each
 * operand, so nothing carries over. A wrong verb, index or operand count becomes text in the
 * output; the caller gets no separate signal.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings.h"

namespace base {

void FmtState::Write(std::string_view s) { p_->out_ += s; }

void FmtState::Pad(std::string_view s) { p_->Pad(s); }

namespace fmt_detail {

namespace {

// Index 16 holds the letter of the 0x prefix, so digits[16] gives 'x' or 'X' to match the case of
// the digits.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

// Widths and precisions beyond this are refused, as runaway numbers most likely are mistakes.
constexpr int64_t kMaxNum = 1000000;

// Owns the finished text and the errors given to %w. A single wrapped error is handed out by
// Unwrap and several by UnwrapAll, never by both: with one error UnwrapAll returns an empty
// vector, with two Unwrap returns a default Error.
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

// A scratch buffer for number text: on the stack unless a huge precision asks for more.
class NumBuf {
 public:
  explicit NumBuf(size_t need) {
    if (need > sizeof(stack_)) {
      heap_ = std::make_unique<char[]>(need);
      p_ = heap_.get();
    }
  }
  char* data() { return p_; }

 private:
  char stack_[512];
  std::unique_ptr<char[]> heap_;
  // May point into the object's own stack_, so a NumBuf must stay where it was built; a moved one
  // would still point at the old object's array.
  char* p_ = stack_;
};

// The decimal digits of a float: value = 0.d[0]d[1]... * 10^dp. Zero has nd == 0.
struct Decimal {
  // The capacity rests on Digits, which asks to_chars for at most 780 significant digits.
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Splits the output of to_chars in scientific form ("d.ddde+XX") into digits and exponent,
// dropping trailing zeros.
void ParseScientific(const char* s, const char* end, Decimal& dec) {
  dec.nd = 0;
  const char* p = s;
  for (; p < end && *p != 'e'; p++) {
    if (*p != '.') dec.d[dec.nd++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus. For "e+05" parsing therefore starts two past the
  // 'e', for "e-05" one past it, at the minus.
  if (p < end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);
  while (dec.nd > 0 && dec.d[dec.nd - 1] == '0') dec.nd--;
  // The digits are read as 0.ddd, which moves the point one place: 1.5e+03 gives the digits 15 and
  // dp 4, that is 0.15 * 10^4. Zero loses all its digits to the trimming loop above and gets dp 0.
  dec.dp = dec.nd == 0 ? 0 : exp + 1;
}

// Shortest digits that read back as the same float32 or float64, or digits rounded to
// `digits` significant ones.
void Digits(double a, int size_bits, int digits, Decimal& dec) {
  char buf[900];
  std::to_chars_result r;
  if (digits < 0) {
    // The float overload is what makes 0.1f come out as 0.1; the shortest text for the same value
    // as a double is 0.10000000149011612.
    r = size_bits == 32
            ? std::to_chars(buf, buf + sizeof buf, float(a), std::chars_format::scientific)
            : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  } else {
    // A float64 has at most 767 significant digits; the rest are zeros.
    r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific,
                      std::min(digits, 780) - 1);
  }
  ParseScientific(buf, r.ptr, dec);
}

char* PutExponent(char* p, int exp, char e) {
  *p++ = e;
  // At least two exponent digits are written, so 5 becomes e+05. Three are enough, as the decimal
  // exponents of a float64 lie between -324 and 308.
  if (exp < 0) {
    *p++ = '-';
    exp = -exp;
  } else {
    *p++ = '+';
  }
  if (exp < 10) {
    *p++ = '0';
    *p++ = char('0' + exp);
  } else if (exp < 100) {
    *p++ = char('0' + exp / 10);
    *p++ = char('0' + exp % 10);
  } else {
    *p++ = char('0' + exp / 100);
    *p++ = char('0' + exp / 10 % 10);
    *p++ = char('0' + exp % 10);
  }
  return p;
}

// d.ddd e±XX with prec digits after the point.
char* FmtE(char* p, const Decimal& dec, int prec, char e) {
  *p++ = dec.nd == 0 ? '0' : dec.d[0];
  if (prec > 0) {
    *p++ = '.';
    int i = 1;
    for (; i < dec.nd && i <= prec; i++) *p++ = dec.d[i];
    // Digits past nd were trimmed as zeros, so they are put back here up to the precision.
    for (; i <= prec; i++) *p++ = '0';
  }
  // dp is one above the exponent of the d.ddd form: 1500 has dp 4 and prints e+03. Zero has dp 0
  // and would come out as e-01 without the special case.
  return PutExponent(p, dec.nd == 0 ? 0 : dec.dp - 1, e);
}

// ddd.ddd with prec digits after the point.
char* FmtF(char* p, const Decimal& dec, int prec) {
  if (dec.dp > 0) {
    int m = std::min(dec.nd, dec.dp);
    for (int i = 0; i < m; i++) *p++ = dec.d[i];
    // Whole numbers lose their trailing zeros in ParseScientific and get them back here: the
    // digits 15 with dp 4 print as 1500.
    for (int i = m; i < dec.dp; i++) *p++ = '0';
  } else {
    *p++ = '0';
  }
  if (prec > 0) {
    *p++ = '.';
    for (int i = 1; i <= prec; i++) {
      // j is the digit index for decimal place i. It is negative for zeros between the point and
      // the first digit: with the digits 15 and dp -1, places 1 to 3 give j = -1, 0, 1 and the
      // text 0.015.
      int j = dec.dp + i - 1;
      *p++ = j >= 0 && j < dec.nd ? dec.d[j] : '0';
    }
  }
  return p;
}

// %b: decimal mantissa and binary exponent, as "4503599627370496p-52".
char* FmtB(char* p, uint64_t mant, int exp) {
  p = std::to_chars(p, p + 24, mant).ptr;
  *p++ = 'p';
  // to_chars writes a '-' itself but never a '+'.
  if (exp >= 0) *p++ = '+';
  return std::to_chars(p, p + 8, exp).ptr;
}

// %x: -0x1.yyyyp±dd with prec hex digits (all significant ones when prec < 0).
char* FmtX(char* p, uint64_t mant, int exp, int mantbits, int prec, bool upper) {
  const char* hex = upper ? kUpper : kLower;
  // Zero arrives with the exponent of the subnormals, -1022 for a float64, but is to print p+00.
  if (mant == 0) exp = 0;
  // Normalise so that the leading 1 sits at bit 60.
  mant <<= 60 - mantbits;
  // Normal numbers already have bit 60 set. A subnormal lacks the implicit leading bit and is
  // shifted up, with exp lowered once per shift to keep the value. The test for 0 stops zero from
  // looping forever.
  while (mant != 0 && (mant & (uint64_t(1) << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // Fifteen hex digits cover all 60 bits below the leading one, so from there on nothing is left
  // to round.
  if (prec >= 0 && prec < 15) {
    // Round to prec hex digits, half to even.
    unsigned shift = unsigned(prec) * 4;
    // extra is the part below the kept digits, scaled so that exactly half a unit is bit 59. Oring
    // in the lowest kept bit pushes a tie over the limit only when that bit is odd. For 1.5 with
    // prec 0, extra is 2^59 and the kept part is 1, so it rounds up to 2.
    uint64_t extra = (mant << shift) & ((uint64_t(1) << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t(1) << 59)) mant++;
    mant <<= 60 - shift;
    // Rounding can carry into a second integer bit. The 2 from the example above goes back to 1
    // with exp one higher, printing 0x1p+01.
    if (mant & (uint64_t(1) << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  *p++ = '0';
  *p++ = upper ? 'X' : 'x';
  *p++ = char('0' + ((mant >> 60) & 1));
  // Shifts the leading bit out at the top, which leaves the first fraction digit in bits 60 to 63,
  // where both loops below read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    *p++ = '.';
    while (mant != 0) {
      *p++ = hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    *p++ = '.';
    for (int i = 0; i < prec; i++) {
      *p++ = hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  *p++ = upper ? 'P' : 'p';
  if (exp < 0) {
    *p++ = '-';
    exp = -exp;
  } else {
    *p++ = '+';
  }
  // The exponent has at least two digits here too.
  if (exp < 10) *p++ = '0';
  return std::to_chars(p, p + 8, exp).ptr;
}

// The text of v in the given strconv format ('e' 'E' 'f' 'F' 'g' 'G' 'b' 'x' 'X') with prec
// (-1: shortest), with a leading '-' for negative values; "+Inf", "-Inf" and "NaN" for the
// special values. Returns the end of the text.
char* FloatText(char* p, double v, int size_bits, char fmt, int prec) {
  if (std::isnan(v)) return std::strcpy(p, "NaN") + 3;
  if (std::isinf(v)) return std::strcpy(p, v < 0 ? "-Inf" : "+Inf") + 4;
  // signbit, unlike v < 0, is also true for negative zero, which therefore prints as -0.
  if (std::signbit(v)) *p++ = '-';
  double a = std::fabs(v);
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    uint64_t mant;
    int exp, mantbits;
    if (size_bits == 32) {
      uint32_t bits;
      float f = float(a);
      std::memcpy(&bits, &f, 4);
      mantbits = 23;
      exp = int(bits >> 23) & 0xFF;
      mant = bits & ((1u << 23) - 1);
      // An exponent field of 0 marks zero and the subnormals: they share the scale of field 1 but
      // have no implicit leading bit. The float64 branch below does the same.
      if (exp == 0)
        exp++;
      else
        mant |= uint64_t(1) << 23;
      exp -= 127;
    } else {
      uint64_t bits;
      std::memcpy(&bits, &a, 8);
      mantbits = 52;
      exp = int(bits >> 52) & 0x7FF;
      mant = bits & ((uint64_t(1) << 52) - 1);
      if (exp == 0)
        exp++;
      else
        mant |= uint64_t(1) << 52;
      exp -= 1023;
    }
    // FmtB prints the mantissa as a whole number, so its fraction bits come off the exponent: 1.0
    // has exp 0 and prints p-52 as a float64.
    if (fmt == 'b') return FmtB(p, mant, exp - mantbits);
    return FmtX(p, mant, exp, mantbits, prec, fmt == 'X');
  }
  if (prec >= 0 && (fmt == 'e' || fmt == 'E' || fmt == 'f' || fmt == 'F')) {
    // Correctly rounded, as Go rounds; the exponent has at least two digits in both.
    bool fixed = fmt == 'f' || fmt == 'F';
    char* end =
        std::to_chars(p, p + prec + 400, a,
                      fixed ? std::chars_format::fixed : std::chars_format::scientific, prec)
            .ptr;
    if (fmt == 'E') {
      for (char* q = p; q < end; q++) {
        if (*q == 'e') *q = 'E';
      }
    }
    return end;
  }
  Decimal dec;
  bool shortest = prec < 0;
  // Zero significant digits make no sense, so %.0g counts as %.1g.
  if (!shortest && (fmt == 'g' || fmt == 'G') && prec == 0) prec = 1;
  Digits(a, size_bits, shortest ? -1 : (fmt == 'e' || fmt == 'E') ? prec + 1 : prec, dec);
  char e = (fmt == 'E' || fmt == 'G') ? 'E' : 'e';
  if (fmt == 'e' || fmt == 'E') return FmtE(p, dec, shortest ? std::max(dec.nd - 1, 0) : prec, e);
  if (fmt == 'f' || fmt == 'F') return FmtF(p, dec, shortest ? std::max(dec.nd - dec.dp, 0) : prec);
  // %g: %e for exponents below -4 or at least the precision (6 for the shortest form).
  if (shortest) prec = dec.nd;
  int eprec = prec;
  if (eprec > dec.nd && dec.nd >= dec.dp) eprec = dec.nd;
  if (shortest) eprec = 6;
  // exp is the exponent of the d.ddd form. In shortest form 1500000 has the digits 15 and dp 7, so
  // exp 6 reaches the limit of 6 and gives 1.5e+06, while 150000 with exp 5 stays fixed.
  int exp = dec.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > dec.nd) prec = dec.nd;
    return FmtE(p, dec, prec - 1, e);
  }
  // prec counts significant digits, whereas FmtF wants places after the point. 12.5 under %.6g has
  // three digits and dp 2: prec drops from 6 to 3 and one place is printed, so no trailing zeros
  // appear.
  if (prec > dec.dp) prec = dec.nd;
  return FmtF(p, dec, std::max(prec - dec.dp, 0));
}

}  // namespace

Error MakeFormattedError(std::string msg, std::vector<Error> wrapped) {
  return MakeError<FormattedError>(std::move(msg), std::move(wrapped));
}

void Printer::ClearFlags() {
  st_.plus = st_.minus = st_.sharp = st_.space = st_.zero = st_.plusV = st_.sharpV = false;
  // -1 stands for absent, which keeps an explicit 0 apart: %.0f and %f print differently.
  st_.width = -1;
  st_.prec = -1;
}

void Printer::WritePadding(int64_t n) {
  // Callers pass width minus length without checking it, so text wider than the field arrives here
  // as a negative count.
  if (n <= 0) return;
  out_.append(size_t(n), st_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (st_.width <= 0) {
    out_ += s;
    return;
  }
  // Both sides count runes, not bytes, so a two-byte character fills one column.
  int64_t n = int64_t(st_.width) - int64_t(RuneCount(s));
  // Flag parsing in Format never leaves minus and zero set together, so padding on the right comes
  // out as spaces.
  if (st_.minus) {
    out_ += s;
    WritePadding(n);
  } else {
    WritePadding(n);
    out_ += s;
  }
}

void Printer::FmtBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerbOpen(verb, "bool");
    Pad(v ? "true" : "false");
    BadVerbClose();
  }
}

void Printer::FmtInt(uint64_t u, bool is_signed, char32_t verb, std::string_view type) {
  switch (verb) {
    case 'v':
      // Under %#v an unsigned 255 prints as 0xff, while a signed one stays decimal.
      if (st_.sharpV && !is_signed) {
        Fmt0x64(u, true);
      } else {
        Integer(u, 10, is_signed, verb, false);
      }
      return;
    case 'd':
      Integer(u, 10, is_signed, verb, false);
      return;
    case 'b':
      Integer(u, 2, is_signed, verb, false);
      return;
    case 'o':
    case 'O':
      Integer(u, 8, is_signed, verb, false);
      return;
    case 'x':
      Integer(u, 16, is_signed, verb, false);
      return;
    case 'X':
      Integer(u, 16, is_signed, verb, true);
      return;
    case 'c':
      FmtC(u);
      return;
    case 'q':
      FmtQc(u);
      return;
    case 'U':
      FmtUnicode(u);
      return;
    default:
      BadVerbOpen(verb, type);
      // Starts again with 'v', which has a case above, so the recursion ends after one step. A 5
      // of type uint8 under %z gives %!z(uint8=5).
      FmtInt(u, is_signed, 'v', type);
      BadVerbClose();
  }
}

void Printer::Fmt0x64(uint64_t u, bool leading0x) {
  bool sharp = st_.sharp;
  // Integer writes the 0x prefix when sharp is set, so the flag is borrowed for this one call and
  // restored for the elements still to come.
  st_.sharp = leading0x;
  Integer(u, 16, false, 'v', false);
  st_.sharp = sharp;
}

void Printer::Integer(uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  bool negative = is_signed && int64_t(u) < 0;
  // Unsigned negation also works for INT64_MIN, whose magnitude 2^63 has no int64 value.
  if (negative) u = -u;
  // Fast path: plain decimal, the common case in log lines.
  if (base == 10 && st_.width < 0 && st_.prec < 0 && !st_.plus && !st_.space) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, u).ptr;
    if (negative) out_ += '-';
    out_.append(buf, end);
    return;
  }
  // Two ways to ask for leading zeros: %.3d and %03d; with both, the 0 flag is ignored.
  int prec = 0;
  if (st_.prec >= 0) {
    prec = st_.prec;
    // An explicit precision of 0 prints the value 0 as no digits at all, without sign or prefix;
    // just the width is filled, with spaces.
    if (prec == 0 && u == 0) {
      bool zero = st_.zero;
      st_.zero = false;
      WritePadding(st_.width);
      st_.zero = zero;
      return;
    }
  } else if (st_.zero && st_.width >= 0) {
    // %05d of -42 gives prec 4 once the sign has its place; two digits then need two zeros, and
    // the result is -0042.
    prec = st_.width;
    if (negative || st_.plus || st_.space) prec--;  // room for the sign
  }
  // Binary needs the most room, 64 digits. Zeros and prefix are appended separately, so a large
  // precision does not have to fit in here.
  char buf[72];
  char* end = buf + sizeof buf;
  char* p = end;
  switch (base) {
    case 10:
      // to_chars fills from the front while the other bases fill backwards from the end; in both
      // cases the digits are the range from p to end.
      p = buf;
      end = std::to_chars(buf, buf + sizeof buf, u).ptr;
      break;
    case 16:
      do {
        *--p = digits[u & 15];
        u >>= 4;
      } while (u != 0);
      break;
    case 8:
      do {
        *--p = char('0' + (u & 7));
        u >>= 3;
      } while (u != 0);
      break;
    default:
      do {
        *--p = char('0' + (u & 1));
        u >>= 1;
      } while (u != 0);
  }
  int ndigits = int(end - p);
  int zeros = std::max(0, prec - ndigits);
  char prefix[8];
  int np = 0;
  if (negative) {
    prefix[np++] = '-';
  } else if (st_.plus) {
    prefix[np++] = '+';
  } else if (st_.space) {
    prefix[np++] = ' ';
  }
  if (verb == 'O') {
    prefix[np++] = '0';
    prefix[np++] = 'o';
  }
  if (st_.sharp) {
    if (base == 2) {
      prefix[np++] = '0';
      prefix[np++] = 'b';
    } else if (base == 8) {
      // '#' asks for a leading 0 in octal. One zero is added unless padding already supplies it or
      // the value itself is 0.
      if (zeros == 0 && *p != '0') zeros = 1;
    } else if (base == 16) {
      prefix[np++] = '0';
      prefix[np++] = digits[16];
    }
  }
  // Zero padding to the width was handled as precision above; the rest pads with spaces.
  int len = np + zeros + ndigits;
  int pad = st_.width > len ? st_.width - len : 0;
  if (!st_.minus) out_.append(size_t(pad), ' ');
  out_.append(prefix, size_t(np));
  out_.append(size_t(zeros), '0');
  out_.append(p, size_t(ndigits));
  if (st_.minus) out_.append(size_t(pad), ' ');
}

void Printer::FmtC(uint64_t c) {
  // A negative operand arrives sign-extended to 64 bits, so it lies above kMaxRune as well and
  // becomes kRuneError.
  char32_t r = c > kMaxRune ? kRuneError : char32_t(c);
  char buf[kUTFMax];
  Pad(std::string_view(buf, size_t(EncodeRune(buf, r))));
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : char32_t(c);
  std::string q;
  AppendQuoteRune(q, r, st_.plus);
  Pad(q);
}

void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  // Four digits are the minimum, as in U+0041; a smaller precision is ignored.
  if (st_.prec > 4) prec = st_.prec;
  char hex[16];
  char* end = hex + sizeof hex;
  char* p = end;
  uint64_t v = u;
  do {
    *--p = kUpper[v & 15];
    v >>= 4;
  } while (v != 0);
  std::string s = "U+";
  s.append(size_t(std::max(0, prec - int(end - p))), '0');
  s.append(p, end);
  if (st_.sharp && u <= kMaxRune && IsPrint(char32_t(u))) {
    s += " '";
    AppendRune(s, char32_t(u));
    s += '\'';
  }
  // Zeros in front of "U+" would spoil the notation, so the zero flag is off while Pad runs.
  bool zero = st_.zero;
  st_.zero = false;
  Pad(s);
  st_.zero = zero;
}

void Printer::FmtFloat(double v, int size_bits, char32_t verb, std::string_view type) {
  switch (verb) {
    case 'v':
      Float(v, size_bits, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      Float(v, size_bits, char(verb), -1);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      Float(v, size_bits, char(verb), 6);
      return;
    default:
      BadVerbOpen(verb, type);
      FmtFloat(v, size_bits, 'v', type);
      BadVerbClose();
  }
}

void Printer::Float(double v, int size_bits, char verb, int prec) {
  if (st_.prec >= 0) prec = st_.prec;
  if (size_bits == 32) v = double(float(v));
  int p = std::max(prec, 0);
  // The largest float64 in fixed notation has 309 digits before the point. FloatText allows
  // to_chars prec + 400 characters, which for a precision of 100 still fits in 512; above that the
  // room grows with the precision.
  NumBuf buf(p <= 100 ? 512 : 1300 + 2 * size_t(p));
  // num[0] holds the sign, '+' when the text has none.
  char* num = buf.data();
  char* end = FloatText(num + 1, v, size_bits, verb, prec);
  if (num[1] == '-' || num[1] == '+') {
    num++;
  } else {
    num[0] = '+';
  }
  if (st_.space && num[0] == '+' && !st_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool zero = st_.zero;
    st_.zero = false;
    // +Inf keeps its sign without any flag, while NaN sheds the '+' put in above unless '+' or ' '
    // was given.
    if (num[1] == 'N' && !st_.space && !st_.plus) num++;
    Pad(std::string_view(num, size_t(end - num)));
    st_.zero = zero;
    return;
  }
  // '#' keeps the decimal point, and for %g keeps trailing zeros up to the precision.
  if (st_.sharp && verb != 'b') {
    // Counts the digits still owed after the text. %#.4g of 1.5 starts at 4, the two digits
    // present leave 2, and the result is 1.500. Leading zeros do not count, since nonzero is not
    // yet set. For %e and %f it starts at 0 and only the point is added.
    int digits = 0;
    if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec < 0 ? 6 : prec;
    char tail[8];
    size_t ntail = 0;
    bool has_point = false;
    bool nonzero = false;
    for (char* q = num + 1; q < end; q++) {
      char c = *q;
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is set aside because the point and zeros belong before it. Under %x only
        // 'p' starts it, as 'e' is a hex digit there.
        ntail = size_t(end - q);
        std::memcpy(tail, q, ntail);
        end = q;
        break;
      } else {
        if (c != '0') nonzero = true;
        if (nonzero) digits--;
      }
    }
    if (!has_point) {
      // A lone leading 0 counts as one digit.
      if (end - num == 2 && num[1] == '0') digits--;
      *end++ = '.';
    }
    for (; digits > 0; digits--) *end++ = '0';
    std::memcpy(end, tail, ntail);
    end += ntail;
  }
  size_t len = size_t(end - num);
  if (st_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (st_.zero && st_.width > int(len)) {
      // %06.1f of -2.5 has four characters, so the sign goes out first, then two zeros: -002.5.
      // Pad would put the zeros before the sign.
      out_ += num[0];
      WritePadding(st_.width - int(len));
      out_.append(num + 1, len - 1);
      return;
    }
    Pad(std::string_view(num, len));
    return;
  }
  Pad(std::string_view(num + 1, len - 1));
}

namespace {

// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, int n) {
  size_t i = 0;
  for (; n > 0 && i < s.size(); n--) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += size_t(DecodeRune(s.substr(i)).size);
    }
  }
  // i has moved by whole runes, so the cut never splits a character; when n exceeds the rune
  // count, all of s comes back.
  return s.substr(0, i);
}

}  // namespace

void Printer::FmtS(std::string_view s) {
  if (st_.prec >= 0) s = TruncateRunes(s, st_.prec);
  Pad(s);
}

void Printer::FmtQ(std::string_view s) {
  // The cut comes before quoting, so the precision counts runes of the source, not quotes or
  // escapes.
  if (st_.prec >= 0) s = TruncateRunes(s, st_.prec);
  if (st_.sharp && CanBackquote(s)) {
    // The 2 is for the backquotes themselves.
    int n = st_.width > 0 ? st_.width - int(RuneCount(s)) - 2 : 0;
    if (!st_.minus) WritePadding(n);
    out_ += '`';
    out_ += s;
    out_ += '`';
    if (st_.minus) WritePadding(n);
    return;
  }
  // Without a width the quoted text can go straight to out_. With one it must be built first,
  // because its length is known only after escaping.
  if (st_.width <= 0) {
    AppendQuote(out_, s, st_.plus);
    return;
  }
  std::string q;
  AppendQuote(q, s, st_.plus);
  Pad(q);
}

void Printer::FmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  int64_t length = int64_t(s.size());
  // The precision counts source bytes here, not hex digits.
  if (st_.prec >= 0 && st_.prec < length) length = st_.prec;
  // The width of the encoding, given the '#' (0x prefix) and ' ' (separate bytes) flags.
  int64_t width = 2 * length;
  if (width > 0) {
    if (st_.space) {
      if (st_.sharp) width *= 2;
      width += length - 1;
    } else if (st_.sharp) {
      width += 2;
    }
  } else {
    if (st_.width > 0) WritePadding(st_.width);
    return;
  }
  if (st_.width > width && !st_.minus) WritePadding(int(st_.width - width));
  out_.reserve(out_.size() + size_t(width));
  // Prefix of the first byte. With ' ' the loop repeats it for each later byte; without, this one
  // serves the whole string.
  if (st_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int64_t i = 0; i < length; i++) {
    if (st_.space && i > 0) {
      out_ += ' ';
      if (st_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[size_t(i)]);
    out_ += digits[c >> 4];
    out_ += digits[c & 15];
  }
  if (st_.width > width && st_.minus) WritePadding(int(st_.width - width));
}

void Printer::FmtString(std::string_view s, char32_t verb, std::string_view type) {
  switch (verb) {
    case 'v':
      // Format has moved '#' from sharp to sharpV by now, so %#v does not take the backquote
      // branch of FmtQ.
      if (st_.sharpV) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's':
      FmtS(s);
      return;
    case 'q':
      FmtQ(s);
      return;
    case 'x':
      FmtSbx(s, false);
      return;
    case 'X':
      FmtSbx(s, true);
      return;
    default:
      BadVerbOpen(verb, type);
      FmtString(s, 'v', type);
      BadVerbClose();
  }
}

void Printer::FmtBytes(std::span<const uint8_t> b, char32_t verb, std::string_view type) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    case 's':
      FmtS(s);
      return;
    case 'q':
      FmtQ(s);
      return;
    case 'x':
      FmtSbx(s, false);
      return;
    case 'X':
      FmtSbx(s, true);
      return;
    default:
      break;
  }
  if (st_.sharpV) {
    // Go names its own byte slice type []byte here.
    out_ += type == "[]uint8" ? "[]byte" : type;
    out_ += '{';
    for (size_t i = 0; i < b.size(); i++) {
      if (i > 0) out_ += ", ";
      Fmt0x64(b[i], true);
    }
    out_ += '}';
    return;
  }
  out_ += '[';
  depth_++;
  for (size_t i = 0; i < b.size(); i++) {
    if (i > 0) out_ += ' ';
    if (verb == 'v' || verb == 'd') {
      Integer(b[i], 10, false, verb, false);
    } else {
      // A wrong verb is reported element by element, as in [%!z(uint8=1) %!z(uint8=2)].
      FmtInt(b[i], false, verb, "uint8");
    }
  }
  depth_--;
  out_ += ']';
}

void Printer::FmtPointer(const void* ptr, char32_t verb, std::string_view type) {
  uint64_t u = reinterpret_cast<uintptr_t>(ptr);
  switch (verb) {
    case 'v':
      if (st_.sharpV) {
        out_ += '(';
        out_ += type;
        out_ += ")(";
        if (u == 0) {
          out_ += "nil";
        } else {
          Fmt0x64(u, true);
        }
        out_ += ')';
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(u, !st_.sharp);
      }
      return;
    case 'p':
      // '#' works the other way round for pointers: the 0x is there by default and the flag takes
      // it away.
      Fmt0x64(u, !st_.sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FmtInt(u, false, verb, type);
      return;
    default:
      BadVerbOpen(verb, type);
      FmtPointer(ptr, 'v', type);
      BadVerbClose();
  }
}

void Printer::FmtNil(char32_t verb) {
  if (verb == 'v' || verb == 'T') {
    Pad("<nil>");
    return;
  }
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += "(<nil>)";
}

// Passing through FmtS makes width and precision apply to %T as well.
void Printer::FmtType(std::string_view type) { FmtS(type); }

void Printer::BadVerbOpen(char32_t verb, std::string_view type) {
  // While this is set, PrintValue shows a record by its fields rather than its String(), and Wrap
  // refuses to record errors.
  erroring_ = true;
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  out_ += type;
  out_ += '=';
}

void Printer::BadVerbClose() {
  out_ += ')';
  erroring_ = false;
}

bool Printer::Wrap(const Error& err) {
  // wrapped_ is set only on the way from Errorf. Elsewhere the refusal makes PrintValue report %w
  // as a bad verb.
  if (wrapped_ == nullptr || erroring_) return false;
  wrapped_->push_back(err);
  return true;
}

void Printer::Open(std::string_view type, std::string_view open, std::string_view sharp_open) {
  if (st_.sharpV) {
    out_ += type;
    out_ += sharp_open;
  } else {
    out_ += open;
  }
  // PrintValue writes a pointer to a composite as &{...} only at depth 0, so each Open needs its
  // Close or later pointers in the same call would print as addresses.
  depth_++;
}

void Printer::Close(std::string_view close, std::string_view sharp_close) {
  out_ += st_.sharpV ? sharp_close : close;
  depth_--;
}

namespace {

// Go's tooLarge: widths and precisions are bounded.
bool TooLarge(int64_t n) { return n > kMaxNum || n < -kMaxNum; }

// Reads a decimal number at format[i]; on overflow moves i to the end (which then reads as a
// missing verb, as Go does).
int ParseNum(std::string_view format, size_t& i, bool* present) {
  int64_t n = 0;
  *present = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Checked before the next digit is taken in, so n cannot pass 10000009 and always fits the int
    // returned.
    if (TooLarge(n)) {
      i = format.size();
      *present = false;
      return 0;
    }
    n = n * 10 + (format[i] - '0');
    *present = true;
    i++;
  }
  return int(n);
}

// Takes a '*' operand: an integer within bounds.
int IntFromArg(std::span<const Arg> args, size_t& argn, bool* ok) {
  *ok = false;
  if (argn >= args.size()) return 0;
  // The operand is used up even when it turns out unsuitable, so a bad '*' does not shift the
  // meaning of the operands after it.
  const Arg& a = args[argn++];
  if (!a.is_int || TooLarge(a.int_value)) return 0;
  *ok = true;
  return int(a.int_value);
}

// Reads an explicit operand index "[n]" (1-based) at format[i]. Returns whether one stood
// there; a valid one moves argn to it, an invalid one (not a number, out of range) clears *good.
bool ArgNumber(std::string_view format, size_t& i, size_t nargs, size_t& argn, bool* good) {
  if (i >= format.size() || format[i] != '[') return false;
  const size_t close = format.find(']', i + 1);
  if (close == std::string_view::npos) {
    // No closing bracket: Go reads the "[" as the verb.
    *good = false;
    i++;
    return true;
  }
  size_t j = i + 1;
  bool present = false;
  const int n = ParseNum(format, j, &present);
  // i moves past the bracket even for a bad index, so the verb behind it is consumed along with
  // the error.
  i = close + 1;
  // j != close catches text such as [2x]. The upper bound keeps argn a valid position: [2] sets it
  // to 1.
  if (!present || j != close || n < 1 || size_t(n) > nargs) {
    *good = false;
    return true;
  }
  argn = size_t(n - 1);
  return true;
}

}  // namespace

void Format(std::string& out, std::string_view format, std::span<const Arg> args,
            std::vector<Error>* wrapped) {
  Printer p(out, wrapped);
  FmtState& st = p.state();
  out.reserve(out.size() + format.size() + 16 * args.size());
  size_t argn = 0;
  bool reordered = false;  // an explicit index was used: unused operands are not reported
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    // Copy the literal run up to the next verb in one go.
    const void* pct = std::memchr(format.data() + i, '%', end - i);
    if (pct == nullptr) {
      out.append(format.data() + i, end - i);
      break;
    }
    size_t at = size_t(static_cast<const char*>(pct) - format.data());
    out.append(format.data() + i, at - i);
    i = at + 1;

    p.ClearFlags();
    bool done = false;
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        st.sharp = true;
      } else if (c == '0') {
        st.zero = !st.minus;  // only pad with zeros on the left
      } else if (c == '+') {
        st.plus = true;
      } else if (c == '-') {
        st.minus = true;
        st.zero = false;
      } else if (c == ' ') {
        st.space = true;
      } else {
        // Fast path: flags followed directly by a lower-case verb.
        if (c >= 'a' && c <= 'z' && argn < args.size()) {
          if (c == 'v') {
            // For %v these two flags select a mode. Left in sharp and plus, they would also reach
            // nested values, and %+v would put a '+' on each integer in a record.
            st.sharpV = st.sharp;
            st.sharp = false;
            st.plusV = st.plus;
            st.plus = false;
          }
          const Arg& a = args[argn++];
          // Leads through PrintErased to PrintValue for the operand's real type, which calls back
          // into p with the state set up above.
          a.print(p, a.ptr, char32_t(c));
          i++;
          done = true;
        }
        break;
      }
    }
    if (done) continue;

    bool good = true;
    // An index may stand before a '*' or before the verb. afterIndex stays true while an index was
    // the last thing read, which is how a number following it is recognised as an error.
    bool afterIndex = ArgNumber(format, i, args.size(), argn, &good);
    reordered = reordered || afterIndex;
    bool ok = false;
    if (i < end && format[i] == '*') {
      i++;
      st.width = IntFromArg(args, argn, &ok);
      if (!ok) {
        out += "%!(BADWIDTH)";
        st.width = -1;
      } else if (st.width < 0) {
        // A negative '*' width means left alignment. IntFromArg bounds the value, so the negation
        // cannot overflow.
        st.width = -st.width;
        st.minus = true;
        st.zero = false;
      }
      afterIndex = false;
    } else {
      int w = ParseNum(format, i, &ok);
      if (ok) st.width = w;
      if (ok && afterIndex) good = false;  // "%[3]2d": an index goes after the width
    }
    if (i + 1 < end && format[i] == '.') {
      i++;
      if (afterIndex) good = false;  // "%[3].2d"
      afterIndex = ArgNumber(format, i, args.size(), argn, &good);
      reordered = reordered || afterIndex;
      if (i < end && format[i] == '*') {
        i++;
        st.prec = IntFromArg(args, argn, &ok);
        // Unlike a width, a negative precision has no meaning and is reported.
        if (st.prec < 0) ok = false;
        if (!ok) {
          st.prec = -1;
          out += "%!(BADPREC)";
        }
        afterIndex = false;
      } else {
        int n = ParseNum(format, i, &ok);
        // A point without a number means precision 0, as in %.f.
        st.prec = ok ? n : 0;
      }
    }
    if (!afterIndex) {
      afterIndex = ArgNumber(format, i, args.size(), argn, &good);
      reordered = reordered || afterIndex;
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[i]);
    if (verb < 0x80) {
      i++;
    } else {
      // A verb outside ASCII is decoded whole, so error text shows the full character and scanning
      // resumes after it.
      DecodedRune d = DecodeRune(format.substr(i));
      verb = d.rune;
      i += size_t(d.size);
    }
    if (verb == '%') {
      out += '%';  // takes no operand and ignores width and precision
      continue;
    }
    // No operand is taken here. A bad index also implies reordered, so the skipped operands are
    // not listed as extra.
    if (!good) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
      continue;
    }
    if (argn >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      st.sharpV = st.sharp;
      st.sharp = false;
      st.plusV = st.plus;
      st.plus = false;
    }
    const Arg& a = args[argn++];
    a.print(p, a.ptr, verb);
  }

  if (!reordered && argn < args.size()) {
    // Without this the leftover operands would print with the flags and width of the last
    // directive.
    p.ClearFlags();
    out += "%!(EXTRA ";
    for (size_t j = argn; j < args.size(); j++) {
      if (j > argn) out += ", ";
      if (args[j].is_nil) {
        out += "<nil>";
        continue;
      }
      out += args[j].type;
      out += '=';
      args[j].print(p, args[j].ptr, 'v');
    }
    out += ')';
  }
}

void Print(std::string& out, std::span<const Arg> args) {
  Printer p(out, nullptr);
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); i++) {
    bool is_string = args[i].is_string;
    // The operands 1, 2 give "1 2", while "a", 1, 2 give "a1 2": a string on either side
    // suppresses the space.
    if (i > 0 && !is_string && !prev_string) out += ' ';
    prev_string = is_string;
    p.ClearFlags();
    args[i].print(p, args[i].ptr, 'v');
  }
}

}  // namespace fmt_detail
}  // namespace base
