/*
 * Checks the address, address-and-port and prefix types in two ways: against a file of recorded
 * results, and with hand-written cases for what that file does not cover. The fixture loads the
 * file once into a shared list, and a test picks its records by kind, runs the matching operation,
 * turns the results into strings and compares them under the record's keys. The plain tests cover
 * byte forms, zones, error text, containers, hash spread and ordering. Allocation counting relies
 * on thread-local state switched on around the measured calls, while cases that end the process
 * run as death tests.
 */
#include "base/netip/netip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/format.h"

// Counts allocations on the current thread while enabled, through the sanitizer allocator's hook
// (every test flavour runs under a sanitizer; g++ ships the runtime but not its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
// Thread-local, so that allocations made by other threads at the same moment do not disturb the
// count.
thread_local bool g_count_allocs = false;
thread_local int g_allocs = 0;

// Once installed, the hook runs for allocations across the whole process, so the flag decides
// whether one counts. It must not allocate itself, or it would be entered again from within.
void CountMalloc(const volatile void*, size_t) {
  if (g_count_allocs) g_allocs++;
}
// The installer takes a pair of hooks; frees have no bearing on the count.
void IgnoreFree(const volatile void*) {}
}  // namespace

namespace base::netip {
namespace {

// ---------------------------------------------------------------------------------------------
// Expected results printed by testdata/gen/main.go (Go's net/netip as the oracle).

// One record of golden.txt: its kind, positional fields, and key=value fields.
struct Record {
  // One-based line in the golden file, used for failure traces.
  int line = 0;
  std::string kind;
  // Fields without a key, in file order, since tests address them by index.
  std::vector<std::string> args;
  std::map<std::string, std::string> kv;
};

// Undoes two escapes: a doubled backslash, and a backslash with x and two hex digits. For example
// the four characters \x41 become the single byte 0x41, "A".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      i++;
    } else if (i + 3 < s.size() && s[i + 1] == 'x') {
      // The bound i + 3 < size ensures both digits are present. std::stoi throws if the first of
      // them is not a hex digit.
      out += char(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      // Skips x and the two digits; the loop's own increment steps over the backslash.
      i += 3;
    } else {
      // Records a failure but keeps scanning: the backslash is dropped and the following
      // characters are copied as ordinary text.
      ADD_FAILURE() << "bad escape in " << s;
    }
  }
  return out;
}

// The position of '=' when f is "key=value" with a lower-case key, else 0.
size_t KeyEnd(std::string_view f) {
  // For "str=::1" the scan stops at index 3, on '=', and 3 is returned. For "::1" it stops at 0,
  // and for "eth0" at the digit, so both count as positional. A field starting with '=' has an
  // empty key and also gives 0.
  size_t i = 0;
  while (i < f.size() && f[i] >= 'a' && f[i] <= 'z') i++;
  return i > 0 && i < f.size() && f[i] == '=' ? i : 0;
}

// Splits each line at tabs: the first field is the kind, and the rest go to kv or args depending
// on KeyEnd.
std::vector<Record> LoadGolden() {
  std::ifstream in(LK_TESTDATA "/golden.txt");
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. With the file
  // missing the list comes back empty, and ForEach then reports that no records were found.
  EXPECT_TRUE(in.good()) << "missing " LK_TESTDATA "/golden.txt";
  std::vector<Record> recs;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    Record r;
    r.line = ++n;
    size_t start = 0;
    bool first = true;
    for (;;) {
      size_t tab = line.find('\t', start);
      // Splitting comes before unescaping, so a tab written as \x09 stays inside its field. For
      // the last field tab is npos and the huge count is clamped by substr to the end of the line.
      // A trailing tab yields an empty last field, which matters where an empty argument has a
      // meaning.
      std::string f = Unescape(std::string_view(line).substr(start, tab - start));
      if (first) {
        r.kind = f;
        first = false;
      } else if (size_t eq = KeyEnd(f); eq != 0) {
        // The split is at the first '=', so the value may contain more of them. A repeated key
        // keeps its last value.
        r.kv[f.substr(0, eq)] = f.substr(eq + 1);
      } else {
        r.args.push_back(f);
      }
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    recs.push_back(std::move(r));
  }
  return recs;
}

