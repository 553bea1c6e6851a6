/*
 * Checks the formatter behind Sprintf in two ways: against a table of golden cases read from disk,
 * and against expectations written out by hand. A table row names its operands by id; the ids are
 * looked up in a fixture that owns the values, the row's format is run over them, and the result
 * is compared with the row's wanted text. The hand-written tests go through Sprintf, Sprint,
 * Appendf and Errorf instead. They use small local types that expose a field list, a String()
 * method or a Format() method, since the choice between those decides how a value prints.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "base/time.h"

namespace base {
namespace {

using namespace std::string_literals;

// The operands named by the golden table (testdata/format/golden.tsv), each the C++ value
// that matches the Go value of the same id in gen/main.go.
class GoldenValues {
 public:
  // The static type passed to Add matters as much as the value, because the formatter picks its
  // rules by type. That is why widths are spelled out: uint8_t(200) must not arrive as an int, nor
  // U'a' as a char.
  GoldenValues() {
    Add("nil", nullptr);
    Add("t", true);
    Add("f", false);
    Add("i0", 0);
    Add("i5", 5);
    Add("in5", -5);
    Add("i8", 8);
    Add("in8", -8);
    Add("i255", 255);
    Add("i1234567", 1234567);
    Add("i64max", std::numeric_limits<int64_t>::max());
    Add("i64min", std::numeric_limits<int64_t>::min());
    Add("u64max", std::numeric_limits<uint64_t>::max());
    Add("u8_200", uint8_t(200));
    Add("i8min", int8_t(-128));
    Add("u16", uint16_t(65535));
    Add("ibig", 10000000);
    Add("r_a", U'a');
    Add("r_nl", U'\n');
    Add("r_quote", U'\'');
    Add("r_e", U'é');
    Add("r_emoji", char32_t(0x1F600));
    Add("r_2028", char32_t(0x2028));
    // Three values that are not valid characters: one past the last code point 0x10FFFF, the first
    // surrogate, and -1, which wraps to 0xFFFFFFFF in the unsigned char32_t.
    Add("r_bad", char32_t(0x110000));
    Add("r_sur", char32_t(0xD800));
    Add("r_neg", char32_t(-1));
    Add("f0", 0.0);
    // Compares equal to 0.0, so only the printed sign can tell the two apart.
    Add("fneg0", -0.0);
    Add("f1", 1.0);
    Add("fn1_5", -1.5);
    Add("f3_14", 3.14159);
    Add("f2_5", 2.5);
    Add("f100", 100.0);
    Add("f1e6", 1e6);
    Add("f123456", 123456.0);
    Add("f1e20", 1e20);
    Add("f1e21", 1e21);
    Add("f123456789", 123456789.0);
    Add("f1em4", 1e-4);
    Add("f1em5", 1e-5);
    Add("f0_1", 0.1);
    Add("fthird", 1.0 / 3);
    Add("fbig", std::numeric_limits<double>::max());
    Add("fsmall", 5e-324);
    Add("finf", std::numeric_limits<double>::infinity());
    Add("fninf", -std::numeric_limits<double>::infinity());
    Add("fnan", std::numeric_limits<double>::quiet_NaN());
    Add("f32_01", 0.1f);
    Add("f32_big", 16777216.0f);
    Add("s_empty", ""s);
    Add("s_abc", "abc"s);
    Add("s_utf8", "héllo, 世界"s);
    // The s suffix passes the literal's length along, so the text goes on past the embedded \0.
    // Built from a plain const char*, the string would end at "c".
    Add("s_ctl", "a\tb\nc\0\x7f\a\b\f\v\r"s);
    // Invalid UTF-8 of several kinds: bytes that never occur in it, a stray continuation byte, and
    // a three-byte sequence cut after two. The space after \xfe is needed, as a hex escape would
    // otherwise swallow the following 'a' as a digit.
    Add("s_bad", "\xff\xfe a\x80 \xe2\x82"s);
    Add("s_emoji", "😀👍🏽"s);
    Add("s_2028", "x\u2028y\u00a0z"s);
    Add("s_fffd", "\uFFFD"s);
    Add("s_bq", "back`quote"s);
    Add("s_quote", R"(say "hi" \ ok)"s);
    Add("s_bom", "\ufeffx"s);
    Add("s_long", "The quick brown fox"s);
    Add("s_cr", "a\rb"s);
    Add("s_tab", "a\tb"s);
    Add("s_nonprint", "\u00ad\u200b\U000e0001\u0378"s);
    Add("b_abc", std::vector<uint8_t>{'a', 'b', 'c', 0, 0xff});
    Add("b_empty", std::vector<uint8_t>{});
    Add("sl_int", std::vector<int>{1, 2, 3});
    Add("sl_str", std::vector<std::string>{"a", "b c"});
    Add("sl_empty", std::vector<int>{});
    Add("sl_f", std::vector<double>{1.5, 2, 1e21});
    // vector<bool> packs its elements and hands out proxies, so the formatter can't treat them as
    // ordinary bool references.
    Add("sl_bool", std::vector<bool>{true, false});
    // Iteration order is unspecified here, so a fixed expected text can match only if the
    // formatter sorts the keys.
    Add("m_si", std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}});
    Add("m_is", std::map<int, std::string>{{10, "x"}, {2, "y"}, {-1, "z"}});
    Add("m_empty", std::map<std::string, int>{});
  }

  // The operands for a comma-separated list of ids ("-" for none).
  std::vector<fmt_detail::Arg> Args(const std::string& ids) const {
    std::vector<fmt_detail::Arg> out;
    if (ids == "-") return out;
    std::stringstream ss(ids);
    std::string id;
    while (std::getline(ss, id, ',')) {
      auto it = args_.find(id);
      if (it == args_.end()) {
        // A non-fatal failure, since the ASSERT macros can't be used in a function that returns a
        // value. The row is then formatted with one operand fewer.
        ADD_FAILURE() << "no value for id " << id;
        continue;
      }
      out.push_back(it->second);
    }
    return out;
  }

 private:
  // The Arg is made from the heap copy, not from v, because v dies on return and an Arg that
  // refers to its operand would dangle. A repeated id would keep its first value, as emplace does
  // not overwrite.
  template <class T>
  void Add(const std::string& id, T v) {
    auto p = std::make_shared<T>(std::move(v));
    args_.emplace(id, fmt_detail::MakeArg(*p));
    keep_.push_back(p);
  }
  std::map<std::string, fmt_detail::Arg> args_;
  // Owns the operands under an erased type; shared_ptr<void> still runs the right destructor. Args
  // handed out should be used only while this object lives.
  std::vector<std::shared_ptr<void>> keep_;
};

// Empty columns in the middle are kept, but one after a final tab is dropped: "a\t\tb" gives three
// fields and "a\t" gives one. An empty last column therefore has to be written as a quoted empty
// string.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, '\t')) out.push_back(f);
  return out;
}

// Every (operands, format) case of the table prints exactly as Go's fmt prints it.
TEST(Format, GoldenTable) {
  std::ifstream in(LK_TESTDATA "/format/golden.tsv", std::ios::binary);
  ASSERT_TRUE(in) << "missing golden table";
  GoldenValues values;
  std::string line;
  int cases = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto cols = SplitTabs(line);
    // A malformed row ends the test at once, whereas a wrong result further down is only counted
    // and the loop goes on.
    ASSERT_EQ(cols.size(), 3u) << line;
    // Formats and results are stored quoted, so that tabs and newlines inside them can't break the
    // row and column splitting.
    auto format = Unquote(cols[1]);
    auto want = Unquote(cols[2]);
    ASSERT_TRUE(format && want) << line;
    auto args = values.Args(cols[0]);
    std::string got;
    // The operand list is only known at run time, so this calls the layer that takes a vector of
    // Args rather than Sprintf.
    fmt_detail::Format(got, *format, args, nullptr);
    cases++;
    // The order of the && matters: failures goes up on mismatches only, past 60 too, so the final
    // check reports the full count while the log stays short.
    if (got != *want && ++failures <= 60) {
      ADD_FAILURE() << "Sprintf(" << cols[1] << ", " << cols[0] << ")\n  got  " << Quote(got)
                    << "\n  want " << cols[2];
    }
  }
  EXPECT_EQ(failures, 0) << "of " << cases << " cases";
}

// Huge widths and precisions are honoured up to Go's bound, and refused past it.
// Explicit operand indexes: "%[n]" picks the n-th operand (later verbs go on from there), for
// verbs, widths and precisions; a bad index is reported and unused operands are not.
TEST(Format, ExplicitOperandIndexes) {
  EXPECT_EQ(Sprintf("$ ostrel %[1]s 3000 or %[1]s --bg 3000", "serve"),
            "$ ostrel serve 3000 or serve --bg 3000");
  EXPECT_EQ(Sprintf("%[2]d %[1]d", 11, 22), "22 11");
  // After %#[1]x has gone back to operand 1, the next verb takes operand 2, giving 0x10 and then
  // 0x11.
  EXPECT_EQ(Sprintf("%d %d %#[1]x %#x", 16, 17), "16 17 0x10 0x11");
  // Width 6 comes from operand 3, precision 2 from operand 2 and the value from operand 1. "12.00"
  // has five characters, so one space is added.
  EXPECT_EQ(Sprintf("%[3]*.[2]*[1]f", 12.0, 2, 6), " 12.00");
  EXPECT_EQ(Sprintf("%[2]d %d", 1, 2, 3), "2 3");
  EXPECT_EQ(Sprintf("%[1]d", 1, 2), "1");
  EXPECT_EQ(Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)");
  EXPECT_EQ(Sprintf("%[0]d", 1), "%!d(BADINDEX)");
  EXPECT_EQ(Sprintf("%[x]d", 1), "%!d(BADINDEX)");
  EXPECT_EQ(Sprintf("%[d", 1), "%!d(BADINDEX)");
  // A width may not follow the index: the brackets must stand directly before the verb or a star.
  EXPECT_EQ(Sprintf("%[3]2d", 1, 2, 3), "%!d(BADINDEX)");
  EXPECT_EQ(Sprintf("%[1]", 1), "%!(NOVERB)");
  // Too large for any built-in integer, so the parser must reject it instead of wrapping round to
  // some valid index.
  EXPECT_EQ(Sprintf("%[99999999999999999999]d", 1), "%!d(BADINDEX)");
}

TEST(Format, HugeWidthAndPrecision) {
  EXPECT_EQ(Sprintf("%10000000d", 5).size(), 10000000u);
  // For integers, precision is the minimum number of digits, filled with leading zeros, so the 5
  // comes last.
  std::string prec = Sprintf("%.1000000d", 5);
  EXPECT_EQ(prec.size(), 1000000u);
  EXPECT_EQ(prec.back(), '5');
  // A refused star width is reported, and the operand is still printed, unpadded.
  EXPECT_EQ(Sprintf("%*d", 1000001, 5), "%!(BADWIDTH)5");
  // Sizes add up as "1." plus 3000 digits, then four more for "e+00" under %e. With %#g the 3000
  // digits include the leading 1, so only the point is extra.
  EXPECT_EQ(Sprintf("%.3000f", 1.0).size(), 3002u);
  EXPECT_EQ(Sprintf("%.3000e", 1.0).size(), 3006u);
  EXPECT_EQ(Sprintf("%.3000g", 0.1).substr(0, 6), "0.1000");
  EXPECT_EQ(Sprintf("%#.3000g", 1.0).size(), 3001u);
}

struct Person {
  std::string Name;
  int Age;
  std::vector<std::string> Tags;
  LK_RECORD(Person, LK_FIELD(Name), LK_FIELD(Age), LK_FIELD(Tags));
};

// Holds a record by value, one by pointer and an optional, since these print differently when
// nested.
struct Team {
  Person Lead;
  std::shared_ptr<Person> Deputy;
  std::optional<int> Size;
  LK_RECORD(Team, LK_FIELD(Lead), LK_FIELD(Deputy), LK_FIELD(Size));
};

// Has a text form but no field list. String() itself calls Sprintf, so formatting an Addr
// re-enters the formatter.
struct Addr {
  uint32_t ip;
  std::string String() const {
    return Sprintf("%d.%d.%d.%d", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  }
  // Numeric order, which the formatter uses to sort Addr map keys.
  bool operator<(const Addr& o) const { return ip < o.ip; }
};

// A record that also has a text form.
struct Named {
  std::string Name;
  std::string String() const { return "named:" + Name; }
  LK_RECORD(Named, LK_FIELD(Name));
};

// Format() takes over the output entirely: the caller does not pad the result, so the width shows
// up only where this method writes or forwards it. A negative width means none was given.
struct Custom {
  void Format(FmtState& f, char32_t verb) const {
    f.Write("<");
    f.Write(std::string(1, char(verb)));
    if (f.plusV) f.Write("+");
    if (f.width >= 0) f.Write(Sprintf("w%d", f.width));
    f.Write(">");
    f.Print(42, 'x');
  }
};

TEST(Format, Records) {
  Person p{"Ann", 41, {"a", "b"}};
  EXPECT_EQ(Sprintf("%v", p), "{Ann 41 [a b]}");
  EXPECT_EQ(Sprintf("%+v", p), "{Name:Ann Age:41 Tags:[a b]}");
  EXPECT_EQ(Sprintf("%#v", p),
            Sprintf("%s{Name:\"Ann\", Age:41, Tags:[]string{\"a\", \"b\"}}", TypeName<Person>()));
  // The verb is applied to the leaves one by one, so strings report a bad verb in place while Age
  // prints normally. Width in the next check works the same way, padding the leaves and not the
  // whole record.
  EXPECT_EQ(Sprintf("%d", p), "{%!d(string=Ann) 41 [%!d(string=a) %!d(string=b)]}");
  EXPECT_EQ(Sprintf("%6v|", p), "{   Ann     41 [     a      b]}|");

  // A pointer operand to a record prints as &{...}; nested, the address; null, <nil>.
  auto deputy = std::make_shared<Person>(Person{"Bo", 30, {}});
  EXPECT_EQ(Sprintf("%v", &p), "&{Ann 41 [a b]}");
  EXPECT_EQ(Sprintf("%+v", deputy), "&{Name:Bo Age:30 Tags:[]}");
  Team t{p, deputy, std::nullopt};
  // The address changes from run to run, so the expected text is built from the same pointer.
  std::string addr = Sprintf("%p", deputy.get());
  EXPECT_EQ(Sprintf("%v", t), "{{Ann 41 [a b]} " + addr + " <nil>}");
  EXPECT_EQ(Sprintf("%+v", Team{p, nullptr, 5}),
            "{Lead:{Name:Ann Age:41 Tags:[a b]} Deputy:<nil> Size:5}");
  EXPECT_EQ(Sprintf("%v", std::shared_ptr<Person>()), "<nil>");
  EXPECT_EQ(Sprintf("%v", static_cast<Person*>(nullptr)), "<nil>");
  EXPECT_EQ(Sprintf("%#v", static_cast<int*>(nullptr)), "(*int)(nil)");
  EXPECT_EQ(Sprintf("%s", static_cast<int*>(nullptr)), "%!s(*int=<nil>)");
  EXPECT_EQ(Sprintf("%d", static_cast<int*>(nullptr)), "0");
  EXPECT_EQ(Sprintf("%p", static_cast<int*>(nullptr)), "0x0");
  EXPECT_EQ(Sprintf("%T", deputy), "*" + std::string(TypeName<Person>()));

  // String() wins for the text verbs; the fields show under %#v and for other verbs.
  Named n{"x"};
  EXPECT_EQ(Sprintf("%v|%s|%q|%x", n, n, n, n), "named:x|named:x|\"named:x\"|6e616d65643a78");
  EXPECT_EQ(Sprintf("%d", n), "{%!d(string=x)}");
  EXPECT_EQ(Sprintf("%v", std::vector<Named>{{"a"}, {"b"}}), "[named:a named:b]");
  EXPECT_EQ(Sprintf("%v", &n), "named:x");
  // A null pointer has to be caught before String() is called through it.
  EXPECT_EQ(Sprintf("%v", static_cast<const Named*>(nullptr)), "<nil>");
}

TEST(Format, Methods) {
  Addr a{0x0a000001};
  EXPECT_EQ(Sprintf("%v %s %q %10v| %-10s|", a, a, a, a, a),
            "10.0.0.1 10.0.0.1 \"10.0.0.1\"   10.0.0.1| 10.0.0.1  |");
  // Precision cuts the text to "10.0", and %x encodes the bytes of the text, not the number: 31 is
  // '1', 30 is '0', 2e is '.'.
  EXPECT_EQ(Sprintf("%.4s %x", a, a), "10.0 31302e302e302e31");
  EXPECT_EQ(Sprintf("%d", a), "%!d(" + std::string(TypeName<Addr>()) + "=10.0.0.1)");
  EXPECT_EQ(Sprintf("%v", std::optional<Addr>(a)), "10.0.0.1");
  EXPECT_EQ(Sprintf("%v", std::optional<Addr>()), "<nil>");
  // Print inside Custom::Format keeps the outer width, so 42 in hex comes out as "2a" padded to
  // five.
  EXPECT_EQ(Sprintf("%+5v|%d", Custom{}, Custom{}), "<v+w5>   2a|<d>2a");
  EXPECT_EQ(Sprintf("%v", std::vector<Custom>(2)), "[<v>2a <v>2a]");
  Duration d = 1500 * Millisecond;
  EXPECT_EQ(Sprintf("%v", d), d.String());
  // A duration is an integer with a text form: the integer verbs print its nanoseconds, the
  // string verbs its text, and a float verb is wrong for it.
  Duration us = 1500 * Nanosecond;
  EXPECT_EQ(Sprintf("%d %o %b %5d|%-5d|", us, us, us, us, -us),
            "1500 2734 10111011100  1500|-1500|");
  EXPECT_EQ(Sprintf("%s %q %x", us, us, us), "1.5µs \"1.5µs\" 312e35c2b573");
  EXPECT_EQ(Sprintf("%f", us), "%!f(" + std::string(TypeName<Duration>()) + "=1.5µs)");
}

TEST(Format, Containers) {
  // Keys sort by operator<, not by their text: 9 < 10, and Addr by its number.
  EXPECT_EQ(Sprintf("%v", std::unordered_map<int, int>{{10, 1}, {9, 2}, {-3, 3}}),
            "map[-3:3 9:2 10:1]");
  EXPECT_EQ(Sprintf("%v", std::unordered_map<double, bool>{{2.5, true}, {-1, false}}),
            "map[-1:false 2.5:true]");
  // The map itself iterates 2 then 1, yet prints 1 first: keys are sorted again, whatever order
  // the container uses.
  EXPECT_EQ(Sprintf("%v", std::map<int, int, std::greater<>>{{1, 1}, {2, 2}}), "map[1:1 2:2]");
  EXPECT_EQ(
      Sprintf(
          "%v",
          std::unordered_map<Addr, int,
                             decltype([](const Addr& x) { return std::hash<uint32_t>()(x.ip); }),
                             decltype([](const Addr& x, const Addr& y) { return x.ip == y.ip; })>{
              {Addr{0x0a000002}, 1}, {Addr{0x09000001}, 2}}),
      "map[9.0.0.1:2 10.0.0.2:1]");
  EXPECT_EQ(Sprintf("%#v", std::map<std::string, int>{{"a", 1}, {"b", 2}}),
            "map[string]int{\"a\":1, \"b\":2}");
  EXPECT_EQ(Sprintf("%v", std::unordered_set<int>{3, 1, 2}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%v", std::list<std::string>{"x", "y"}), "[x y]");
  EXPECT_EQ(Sprintf("%v", std::array<int, 2>{7, 8}), "[7 8]");
  EXPECT_EQ(Sprintf("%T", std::array<int, 2>{7, 8}), "[2]int");
  EXPECT_EQ(Sprintf("%v %v", std::pair<int, std::string>{1, "a"},
                    std::tuple<int, bool, double>{1, true, 2.5}),
            "{1 a} {1 true 2.5}");
  EXPECT_EQ(Sprintf("%v", std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]");
  std::vector<int> one{1};
  EXPECT_EQ(Sprintf("%v", &one), "&[1]");
  EXPECT_EQ(
      Sprintf("%v|%v", std::variant<int, std::string>("s"), std::variant<int, std::string>(4)),
      "s|4");
  std::array<uint8_t, 3> bytes{1, 2, 255};
  // Bytes print as a decimal list under %v but as one run of hex under %x, where the space flag
  // separates them.
  EXPECT_EQ(Sprintf("%v %x %X % x %#v", bytes, bytes, bytes, bytes, bytes),
            "[1 2 255] 0102ff 0102FF 01 02 ff [3]uint8{0x1, 0x2, 0xff}");
  std::vector<std::byte> raw{std::byte{0xab}};
  EXPECT_EQ(Sprintf("%x %v", std::span<const std::byte>(raw), raw), "ab [171]");
}

TEST(Format, Strings) {
  const char* null = nullptr;
  EXPECT_EQ(Sprintf("%s|%v|%d", null, null, null), "%!s(<nil>)|<nil>|%!d(<nil>)");
  char buf[4] = {'a', 'b', 'c', 'd'};  // not terminated
  // Reading must stop at the array's size, as there is no terminator to find.
  EXPECT_EQ(Sprintf("%s", buf), "abcd");
  EXPECT_EQ(Sprintf("%s %v", "lit", std::string_view("view")), "lit view");
  EXPECT_EQ(Sprintf("%c%c", 'h', U'é'), "hé");
  // A char counts as an integer under %v and becomes a character only for %c and %q.
  EXPECT_EQ(Sprintf("%v %d %q", 'a', 'a', 'a'), "97 97 'a'");
  // Width and precision count characters, not bytes: the text is three characters in nine bytes,
  // so width 5 adds two spaces.
  EXPECT_EQ(Sprintf("%5s|%-5s|%.2s|", "日本語", "日本語", "日本語"), "  日本語|日本語  |日本|");
}

const Error& ErrA = Sentinel("a failed");
const Error& ErrB = Sentinel("b failed");

TEST(Format, Errors) {
  EXPECT_EQ(Sprintf("%v|%s|%q|%10v|", ErrA, ErrA, ErrA, ErrA),
            "a failed|a failed|\"a failed\"|  a failed|");
  EXPECT_EQ(Sprintf("%v|%d|%T", Error(), Error(), Error()), "<nil>|%!d(<nil>)|<nil>");
  EXPECT_EQ(Sprintf("%d", ErrA), "%!d(base::Error=a failed)");

  Error one = Errorf("op: %w", ErrA);
  EXPECT_EQ(one.String(), "op: a failed");
  // A single %w is reached through Unwrap and leaves UnwrapAll empty. With two, as below, Unwrap
  // gives a null error and UnwrapAll lists them in operand order.
  EXPECT_EQ(one.Unwrap(), ErrA);
  EXPECT_TRUE(one.Impl()->UnwrapAll().empty());

  Error two = Errorf("%w and %w", ErrA, ErrB);
  EXPECT_EQ(two.String(), "a failed and b failed");
  EXPECT_EQ(two.Unwrap(), Error());
  EXPECT_EQ(two.Impl()->UnwrapAll(), (std::vector<Error>{ErrA, ErrB}));
  EXPECT_TRUE(Is(two, ErrB));

  // %w with anything but an error, outside Errorf, or with a null error does not wrap.
  Error bad = Errorf("x %w %w", 5, Error());
  EXPECT_EQ(bad.String(), "x %!w(int=5) %!w(<nil>)");
  EXPECT_EQ(bad.Unwrap(), Error());
  EXPECT_EQ(Sprintf("%w", ErrA), "%!w(base::Error=a failed)");
  // %v copies only the message, so the result has no link back to ErrA.
  EXPECT_FALSE(Is(Errorf("%v", ErrA), ErrA));
}

TEST(Format, SprintAndAppendf) {
  // A space goes between two neighbours only when neither is a string: 1 and 2 get one, as do 3.5
  // and the null error, but "b" and "c" do not.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, Error()), "a1 2bc3.5 <nil>");
  EXPECT_EQ(Sprint(), "");
  std::string s = "x=";
  Appendf(s, "%d,%q", 1, "y");
  EXPECT_EQ(s, "x=1,\"y\"");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
  EXPECT_EQ(Sprintf("100%%"), "100%");
}

TEST(Format, TypeNames) {
  // Character types report the integer type they stand for, so 'c' is uint8 and U'c' is int32.
  EXPECT_EQ(Sprintf("%T %T %T %T %T", 1, int64_t(1), 1u, 'c', U'c'), "int int64 uint uint8 int32");
  EXPECT_EQ(Sprintf("%T %T %T", 1.0f, "s", std::map<std::string, std::vector<double>>{}),
            "float32 string map[string][]float64");
}

}  // namespace
}  // namespace base