// Where we are deliberately stricter or differ from the oracle (Go 1.19): hex groups have at most
// four digits and prefix lengths carry no sign or leading zero, as later Go releases and RFC 4291
// require; and the zero Prefix reports Bits() == -1 like every other invalid Prefix.
const std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> kOverrides =
    {
        {{"addr", "12345::1"},
         {{"err",
           R"(ParseAddr("12345::1"): each group must have 4 or less digits (at "12345::1"))"}}},
        {{"addr", "1ffff::1"},
         {{"err",
           R"(ParseAddr("1ffff::1"): each group must have 4 or less digits (at "1ffff::1"))"}}},
        {{"addr", "abcde::"},
         {{"err",
           R"(ParseAddr("abcde::"): each group must have 4 or less digits (at "abcde::"))"}}},
        {{"addr", "::abcde"},
         {{"err", R"(ParseAddr("::abcde"): each group must have 4 or less digits (at "abcde"))"}}},
        {{"addr", "00001::1"},
         {{"err",
           R"(ParseAddr("00001::1"): each group must have 4 or less digits (at "00001::1"))"}}},
        {{"addr", "::00000"},
         {{"err", R"(ParseAddr("::00000"): each group must have 4 or less digits (at "00000"))"}}},
        {{"addr", "0000f::"},
         {{"err",
           R"(ParseAddr("0000f::"): each group must have 4 or less digits (at "0000f::"))"}}},
        {{"prefix", "10.0.0.0/-1"},
         {{"err", R"(netip.ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")"}}},
        {{"prefix", "10.0.0.0/+8"},
         {{"err", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"}}},
        {{"prefix", "10.0.0.0/08"},
         {{"err", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"}}},
        {{"prefix", "10.0.0.0/00"},
         {{"err", R"(netip.ParsePrefix("10.0.0.0/00"): bad bits after slash: "00")"}}},
        {{"prefix", "::/0128"},
         {{"err", R"(netip.ParsePrefix("::/0128"): bad bits after slash: "0128")"}}},
};

// Shares one parsed copy of the golden file between the tests of the suite. Tests must leave the
// shared records unchanged, as later tests read the same ones.
class GoldenTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test; the list is owned by recs_ until TearDownTestSuite
  // deletes it.
  static void SetUpTestSuite() { recs_ = new std::vector<Record>(LoadGolden()); }
  static void TearDownTestSuite() { delete recs_; }

  // Calls fn for each record of the kind, with overrides applied.
  template <class F>
  void ForEach(std::string_view kind, F fn) {
    int seen = 0;
    // Copies the record on purpose: an override replaces its fields below, and the shared list has
    // to keep the originals.
    for (Record r : *recs_) {
      if (r.kind != kind) continue;
      // Counted before overrides and skips, so the final check asks whether the file has the kind
      // at all.
      seen++;
      if (!r.args.empty()) {
        if (auto it = kOverrides.find({r.kind, r.args[0]}); it != kOverrides.end()) {
          // Replaces the whole map instead of merging. The recorded "str", "bytes" and so on
          // disappear and just "err" is left, which sends the test down its error branch.
          r.kv = it->second;
        }
        // Addresses we refuse have no further results to check.
        if (r.kind == "addrprefix" && kOverrides.contains({"addr", r.args[0]})) continue;
      }
      // The trace lives until the end of this iteration, so failures inside fn name the golden
      // line they came from.
      SCOPED_TRACE(testing::Message() << "golden.txt:" << r.line << " " << r.kind << " "
                                      << (r.args.empty() ? "" : r.args[0]));
      fn(r);
    }
    // Without this, a misspelt kind or an empty file would run no checks and still pass.
    EXPECT_GT(seen, 0) << "no " << kind << " records";
  }

  // Checks that got has exactly the keys of want, with want's values.
  static void ExpectFields(const Record& r, const std::map<std::string, std::string>& got) {
    // Walks the record's keys, so a recorded result that the test does not compute fails as
    // unchecked instead of being passed over.
    for (const auto& [k, v] : r.kv) {
      auto it = got.find(k);
      if (it == got.end()) {
        ADD_FAILURE() << "unchecked key " << k;
      } else {
        EXPECT_EQ(it->second, v) << "key " << k;
      }
    }
  }

  // The addresses that prefixes are tested against. The reference points into recs_, so it must
  // not outlive the suite.
  static const std::vector<std::string>& Probes() {
    for (const Record& r : *recs_) {
      if (r.kind == "probes") return r.args;
    }
    // A reference needs an object that outlives the call, hence a static empty list. The caller
    // asserts that the list it gets is not empty.
    static const std::vector<std::string> none;
    return none;
  }

  static std::vector<Record>* recs_;
};

// Null until SetUpTestSuite runs.
std::vector<Record>* GoldenTest::recs_ = nullptr;

std::string Preds(const Addr& a) {
  std::vector<std::string> p;
  auto add = [&](bool ok, const char* name) {
    if (ok) p.push_back(name);
  };
  add(a.IsValid(), "IsValid");
  add(a.Is4(), "Is4");
  add(a.Is4In6(), "Is4In6");
  add(a.Is6(), "Is6");
  add(a.IsLoopback(), "IsLoopback");
  add(a.IsPrivate(), "IsPrivate");
  add(a.IsLinkLocalUnicast(), "IsLinkLocalUnicast");
  add(a.IsLinkLocalMulticast(), "IsLinkLocalMulticast");
  add(a.IsInterfaceLocalMulticast(), "IsInterfaceLocalMulticast");
  add(a.IsMulticast(), "IsMulticast");
  add(a.IsUnspecified(), "IsUnspecified");
  add(a.IsGlobalUnicast(), "IsGlobalUnicast");
  std::string s;
  for (const auto& x : p) s += (s.empty() ? "" : ",") + x;
  return s;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += Sprintf("%02x", c);
  return s;
}

TEST_F(GoldenTest, ParseAddr) {
  ForEach("addr", [&](const Record& r) {
    auto a = ParseAddr(r.args[0]);
    if (r.kv.contains("err")) {
      // An ASSERT inside the lambda leaves just the lambda, so one bad record does not stop the
      // ones after it.
      ASSERT_FALSE(a.has_value()) << a->String();
      EXPECT_EQ(a.error().String(), r.kv.at("err"));
      return;
    }
    ASSERT_TRUE(a.has_value()) << a.error().String();
    ExpectFields(r, {{"str", a->String()},
                     {"exp", a->StringExpanded()},
                     {"bytes", Hex(a->As16())},
                     {"zone", std::string(a->Zone())},
                     {"bitlen", std::to_string(a->BitLen())},
                     {"pred", Preds(*a)},
                     {"next", a->Next().String()},
                     {"prev", a->Prev().String()},
                     {"unmap", a->Unmap().String()},
                     {"text", a->MarshalText()}});
    // Both text forms read back as the same value.
    EXPECT_EQ(ParseAddr(a->String()), *a);
    // The expanded form has no "::", so this takes the path where all eight groups are spelled
    // out.
    EXPECT_EQ(ParseAddr(a->StringExpanded()), *a);
  });
}

TEST_F(GoldenTest, ZeroAddr) {
  ForEach("zeroaddr", [&](const Record& r) {
    Addr z;
    ExpectFields(r, {{"str", z.String()},
                     {"exp", z.StringExpanded()},
                     {"pred", Preds(z)},
                     {"next", z.Next().String()},
                     {"prev", z.Prev().String()},
                     {"text", z.MarshalText()},
                     {"bitlen", std::to_string(z.BitLen())}});
  });
}

TEST_F(GoldenTest, AddrPrefix) {
  ForEach("addrprefix", [&](const Record& r) {
    // The length is read as a signed number and handed over unchecked, so out-of-range lengths
    // reach Prefix and must match the recorded error.
    auto p = MustParseAddr(r.args[0]).Prefix(std::stoi(r.args[1]));
    if (r.kv.contains("err")) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().String(), r.kv.at("err"));
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().String();
      EXPECT_EQ(p->String(), r.kv.at("str"));
    }
  });
}

TEST_F(GoldenTest, ParsePrefix) {
  std::vector<Addr> probes;
  // The probes must all parse, as MustParseAddr ends the process otherwise.
  for (const auto& s : Probes()) probes.push_back(MustParseAddr(s));
  ASSERT_FALSE(probes.empty());
  ForEach("prefix", [&](const Record& r) {
    auto p = ParsePrefix(r.args[0]);
    if (r.kv.contains("err")) {
      ASSERT_FALSE(p.has_value()) << p->String();
      EXPECT_EQ(p.error().String(), r.kv.at("err"));
      return;
    }
    ASSERT_TRUE(p.has_value()) << p.error().String();
    std::string contains;
    for (const Addr& a : probes) contains += p->Contains(a) ? '1' : '0';
    ExpectFields(r, {{"str", p->String()},
                     {"addr", p->Addr().String()},
                     {"bits", std::to_string(p->Bits())},
                     {"masked", p->Masked().String()},
                     {"single", p->IsSingleIP() ? "true" : "false"},
                     {"text", p->MarshalText()},
                     {"contains", contains}});
    EXPECT_EQ(ParsePrefix(p->String()), *p);
  });
}

TEST_F(GoldenTest, Overlaps) {
  ForEach("overlaps", [&](const Record& r) {
    auto a = ParsePrefix(r.args[0]), b = ParsePrefix(r.args[1]);
    ASSERT_TRUE(a && b);
    // The expected answer is the third positional field. The trace prints just the first argument,
    // so the second prefix is added to the message.
    EXPECT_EQ(a->Overlaps(*b) ? "true" : "false", r.args[2]) << r.args[1];
  });
}

TEST_F(GoldenTest, PrefixFrom) {
  ForEach("prefixfrom", [&](const Record& r) {
    // PrefixFrom reports no error: a length that does not fit shows up as Bits() == -1 and in the
    // "valid" field.
    Prefix p = PrefixFrom(MustParseAddr(r.args[0]), std::stoi(r.args[1]));
    ExpectFields(r, {{"str", p.String()},
                     {"bits", std::to_string(p.Bits())},
                     {"valid", p.IsValid() ? "true" : "false"},
                     {"text", p.MarshalText()},
                     {"masked", p.Masked().String()}});
  });
  ForEach("zeroprefix", [&](const Record& r) {
    Prefix z;
    EXPECT_EQ(z.String(), r.kv.at("str"));
    EXPECT_EQ(z.MarshalText(), r.kv.at("text"));
    EXPECT_EQ(z.Masked().String(), r.kv.at("masked"));
    EXPECT_EQ(z.Bits(), -1);  // Go 1.19 says 0 here; every invalid Prefix reports -1.
  });
}

TEST_F(GoldenTest, ParseAddrPort) {
  ForEach("addrport", [&](const Record& r) {
    auto p = ParseAddrPort(r.args[0]);
    if (r.kv.contains("err")) {
      ASSERT_FALSE(p.has_value()) << p->String();
      EXPECT_EQ(p.error().String(), r.kv.at("err"));
      return;
    }
    ASSERT_TRUE(p.has_value()) << p.error().String();
    ExpectFields(r, {{"str", p->String()},
                     {"addr", p->Addr().String()},
                     {"port", std::to_string(p->Port())},
                     {"text", p->MarshalText()}});
    EXPECT_EQ(ParseAddrPort(p->String()), *p);
  });
  ForEach("zeroaddrport", [&](const Record& r) {
    ExpectFields(r, {{"str", AddrPort().String()}, {"text", AddrPort().MarshalText()}});
  });
  ForEach("zeroaddrport80", [&](const Record& r) {
    // Validity depends on the address alone, so a port of 80 does not make this value valid.
    AddrPort p = AddrPortFrom(Addr(), 80);
    EXPECT_FALSE(p.IsValid());
    ExpectFields(r, {{"str", p.String()}, {"text", p.MarshalText()}});
  });
}

TEST_F(GoldenTest, TotalOrder) {
  ForEach("sort", [&](const Record& r) {
    std::vector<std::pair<Addr, std::string>> v;
    // An empty argument means the zero Addr, which has no parseable text of its own. Each address
    // keeps its source text so that the sorted order can be compared with the record.
    for (const auto& s : r.args) v.emplace_back(s.empty() ? Addr() : MustParseAddr(s), s);
    std::vector<std::string> want = r.args;
    // Sort from reversed input so that a no-op sort cannot pass.
    std::reverse(v.begin(), v.end());
    // Pairs compare the address first; the text decides only between equal addresses.
    std::sort(v.begin(), v.end());
    std::vector<std::string> got;
    for (const auto& [a, s] : v) got.push_back(s);
    EXPECT_EQ(got, want);
    // Compare, <=> and == agree on every pair.
    for (const auto& [a, sa] : v) {
      for (const auto& [b, sb] : v) {
        EXPECT_EQ(a.Compare(b) < 0, a < b) << sa << " " << sb;
        EXPECT_EQ(a.Compare(b) == 0, a == b) << sa << " " << sb;
        // Swapping the operands must flip the sign exactly, which can be tested by negation
        // because Compare returns -1, 0 or +1. Pairing an address with itself is included and must
        // give 0.
        EXPECT_EQ(a.Compare(b), -b.Compare(a)) << sa << " " << sb;
      }
    }
  });
}

// ---------------------------------------------------------------------------------------------

TEST(Addr, ConstructorsAndByteForms) {
  Addr v4 = AddrFrom4({192, 0, 2, 1});
  EXPECT_EQ(v4, MustParseAddr("192.0.2.1"));
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(v4.AsSlice(), (std::vector<uint8_t>{192, 0, 2, 1}));

  std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  Addr v6 = AddrFrom16(mapped);
  EXPECT_TRUE(v6.Is4In6());
  EXPECT_NE(v6, v4);  // same bytes, different family
  EXPECT_EQ(v6.Unmap(), v4);
  EXPECT_EQ(v6.As4(), v4.As4());
  EXPECT_EQ(v4.As16(), mapped);
  EXPECT_EQ(v6.AsSlice().size(), 16u);
  EXPECT_TRUE(Addr().AsSlice().empty());
  EXPECT_EQ(Addr().As16(), (std::array<uint8_t, 16>{}));

  EXPECT_EQ(AddrFromSlice(std::vector<uint8_t>{10, 0, 0, 1}), MustParseAddr("10.0.0.1"));
  // Length alone selects the family: 16 bytes stay IPv6 even when they hold a mapped IPv4 address.
  EXPECT_EQ(AddrFromSlice(mapped), v6);
  // Empty input and the lengths next to 4 and 16.
  for (size_t n : {0, 3, 5, 15, 17}) {
    EXPECT_EQ(AddrFromSlice(std::vector<uint8_t>(n)), std::nullopt) << n;
  }

  EXPECT_EQ(IPv4Unspecified().String(), "0.0.0.0");
  EXPECT_EQ(IPv6Unspecified().String(), "::");
  EXPECT_EQ(IPv6LinkLocalAllNodes().String(), "ff02::1");
  EXPECT_EQ(IPv6Loopback().String(), "::1");
  EXPECT_TRUE(IPv6Loopback().IsLoopback());
}

TEST(Addr, Zones) {
  Addr a = MustParseAddr("fe80::1");
  Addr z = a.WithZone("eth0");
  EXPECT_EQ(z.Zone(), "eth0");
  EXPECT_EQ(z, MustParseAddr("fe80::1%eth0"));  // interned: equal zones give equal values
  EXPECT_NE(z, a);
  EXPECT_NE(z, a.WithZone("eth1"));
  EXPECT_EQ(z.WithZone(""), a);
  // Unmap returns an address that is not IPv4-mapped as it is, zone included.
  EXPECT_EQ(z.Unmap(), z);
  // IPv4 addresses have no zone; IPv4-mapped ones lose it when unmapped.
  EXPECT_EQ(MustParseAddr("1.2.3.4").WithZone("eth0").Zone(), "");
  EXPECT_EQ(MustParseAddr("::ffff:1.2.3.4%eth0").Unmap(), MustParseAddr("1.2.3.4"));
  // A prefix drops the zone; Contains never matches a zoned address.
  Prefix p = PrefixFrom(z, 64);
  EXPECT_EQ(p.Addr(), a);
  EXPECT_TRUE(p.Contains(a));
  // The zoned address has a handle of 3 or more and the prefix has 2, so Contains returns false
  // before it looks at the bits.
  EXPECT_FALSE(p.Contains(z));
  EXPECT_EQ(z.Prefix(64)->String(), "fe80::/64");
}

// Interns zones from four threads at once, mixing names the threads race to add with names private
// to one thread.
TEST(Addr, ZonesFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    // t is copied because the loop variable changes; bad is captured by reference, which holds
    // since the threads are joined before it goes out of scope.
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; i++) {
        // Odd i gives a shared name such as "z17", even i a private one such as "z16-2". The
        // remainder by 500 keeps the parity, so names recur on later passes: 250 shared plus 4 *
        // 250 private make 1250 distinct zones, looked up 8000 times.
        std::string zone = "z" + std::to_string(i % 500) + (i % 2 ? "" : "-" + std::to_string(t));
        auto a = ParseAddr("fe80::1%" + zone);
        if (!a || a->Zone() != zone || a->WithZone(zone) != *a) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Addr, TextRoundTrip) {
  Addr a;
  // An Error equal to nullptr means success; one that converts to true is a failure.
  EXPECT_EQ(a.UnmarshalText("fe80::1%eth0"), nullptr);
  EXPECT_EQ(a.String(), "fe80::1%eth0");
  EXPECT_EQ(a.UnmarshalText(""), nullptr);
  EXPECT_EQ(a, Addr());
  // Starts from a valid address, so the check below can tell a reset from a value that was zero
  // all along.
  a = MustParseAddr("1.2.3.4");
  Error err = a.UnmarshalText("1.2.3");
  EXPECT_EQ(err.String(), R"(ParseAddr("1.2.3"): IPv4 address too short)");
  EXPECT_EQ(a, Addr());

  AddrPort ap;
  EXPECT_EQ(ap.UnmarshalText("[::1]:80"), nullptr);
  EXPECT_EQ(ap, AddrPortFrom(IPv6Loopback(), 80));
  EXPECT_EQ(ap.UnmarshalText(""), nullptr);
  EXPECT_EQ(ap, AddrPort());
  EXPECT_TRUE(ap.UnmarshalText("1.2.3.4"));

  Prefix p;
  EXPECT_EQ(p.UnmarshalText("10.0.0.0/8"), nullptr);
  EXPECT_EQ(p.MarshalText(), "10.0.0.0/8");
  EXPECT_EQ(p.UnmarshalText(""), nullptr);
  EXPECT_EQ(p, Prefix());
  // The text String gives for an invalid prefix is for people to read; it must not parse back.
  EXPECT_TRUE(p.UnmarshalText("invalid Prefix"));

  // Values print through String in Sprintf.
  EXPECT_EQ(Sprintf("%v %s %v", MustParseAddr("::1"), AddrPortFrom(MustParseAddr("1.2.3.4"), 5),
                    PrefixFrom(MustParseAddr("::"), 0)),
            "::1 1.2.3.4:5 ::/0");
}

TEST(Addr, ParsePrefixErrorWrapsAddrError) {
  auto p = ParsePrefix("1.2.3/8");
  ASSERT_FALSE(p);
  // The outer error speaks of the prefix; unwrapping must reach the address error, which quotes
  // just the part before the slash.
  Error inner = p.error().Unwrap();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner.String(), R"(ParseAddr("1.2.3"): IPv4 address too short)");
}

TEST(Addr, QuotingInErrors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {std::string("\x01\"\\\t\n\x7f:", 7), R"(ParseAddr("\x01\"\\\t\n\x7f:"))"},
      {"\xc3\xa9:", "ParseAddr(\"\xc3\xa9:\")"},           // valid UTF-8 stays as is
      {"\xc3:", R"(ParseAddr("\xc3:"))"},                  // a truncated sequence does not
      {"\xed\xa0\x80:", R"(ParseAddr("\xed\xa0\x80:"))"},  // nor does a surrogate
      {"\xc2\x85:", R"(ParseAddr("\u0085:"))"},            // C1 control
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_FALSE(a);
    // Compares just the quoted input; the reason that follows it is left open.
    EXPECT_TRUE(a.error().String().starts_with(c.want)) << a.error().String();
  }
}

TEST(Addr, Containers) {
  std::vector<std::string> texts = {"1.2.3.4",      "::ffff:1.2.3.4", "fe80::1",
                                    "fe80::1%eth0", "fe80::1%eth1",   "::"};
  std::map<Addr, int> m;
  std::unordered_set<Addr> hs;
  std::unordered_set<AddrPort> hp;
  std::unordered_set<Prefix> hx;
  std::set<AddrPort> sp;
  std::set<Prefix> sx;
  // The second round inserts equal keys parsed afresh. They must be found again, which keeps the
  // sizes unchanged and brings the map's counters to 2.
  for (int round = 0; round < 2; round++) {
    for (const auto& t : texts) {
      Addr a = MustParseAddr(t);
      m[a]++;
      hs.insert(a);
      hp.insert(AddrPortFrom(a, 80));
      sp.insert(AddrPortFrom(a, 80));
      hx.insert(PrefixFrom(a, 24));
      sx.insert(PrefixFrom(a, 24));
    }
  }
  EXPECT_EQ(m.size(), texts.size());
  for (const auto& [a, n] : m) EXPECT_EQ(n, 2) << a.String();
  EXPECT_EQ(hs.size(), texts.size());
  EXPECT_EQ(hp.size(), texts.size());
  EXPECT_EQ(sp.size(), texts.size());
  // Prefixes drop zones, so the three fe80::1 forms collapse into one.
  EXPECT_EQ(hx.size(), texts.size() - 2);
  EXPECT_EQ(sx.size(), texts.size() - 2);
  // The zone handle is part of the hash, so equal hashes here depend on both routes giving the
  // same handle for "eth0".
  EXPECT_EQ(std::hash<Addr>()(MustParseAddr("fe80::1%eth0")),
            std::hash<Addr>()(MustParseAddr("fe80::1").WithZone("eth0")));
}

TEST(Addr, HashesSpreadStructuredKeys) {
  // Real key sets differ in a few bits in one place: the last bytes of IPv4 or mesh IPv6
  // addresses, a middle byte of /24 prefixes, the high half of /64 prefixes, only the length,
  // only the port. Tables take slots from a hash's low bits and shards from its top 8 bits, so
  // both must look random: n keys in n low-bit buckets leave about 1/e of them empty with a
  // short longest chain, and the 256 top-bit buckets get about n/256 each.
  auto spread = [](const char* what, const std::vector<size_t>& hs) {
    const size_t n = hs.size();  // a power of two
    std::vector<uint32_t> low(n), top(256);
    for (size_t h : hs) {
      // The mask n - 1 works as a remainder only because n is a power of two: 4096 gives 0xfff.
      low[h & (n - 1)]++;
      top[h >> 56]++;
    }
    const size_t empty = size_t(std::count(low.begin(), low.end(), 0u));
    // For 4096 keys the limit is 1843 empty buckets, where random hashing would leave about 1507;
    // for 128 keys it is 57 against about 47.
    EXPECT_LE(empty, n * 45 / 100) << what;
    EXPECT_LE(*std::max_element(low.begin(), low.end()), 12u) << what;
    // With 128 keys the 256 top buckets would average half a key, so a lower limit would mean
    // nothing.
    if (n >= 4096) {
      auto [lo, hi] = std::minmax_element(top.begin(), top.end());
      // For 4096 keys the average is 16 per bucket, and counts from 4 to 48 are accepted.
      EXPECT_GE(*lo, n / 256 / 4) << what;
      EXPECT_LE(*hi, n / 256 * 3) << what;
    }
  };
  const size_t n = 4096;
  std::vector<size_t> a4, a6, p24, p64, plen, ports;
  for (uint32_t i = 0; i < n; i++) {
    // i stays below 4096, so b1 runs from 0 to 15 and b0 through all byte values.
    const uint8_t b1 = uint8_t(i >> 8), b0 = uint8_t(i);
    a4.push_back(std::hash<Addr>()(AddrFrom4({100, 64, b1, b0})));
    a6.push_back(std::hash<Addr>()(
        AddrFrom16({0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, b1, b0})));
    p24.push_back(std::hash<Prefix>()(PrefixFrom(AddrFrom4({10, b1, b0, 0}), 24)));
    p64.push_back(
        std::hash<Prefix>()(PrefixFrom(AddrFrom16({0x20, 0x01, 0x0d, 0xb8, 0, 0, b1, b0}), 64)));
    // The address is fixed, so the keys differ just in the port, which the hash places in bits 32
    // to 47 of its tag word.
    ports.push_back(std::hash<AddrPort>()(AddrPortFrom(AddrFrom4({192, 0, 2, 1}), uint16_t(i))));
  }
  for (int bits = 0; bits <= 128; bits++) {
    if (bits <= 32) plen.push_back(std::hash<Prefix>()(PrefixFrom(AddrFrom4({}), bits)));
    plen.push_back(std::hash<Prefix>()(PrefixFrom(AddrFrom16({}), bits)));
  }
  // The loop makes 33 IPv4 and 129 IPv6 keys, 162 in all. Cutting to 128 gives the power of two
  // that spread needs and drops the IPv6 lengths 95 to 128.
  plen.resize(128);
  spread("IPv4 addresses", a4);
  spread("IPv6 addresses", a6);
  spread("IPv4 /24 prefixes", p24);
  spread("IPv6 /64 prefixes", p64);
  spread("prefix lengths", plen);
  spread("ports", ports);
}

TEST(Addr, AddrPortAndPrefixOrder) {
  auto ap = [](const char* a, uint16_t p) { return AddrPortFrom(MustParseAddr(a), p); };
  EXPECT_LT(AddrPort(), ap("0.0.0.0", 0));
  EXPECT_LT(ap("1.2.3.4", 80), ap("1.2.3.4", 443));
  EXPECT_LT(ap("1.2.3.4", 443), ap("1.2.3.5", 1));
  // The family outranks both the numeric value and the port.
  EXPECT_LT(ap("255.255.255.255", 9), ap("::", 1));
  EXPECT_EQ(ap("::1", 5).Compare(ap("::1", 5)), 0);

  auto px = [](const char* s) { return *ParsePrefix(s); };
  EXPECT_LT(Prefix(), px("0.0.0.0/0"));
  EXPECT_LT(px("10.0.0.0/8"), px("10.0.0.0/16"));
  EXPECT_LT(px("10.0.0.0/16"), px("10.1.0.0/16"));
  EXPECT_LT(px("10.1.0.0/16"), px("::/0"));
  // Length 99 exceeds the 32 bits of IPv4, so Bits() is -1 and the prefix must sort before the
  // valid /0 of the same address.
  EXPECT_LT(PrefixFrom(MustParseAddr("10.0.0.0"), 99), px("10.0.0.0/0"));
}

TEST(Addr, NoAllocationOnHotPaths) {
  // Parsing happens before counting starts, since storing a new zone may allocate.
  Addr a = MustParseAddr("fe80::1%eth0"), b = MustParseAddr("fe80::1%eth1");
  Addr c = MustParseAddr("10.1.2.3");
  Prefix p = *ParsePrefix("10.0.0.0/8"), q = *ParsePrefix("fe80::/10");
  std::string out;
  // Room for the 39 characters appended below, so the string itself does not have to grow while
  // allocations are counted.
  out.reserve(256);
  // Static, so that running the test again in the same process does not install the hooks twice.
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(CountMalloc, IgnoreFree);
  ASSERT_TRUE(hooked);
  g_allocs = 0;
  // Switched on after the assertion and off before the expectations, as the test framework may
  // allocate on its own.
  g_count_allocs = true;
  // Summing the results uses every call's value and lets them be checked together later. The zone
  // is removed for q because a zoned address is never contained.
  int sum = a.Compare(b) + (a < b) + (a == b) + p.Contains(c) + q.Contains(a.WithZone(""));
  sum += p.Overlaps(q) + int(std::hash<Addr>()(a) & 1) + int(a.Zone().size());
  a.AppendTo(out);
  AddrPortFrom(a, 80).AppendTo(out);
  p.AppendTo(out);
  g_count_allocs = false;
  EXPECT_EQ(g_allocs, 0);
  EXPECT_EQ(out, "fe80::1%eth0[fe80::1%eth0]:8010.0.0.0/8");
  // The terms follow the order of the calls: eth0 sorts before eth1, the two families do not
  // overlap, and "eth0" has 4 characters.
  EXPECT_EQ(sum, -1 + 1 + 0 + 1 + 1 + 0 + int(std::hash<Addr>()(a) & 1) + 4);
}

// The zone table is bounded (16 MiB of zone text). Runs in a child process, so the table of this
// process stays usable for the other tests.
TEST(AddrDeathTest, ZoneTableFullFailsParsing) {
  // Zones of 64 KiB fill 16 MiB after about 256 rounds, hence the bounds 200 and 1000. Once the
  // table is full, a zone already in it must still parse. Exit code 1 means one of these checks
  // failed and 2 that WithZone returned; the test passes just when the process aborts with the
  // message.
  EXPECT_EXIT(
      {
        std::string zone(64 << 10, 'z');
        Result<Addr> last;
        int n = 0;
        for (; n < 1000; n++) {
          // Overwrites the first eight characters with an eight-digit number, which makes each
          // zone distinct while its length stays 64 KiB.
          zone.replace(0, 8, Sprintf("%08d", n));
          last = ParseAddr("fe80::1%" + zone);
          if (!last) break;
        }
        bool ok = n > 200 && n < 1000 &&
                  last.error().String().ends_with("): too many distinct IPv6 zones") &&
                  ParseAddr("fe80::2%" + zone.replace(0, 8, "00000000")).has_value();
        if (!ok) std::_Exit(1);
        MustParseAddr("fe80::1").WithZone("one-more");  // fatal: nothing to return instead
        std::_Exit(2);
      },
      testing::KilledBySignal(SIGABRT), "too many distinct IPv6 zones");
}

// Each statement runs in a child process and has to end it; the text is matched against what the
// child wrote to stderr.
TEST(AddrDeathTest, ProgrammingErrorsAreFatal) {
  EXPECT_DEATH(MustParseAddr("1.2.3"), "IPv4 address too short");
  EXPECT_DEATH(MustParseAddr("::1").As4(), "As4 called on IPv6 address");
  EXPECT_DEATH(Addr().As4(), "As4 called on IP zero value");
}

}  // namespace
}  // namespace base::netip
