/*
 * Tests the JSON encoder, decoder and streaming reader, partly against output recorded from Go and
 * partly against hand-written expectations. LK_RECORD gives the library each record's field names
 * and options; MakeGolden and MakeNode fill such records with awkward values, which the tests
 * encode, compare as text, decode into a fresh record and compare again. Two tests take a second
 * opinion, from the jq program and from the reference reader. Others pin error texts, byte
 * offsets, limits and input that arrives in pieces. An Error that tests true means failure, so
 * ASSERT_FALSE(Unmarshal(...)) demands success.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/reflect.h"

namespace base::json {
namespace {

// ---------------------------------------------------------------------------------------------
// Records mirroring testdata/gen/main.go.

struct Inner {
  int A = 0;
  std::string B;
  LK_RECORD(Inner, LK_FIELD(A, "a"), LK_FIELD(B, "b,omitempty"));
};

struct Embedded {
  int E1 = 0;
  std::string E2;
  LK_RECORD(Embedded, LK_FIELD(E1), LK_FIELD(E2, "e2"));
};

struct Golden : Embedded {
  // LK_EMBED lists the base's fields as the record's own, as Go does with an embedded struct, so
  // E1 and e2 stand beside name and not in an object of their own.
  std::string Name;
  int64_t Renamed = 0;
  // The tag "-" keeps this field out of the JSON both ways, while "-," on Dash names a key that
  // really is "-".
  int Skipped = 0;
  int Dash = 0;
  int OmitI = 0;
  std::string OmitS;
  bool OmitB = false;
  std::vector<int> OmitL;
  std::map<std::string, int> OmitM;
  std::shared_ptr<Inner> OmitP;
  // An optional list tells absent from empty: without a value it is written as null, with an empty
  // vector as []. A bare vector has no absent state and is written as [] when empty.
  std::optional<std::vector<std::string>> NilList;
  std::optional<std::vector<std::string>> Empty;
  std::optional<std::map<std::string, int>> NilMap;
  std::vector<uint8_t> Bytes;
  std::optional<std::vector<uint8_t>> NilBytes;
  // Keys are turned into text and sorted as text, so the four set in MakeGolden come out as -1,
  // 10, 100, 9.
  std::map<int, std::string> IntMap;
  int64_t StrNum = 0;
  bool StrBool = false;
  double StrF = 0;
  float F32 = 0;
  double F64 = 0;
  std::shared_ptr<Inner> Ptr;
  std::shared_ptr<Inner> NilPtr;
  Inner Nested;
  std::vector<Inner> List;
  RawMessage Raw;
  RawMessage NilRaw;
  uint8_t U8 = 0;
  int8_t I8 = 0;
  uint64_t U64 = 0;
  int64_t I64 = 0;
  std::string Text;
  Duration Dur;
  std::map<std::string, std::string> Tags;
  LK_RECORD(Golden, LK_EMBED(Embedded), LK_FIELD(Name, "name"), LK_FIELD(Renamed, "renamed_key"),
            LK_FIELD(Skipped, "-"), LK_FIELD(Dash, "-,"), LK_FIELD(OmitI, ",omitempty"),
            LK_FIELD(OmitS, ",omitempty"), LK_FIELD(OmitB, ",omitempty"),
            LK_FIELD(OmitL, ",omitempty"), LK_FIELD(OmitM, ",omitempty"),
            LK_FIELD(OmitP, ",omitempty"), LK_FIELD(NilList, "nil_list"),
            LK_FIELD(Empty, "empty_list"), LK_FIELD(NilMap, "nil_map"), LK_FIELD(Bytes, "bytes"),
            LK_FIELD(NilBytes, "nil_bytes"), LK_FIELD(IntMap, "int_map"),
            LK_FIELD(StrNum, "str_num,string"), LK_FIELD(StrBool, "str_bool,string"),
            LK_FIELD(StrF, "str_f,string"), LK_FIELD(F32, "f32"), LK_FIELD(F64, "f64"),
            LK_FIELD(Ptr, "ptr"), LK_FIELD(NilPtr, "nil_ptr"), LK_FIELD(Nested, "nested"),
            LK_FIELD(List, "list"), LK_FIELD(Raw, "raw"), LK_FIELD(NilRaw, "nil_raw"),
            LK_FIELD(U8, "u8"), LK_FIELD(I8, "i8"), LK_FIELD(U64, "u64"), LK_FIELD(I64, "i64"),
            LK_FIELD(Text, "text"), LK_FIELD(Dur, "dur"), LK_FIELD(Tags, "tags"));
};

// The values must match those behind the golden output, or the record cases fail. Fields left
// unset, such as OmitI, NilList and NilPtr, show how unset values are written.
Golden MakeGolden() {
  Golden g;
  g.E1 = 7;
  g.E2 = "emb";
  g.Name = "node <1> & co";
  g.Renamed = -42;
  g.Skipped = 5;
  g.Dash = 6;
  g.Empty.emplace();
  // The length is passed because the text starts with a zero byte, which would otherwise end it at
  // once. The literal is split after \x01 since the b of binary is a hex digit and would be read
  // as \x01b. The count is 2 + 6 + 1 = 9.
  std::string bytes(
      "\x00\x01"
      "binary\xff",
      9);
  g.Bytes.assign(bytes.begin(), bytes.end());
  g.IntMap = {{10, "ten"}, {9, "nine"}, {-1, "minus"}, {100, "hundred"}};
  g.StrNum = 1234567890123;
  g.StrBool = true;
  g.StrF = 2.5;
  // Must be printed with the shortest digits for a float, 3.14; widened to double first it would
  // be 3.140000104904175.
  g.F32 = 3.14f;
  g.F64 = 1e-7;
  g.Ptr = std::make_shared<Inner>(Inner{1, "x"});
  g.Nested = {2, ""};
  g.List = {{3, ""}, {4, "y"}};
  g.Raw = RawMessage(R"({"k":[1,2,{"z":null}]})");
  g.U8 = 255;
  g.I8 = -128;
  g.U64 = UINT64_MAX;
  g.I64 = INT64_MIN;
  g.Text = "line\nbreak\u2028";
  g.Dur = 90 * Second;
  g.Tags = {{"b", "2"}, {"a", "1"}, {"\u00c9", "3"}, {"Z", "0"}};
  return g;
}

struct GoldenCase {
  // One line of golden.jsonl. kind picks the check in MatchesGo and sets how in is read: hex bytes
  // for strings, a decimal bit pattern for floats; out is the expected JSON text.
  std::string kind, in, out;
  LK_RECORD(GoldenCase, LK_FIELD(kind, "case"), LK_FIELD(in), LK_FIELD(out));
};

// The checks are EXPECT because ASSERT can't be used in a function that returns a value. A missing
// file therefore yields an empty list, which MatchesGo rejects by its size check.
std::vector<GoldenCase> LoadGolden() {
  std::ifstream f(LK_TESTDATA "/golden.jsonl");
  EXPECT_TRUE(f) << "missing golden.jsonl";
  std::vector<GoldenCase> cases;
  Decoder dec;
  std::string line;
  while (std::getline(f, line)) dec.Feed(line + "\n");
  dec.Finish();
  for (;;) {
    GoldenCase c;
    Error err = dec.Decode(c);
    if (err == ErrEOF) break;
    EXPECT_FALSE(err) << err.String();
    // A syntax error is returned again by every later Decode, so going on would never reach
    // ErrEOF.
    if (err) break;
    cases.push_back(c);
  }
  return cases;
}

std::string Unhex(std::string_view h) {
  auto r = HexDecode(h);
  return r ? std::string(r->begin(), r->end()) : "<bad hex>";
}

TEST(JsonGolden, MatchesGo) {
  auto cases = LoadGolden();
  // Without a lower bound an empty or cut-off file would pass, as the loop would have little or
  // nothing to check.
  ASSERT_GT(cases.size(), 50u);
  Golden g = MakeGolden();
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.in);
    if (c.kind == "string" || c.kind == "string-noescape") {
      EncodeOptions o;
      o.escape_html = c.kind == "string";
      EXPECT_EQ(Marshal(Unhex(c.in), o).value(), c.out);
    } else if (c.kind == "float64" || c.kind == "float32") {
      // The float's bits are given as a decimal integer, which carries it exactly: for float32,
      // 1065353216 is 0x3f800000, which is 1.0. memcpy moves the bits across without converting
      // the value.
      uint64_t bits = std::stoull(c.in);
      Result<std::string> got;
      if (c.kind == "float64") {
        double d;
        std::memcpy(&d, &bits, 8);
        got = Marshal(d);
        double back = 0;
        ASSERT_FALSE(Unmarshal(*got, back));
        // Comparing bytes tells -0 from 0, which == treats as equal.
        EXPECT_EQ(std::memcmp(&back, &d, 8), 0);
      } else {
        uint32_t b32 = uint32_t(bits);
        float f;
        std::memcpy(&f, &b32, 4);
        got = Marshal(f);
        float back = 0;
        ASSERT_FALSE(Unmarshal(*got, back));
        EXPECT_EQ(back, f);
      }
      EXPECT_EQ(got.value(), c.out);
    } else if (c.kind == "record") {
      EXPECT_EQ(Marshal(g).value(), c.out);
      // And back: decoding Go's bytes gives the record again (bar the "-" field).
      Golden back;
      ASSERT_FALSE(Unmarshal(c.out, back));
      Golden want = g;
      want.Skipped = 0;
      want.NilRaw = RawMessage("null");  // a raw message receives null as its bytes, as in Go
      EXPECT_TRUE(reflect::Equal(back, want)) << Sprintf("%+v\n%+v", back, want);
    } else if (c.kind == "record-indent") {
      EXPECT_EQ(MarshalIndent(g, ">", "  ").value(), c.out);
    } else if (c.kind == "indent-empties") {
      std::string out;
      ASSERT_FALSE(Indent(out, R"([{},[],1,{"a":[]}])", "", "\t"));
      EXPECT_EQ(out, c.out);
    } else {
      ADD_FAILURE() << "unknown case " << c.kind;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Round trips of awkward records.

// A key type with a text form, used as a map key and a field.
struct NodeKey {
  // Starts as all zeros, which IsZero reports as the unset key; omitzero on Machine depends on
  // that.
  std::array<uint8_t, 32> b{};
  std::string MarshalText() const { return "nodekey:" + HexEncode(b); }
  // Expects the 8 characters of the prefix and then 64 hex digits. b is written only after both
  // checks pass, so refused text leaves the key as it was.
  Error UnmarshalText(std::string_view s) {
    if (!s.starts_with("nodekey:")) return NewError("key: missing prefix");
    auto r = HexDecode(s.substr(8));
    if (!r || r->size() != 32) return NewError("key: bad hex");
    std::copy(r->begin(), r->end(), b.begin());
    return nullptr;
  }
  bool IsZero() const { return reflect::IsZero(b); }
  auto operator<=>(const NodeKey&) const = default;
};

// Has no text form, so it is written as its number: kHigh is 2. Color has MarshalText and
// UnmarshalText as free functions and is written as a name, such as "blue".
enum class Level : int { kLow = 1, kHigh = 2 };
enum class Color { kRed, kBlue };
std::string MarshalText(Color c) { return c == Color::kRed ? "red" : "blue"; }
Error UnmarshalText(Color& c, std::string_view s) {
  if (s == "red")
    c = Color::kRed;
  else if (s == "blue")
    c = Color::kBlue;
  else
    return Errorf("color: unknown %q", s);
  return nullptr;
}

// A custom JSON form: a point written as [x,y].
struct Point {
  int x = 0, y = 0;
  void MarshalJSON(Writer& w) const {
    w.BeginArray();
    w.Int(x);
    w.Int(y);
    w.EndArray();
  }
  Error UnmarshalJSON(std::string_view raw) {
    if (raw == "null") return nullptr;
    std::vector<int> v;
    // Reads into a vector of its own first, so an array of the wrong length or with a bad element
    // leaves x and y alone.
    if (Error err = Unmarshal(raw, v)) return err;
    if (v.size() != 2) return NewError("point: want two numbers");
    x = v[0];
    y = v[1];
    return nullptr;
  }
  bool operator==(const Point&) const = default;
};

struct Hostinfo {
  std::string OS;
  std::optional<std::vector<std::string>> Services;
  LK_RECORD(Hostinfo, LK_FIELD(OS), LK_FIELD(Services, ",omitempty"));
};

struct Node {
  // Gathers field types with rules of their own: text-form keys, integer-keyed maps, optionals,
  // enums, custom JSON, raw text and a generic Value.
  int64_t ID = 0;
  std::string Name;
  NodeKey Key;
  NodeKey Machine;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Caps;
  std::map<NodeKey, int> Peers;
  std::map<uint16_t, std::string> Ports;
  std::unordered_map<int64_t, bool> Seen;
  std::optional<Hostinfo> Host;
  Hostinfo ZeroHost;
  Level Lvl = Level::kLow;
  Color Col = Color::kRed;
  Point At;
  RawMessage Extra;
  Value Any;
  // A node may hold a node, which a shared_ptr allows although the type is still incomplete here.
  // The 9000-level nesting in LimitsHoldAgainstHostileInput goes through this field.
  std::shared_ptr<const Node> Parent;
  // Zero for an optional means having no value, so a MaybeInt that holds 0 is written and an empty
  // one is not.
  std::optional<int> MaybeInt;
  LK_RECORD(Node, LK_FIELD(ID), LK_FIELD(Name), LK_FIELD(Key, "key,omitzero"),
            LK_FIELD(Machine, ",omitzero"), LK_FIELD(Tags), LK_FIELD(Caps),
            LK_FIELD(Peers, ",omitempty"), LK_FIELD(Ports), LK_FIELD(Seen),
            LK_FIELD(Host, ",omitempty"), LK_FIELD(ZeroHost, ",omitzero"), LK_FIELD(Lvl),
            LK_FIELD(Col), LK_FIELD(At), LK_FIELD(Extra, ",omitempty"), LK_FIELD(Any),
            LK_FIELD(Parent, ",omitempty"), LK_FIELD(MaybeInt, ",omitzero"));
};

Node MakeNode() {
  Node n;
  n.ID = 12345678901234;
  n.Name = "héllo \"wörld\" \u2028 <tag>";
  n.Key.b[0] = 0xab;
  n.Tags = {};
  n.Caps.emplace();  // present and empty
  NodeKey other;
  other.b[31] = 1;
  n.Peers[other] = 3;
  n.Peers[n.Key] = 4;
  n.Ports = {{443, "https"}, {80, "http"}, {8080, "alt"}};
  // An unordered_map has no useful order of its own, so the writer must sort the keys for stable
  // output: "-5" comes before "17" since '-' sorts below '1'.
  n.Seen = {{-5, true}, {17, false}};
  n.Host = Hostinfo{"linux", std::vector<std::string>{"ssh"}};
  n.Lvl = Level::kHigh;
  n.Col = Color::kBlue;
  n.At = {-3, 9};
  n.Extra = RawMessage("{ \"a\" :\t[1 ,2]\n, \"b\":\"\\u00e9\" }");
  Value::Object obj;
  // Number keeps its text, so the trailing zero of 1.50 survives; a double would lose it.
  obj["z"] = Value(Number{"1.50"});
  obj["a"] = Value(Value::Array{Value(true), Value(), Value(std::string("s"))});
  n.Any = Value(std::move(obj));
  auto parent = std::make_shared<Node>();
  parent->ID = 1;
  n.Parent = parent;
  n.MaybeInt = 0;  // set: omitzero keeps it
  return n;
}

TEST(Json, AwkwardRecordRoundTrips) {
  Node n = MakeNode();
  auto s = Marshal(n);
  ASSERT_TRUE(s) << s.error().String();
  const std::string& out = *s;
  // Omit rules and null-versus-empty.
  EXPECT_NE(out.find(R"("Tags":[])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("Caps":[])"), std::string::npos);
  EXPECT_EQ(out.find("Machine"), std::string::npos);   // zero key, omitzero
  EXPECT_EQ(out.find("ZeroHost"), std::string::npos);  // all-zero record, omitzero
  EXPECT_NE(out.find(R"("MaybeInt":0)"), std::string::npos);
  // Integer map keys as decimal text in text order; text-form keys.
  EXPECT_NE(out.find(R"("Ports":{"443":"https","80":"http","8080":"alt"})"), std::string::npos);
  EXPECT_NE(out.find(R"("Seen":{"-5":true,"17":false})"), std::string::npos);
  EXPECT_NE(out.find("\"nodekey:ab00"), std::string::npos);
  EXPECT_NE(out.find(R"("Lvl":2,"Col":"blue","At":[-3,9])"), std::string::npos);
  // The raw message is written back byte for byte.
  EXPECT_NE(out.find(std::string(n.Extra.bytes())), std::string::npos);
  EXPECT_NE(out.find(R"(\u003ctag\u003e)"), std::string::npos);
  EXPECT_NE(out.find(R"(\u2028)"), std::string::npos);

  Node back;
  Error err = Unmarshal(out, back);
  ASSERT_FALSE(err) << err.String();
  EXPECT_TRUE(reflect::Equal(back, n));
  EXPECT_EQ(back.Extra.bytes(), n.Extra.bytes());
  EXPECT_EQ(Marshal(back).value(), out);

  // Absent lists stay absent.
  Node empty;
  auto e = Marshal(empty).value();
  EXPECT_NE(e.find(R"("Tags":[],"Caps":null)"), std::string::npos) << e;
  EXPECT_NE(e.find(R"("Extra")"), std::string::npos - 1);
  Node eback;
  ASSERT_FALSE(Unmarshal(e, eback));
  EXPECT_FALSE(eback.Caps.has_value());
  EXPECT_TRUE(reflect::Equal(eback, empty));
}

// Compares our output with jq's view of it, where key order is free.
TEST(Json, AgreesWithJq) {
  ASSERT_EQ(std::system("jq --version >/dev/null 2>&1"), 0)
      << "jq is not installed (setup.sh installs it)";
  Node n = MakeNode();
  std::string ours = MarshalIndent(n, "", "  ").value();
  std::string path = ::testing::TempDir() + "/node.json";
  {
    // The inner block closes the stream, which flushes the text to the file before jq opens it.
    std::ofstream f(path);
    f << ours;
  }
  // jq reads what we wrote and writes it with sorted keys; we decode that and compare values.
  FILE* p = popen(("jq -S -c . " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string sorted;
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, p)) > 0) sorted.append(buf, k);
  ASSERT_EQ(pclose(p), 0);
  Value a, b;
  ASSERT_FALSE(Unmarshal(ours, a));
  ASSERT_FALSE(Unmarshal(sorted, b));
  // jq rewrites numbers (1.50 -> 1.5), so compare the parts it keeps verbatim.
  for (const char* key : {"ID", "Name", "Tags", "Caps", "Peers", "Ports", "Seen", "Host", "At"}) {
    ASSERT_NE(a.Find(key), nullptr) << key;
    EXPECT_TRUE(*a.Find(key) == *b.Find(key)) << key;
  }
  // Reading jq's version into a Node also tries keys in an order other than the declared one.
  // Extra isn't compared, since jq -c has removed its spacing.
  Node back;
  Error err = Unmarshal(sorted, back);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(back.Name, n.Name);
  EXPECT_EQ(back.Peers, n.Peers);
}

// ---------------------------------------------------------------------------------------------
// Decoding rules.

struct Rules {
  // Exact and exact differ only in case, so matching must prefer the exact spelling; count is
  // reached from COUNT only by folding.
  std::string Name;
  int Count = 0;
  std::vector<int> List;
  std::optional<std::string> Opt;
  bool Flag = false;
  uint8_t Small = 0;
  std::string Exact;
  std::string exact;
  LK_RECORD(Rules, LK_FIELD(Name), LK_FIELD(Count, "count"), LK_FIELD(List), LK_FIELD(Opt),
            LK_FIELD(Flag), LK_FIELD(Small), LK_FIELD(Exact), LK_FIELD(exact));
};

TEST(Json, DecodingRules) {
  // The target is filled first, so a null that clears a field can be told from one that leaves it
  // alone.
  Rules r;
  r.Name = "keep";
  r.Count = 5;
  r.List = {1};
  r.Opt = "x";
  // null keeps non-nullables, clears nullables; keys fold case; duplicates: last wins; unknown
  // keys are skipped, however deep.
  ASSERT_FALSE(Unmarshal(
      R"({"name":null,"COUNT":null,"List":null,"opt":null,"flag":true,"Flag":false,"FLAG":true,
          "unknown":{"deep":[1,{"x":[]}]},"exact":"lower","Exact":"upper"})",
      r));
  EXPECT_EQ(r.Name, "keep");
  EXPECT_EQ(r.Count, 5);
  EXPECT_TRUE(r.List.empty());
  EXPECT_FALSE(r.Opt.has_value());
  // Three keys reach Flag, with true, false, true; a folded duplicate counts as much as an exact
  // one, so the last true stays.
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Exact, "upper");  // an exact match beats a case-folded one
  EXPECT_EQ(r.exact, "lower");

  DecodeOptions strict;
  strict.disallow_unknown_fields = true;
  Error err = Unmarshal(R"({"Name":"a","x":1})", r, strict);
  EXPECT_EQ(err.String(), R"(json: unknown field "x")");

  // Invalid UTF-8 in input strings becomes U+FFFD, as Go reads it.
  std::string s;
  ASSERT_FALSE(
      Unmarshal("\"a\xff"
                "b\"",
                s));
  // The single byte 0xFF becomes the three bytes of U+FFFD. The literals are split before b, a hex
  // digit that would otherwise join the escape.
  EXPECT_EQ(s,
            "a\xEF\xBF\xBD"
            "b");
  ASSERT_FALSE(Unmarshal(R"("\u00e9\ud83d\ude00\n")", s));
  EXPECT_EQ(s, "é😀\n");
}

struct Lists {
  std::vector<std::vector<int>> Grid;
  std::vector<std::string> Words;
  std::array<int, 2> Pair{};
  RawMessage Raw;
  std::map<std::string, std::vector<int>> ByName;
  LK_RECORD(Lists, LK_FIELD(Grid), LK_FIELD(Words), LK_FIELD(Pair), LK_FIELD(Raw),
            LK_FIELD(ByName));
};

TEST(Json, StringsKeysAndArraysReadInPlace) {
  // Escaped and unescaped text reach strings, keys and text forms alike; invalid UTF-8 and
  // unpaired surrogates become U+FFFD byte by byte, as before.
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> strings = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac\ud83d\ude00")", "A\u00e9\u20ac\U0001F600"},
      {R"("x\u0000y")", std::string("x\0y", 3)},
      {R"("\udc00")", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xc3\xa9 \xff\"", "\xc3\xa9 \xEF\xBF\xBD"},
      {"\"\\n\xff\"", "\n\xEF\xBF\xBD"},
      {R"("a long run of plain text, more than sixteen bytes, then \"an escape\" at the end")",
       "a long run of plain text, more than sixteen bytes, then \"an escape\" at the end"},
  };
  for (const Case& c : strings) {
    std::string got;
    ASSERT_FALSE(Unmarshal(c.in, got)) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
  // Keys: escaped spelling of a field name, keys out of declaration order, case folding after
  // an exact miss, and the last duplicate winning.
  Rules r;
  ASSERT_FALSE(Unmarshal(R"({"Fl\u0061g":true,"Small":7,"Na\u006de":"n","COUNT":2,"count":3,
                             "List":[1],"name":"m"})",
                         r));
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Small, 7);
  EXPECT_EQ(r.Name, "m");
  EXPECT_EQ(r.Count, 3);
  std::map<std::string, std::string> m;
  ASSERT_FALSE(Unmarshal(R"({"k\u00e9y":"v\ty","k":"\u0076"})", m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k\u00e9y", "v\ty"}, {"k", "v"}}));

  // Array lengths noted by the scan line up with the arrays decoded, past skipped and raw
  // arrays, through nesting and for fixed arrays.
  Lists l;
  l.Words = {"old"};
  // The skipped and raw arrays have lengths too. If those weren't stepped over, Grid, with 4 rows,
  // would be given the 2 of the outer skip array, and later lists would get wrong counts as well.
  ASSERT_FALSE(Unmarshal(R"({"skip":[[1,2,3],[4,5]],"Grid":[[1,2,3],[],[4],[5,6]],
      "Raw":[[7,8],[9,10,11]],"Pair":[1,2,3,4],"Words":["a","b","c"],
      "ByName":{"x":[1,2],"y":[]}})",
                         l));
  EXPECT_EQ(l.Grid, (std::vector<std::vector<int>>{{1, 2, 3}, {}, {4}, {5, 6}}));
  EXPECT_EQ(l.Words, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(l.Pair, (std::array<int, 2>{1, 2}));
  EXPECT_EQ(l.Raw.bytes(), "[[7,8],[9,10,11]]");
  EXPECT_EQ(l.ByName, (std::map<std::string, std::vector<int>>{{"x", {1, 2}}, {"y", {}}}));
  // Each list is reserved to its own length, never to another array's.
  for (const auto& row : l.Grid) EXPECT_EQ(row.capacity(), row.size());
  EXPECT_EQ(l.Grid.capacity(), l.Grid.size());
  EXPECT_EQ(l.Words.capacity(), l.Words.size());
  for (const auto& [k, list] : l.ByName) EXPECT_EQ(list.capacity(), list.size()) << k;
  Value v;
  ASSERT_FALSE(Unmarshal(R"([[1,2],{"a":[3,4,5]},[]])", v));
  EXPECT_EQ(v.String(), R"([[1,2],{"a":[3,4,5]},[]])");

  // A syntax error anywhere leaves the target as it was.
  r = Rules{};
  r.Name = "keep";
  // The brace comes where an element is due. Name and count precede it and are valid, yet neither
  // may be stored, so the syntax has to be checked to the end before the target is touched.
  EXPECT_TRUE(Unmarshal(R"({"Name":"new","count":1,"List":[1,2,})", r));
  EXPECT_EQ(r.Name, "keep");
  EXPECT_EQ(r.Count, 0);
}

TEST(Json, ScanAgreesWithReferenceReader) {
  // The fast scan and the reference reader accept exactly the same inputs.
  // clang-format off
  const std::vector<std::string> inputs = {
      "0", "-0", "-0.5e+10", "1E5", "[]", "{}", " [1, {\"a\": [true, false, null]}] ",
      "\"\\ud83d\\ude00\"", "\"\\udc00\"", std::string(400, '9'), "[1e400]", "\"\xff\"",
      "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\u12\"", "\"\\x\"", "01", "1.",
      ".5", "-", "+1", "1e", "1e+", "[1,]", "{\"a\":1,}", "{\"a\"}", "{1:2}", "[1 2]", "nul",
      "truex", "[true false]", "\"a", "\"\x01\"", "\"\t\"", std::string("[1]\0", 4),
      "[1]]", "{\"a\":1}}", "\v1", "1 2", "", "   ", "[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]",
      "{\"a\":{\"b\":[{}]}}"};
  // clang-format on
  for (const std::string& in : inputs) {
    bool scan = detail::Scan(in, 10000, nullptr);
    Error ref = detail::ReferenceCheck(in, 0, DecodeOptions{});
    // The scan answers yes or no while the reader returns an error, so the error is negated for
    // the comparison; its text is printed to show why the two disagree.
    EXPECT_EQ(scan, !ref) << in << ": " << ref.String();
  }
  // The limit itself is allowed: 100 nested arrays pass with a depth of 100 and 101 don't.
  EXPECT_TRUE(detail::Scan(std::string(100, '[') + std::string(100, ']'), 100, nullptr));
  EXPECT_FALSE(detail::Scan(std::string(101, '[') + std::string(101, ']'), 100, nullptr));
}

TEST(Json, DecodeErrorsNameFieldAndOffset) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Offsets count bytes from 0. In {"Name": 17} the brace, key, colon and space take 0 to 8, so
  // the value is at 9. Input that ends early reports its length, as the 10 for an unclosed "a.
  const std::vector<Case> cases = {
      {R"({"Name": 17})",
       "json: cannot unmarshal number into field Rules.Name of type string at offset 9"},
      {R"({"count":"x"})",
       "json: cannot unmarshal string into field Rules.count of type int at offset 9"},
      {R"({"List":[1,2,"three"]})",
       "json: cannot unmarshal string into field Rules.List[2] of type int at offset 13"},
      {R"({"Small":300})",
       "json: cannot unmarshal number 300 into field Rules.Small of type uint8 at offset 9"},
      {R"({"Small":-1})",
       "json: cannot unmarshal number -1 into field Rules.Small of type uint8 at offset 9"},
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into field Rules.count of type int at offset 9"},
      {R"({"count":99999999999})",
       "json: cannot unmarshal number 99999999999 into field Rules.count of type int at offset "
       "9"},
      {R"({"Flag":"true"})",
       "json: cannot unmarshal string into field Rules.Flag of type bool at offset 8"},
      {R"([1])", "json: cannot unmarshal array into value of type Rules at offset 0"},
      {R"({"Name":"a",})",
       "json: invalid character '}' looking for beginning of object key string at offset 12"},
      {R"({"Name" "a"})", "json: invalid character '\"' after object key at offset 8"},
      {R"({"Name":"a"} x)", "json: invalid character 'x' after top-level value at offset 13"},
      {R"({"Name":"a)", "json: unexpected end of JSON input at offset 10"},
      {"", "json: unexpected end of JSON input at offset 0"},
      {R"({"Name":tru})",
       "json: invalid character '}' looking for beginning of value at offset 11"},
      {"{\"Name\":\"a\x01\"}", "json: invalid character '\\x01' in string literal at offset 10"},
  };
  for (const Case& c : cases) {
    Rules r;
    Error err = Unmarshal(c.in, r);
    EXPECT_EQ(err.String(), c.want) << c.in;
  }
  // Nested records, maps and text forms name the path; causes stay reachable.
  Node n;
  Error err = Unmarshal(R"({"Host":{"OS":1}})", n);
  EXPECT_EQ(err.String(),
            "json: cannot unmarshal number into field Node.Host.OS of type string at offset 14");
  // zz passes the prefix check but isn't hex, so NodeKey's own message follows as the cause. The
  // path uses the JSON name key, not the member name Key.
  err = Unmarshal(R"({"Key":"nodekey:zz"})", n);
  EXPECT_EQ(err.String(),
            "json: cannot unmarshal string into field Node.key of type NodeKey at "
            "offset 7: key: bad hex");
  auto* te = As<UnmarshalTypeError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->offset, 7u);
  err = Unmarshal(R"({"Ports":{"70000":"x"}})", n);
  EXPECT_EQ(err.String(),
            "json: cannot unmarshal number 70000 into field Node.Ports of type "
            "uint16 at offset 10");
  // An error from Point's own UnmarshalJSON comes back as it is, with no path or offset added.
  err = Unmarshal(R"({"At":[1]})", n);
  EXPECT_EQ(err.String(), "point: want two numbers");
  std::vector<uint8_t> bytes;
  err = Unmarshal(R"("AAA*")", bytes);
  EXPECT_EQ(err.String(),
            "json: cannot unmarshal string into value of type []uint8 at offset 0: "
            "illegal base64 data at input byte 3");
}

TEST(Json, StringOption) {
  Golden g;
  ASSERT_FALSE(Unmarshal(R"({"str_num":"-12","str_bool":"false","str_f":"1e3"})", g));
  EXPECT_EQ(g.StrNum, -12);
  EXPECT_EQ(g.StrF, 1000);
  Error err = Unmarshal(R"({"str_num":"12x"})", g);
  EXPECT_EQ(err.String(),
            "json: invalid use of ,string struct tag, trying to unmarshal \"12x\" "
            "into int64 at offset 11");
  // A bare number is refused, since the string option demands the quoted form.
  EXPECT_TRUE(Unmarshal(R"({"str_num":12})", g));
}

TEST(Json, LimitsHoldAgainstHostileInput) {
  // Depth bombs: refused with an error, never a crash, for records and generic values.
  for (size_t depth : {size_t(10001), size_t(200000)}) {
    // The brackets are never closed, yet the error must be about depth: the limit is met before
    // the end of input is.
    std::string bomb(depth, '[');
    Value v;
    Error err = Unmarshal(bomb, v);
    ASSERT_TRUE(err);
    EXPECT_NE(err.String().find("exceeded max depth"), std::string::npos) << err.String();
    EXPECT_FALSE(Valid(bomb));
  }
  std::string nest;
  for (int i = 0; i < 9000; i++) nest += R"({"Parent":)";
  nest += "{}";
  for (int i = 0; i < 9000; i++) nest += "}";
  Node n;
  Error err = Unmarshal(nest, n);  // within max_depth; the stack budget may refuse it
  if (err) {
    EXPECT_NE(err.String().find("exceeded max depth"), std::string::npos);
  }
  DecodeOptions small;
  // With a limit of 3 the fourth bracket, at offset 3, is the one refused.
  small.max_depth = 3;
  Value v;
  EXPECT_FALSE(Unmarshal("[[[1]]]", v, small));
  EXPECT_EQ(Unmarshal("[[[[1]]]]", v, small).String(), "json: exceeded max depth at offset 3");
  small.max_bytes = 4;
  EXPECT_TRUE(Unmarshal("[1,2]", v, small));

  // Huge numbers are valid JSON: kept as text by Value, range errors for typed targets.
  std::string huge(400, '9');
  ASSERT_FALSE(Unmarshal("[" + huge + ",1e400,-0.5e-999]", v));
  EXPECT_EQ(v.AsArray()[0].AsNumber().text, huge);
  EXPECT_EQ(v.AsArray()[1].AsNumber().text, "1e400");
  EXPECT_EQ(Marshal(v).value(), "[" + huge + ",1e400,-0.5e-999]");
  EXPECT_TRUE(Valid("1e400"));
  double d;
  EXPECT_EQ(Unmarshal("1e400", d).String(),
            "json: cannot unmarshal number 1e400 into value of type float64 at offset 0");
  int64_t i64;
  EXPECT_TRUE(Unmarshal(huge, i64));
  // The smallest int64 has a magnitude of 2^63, which doesn't fit as a positive int64, so a reader
  // that parsed the digits as one and negated them later would refuse it. Without the minus sign
  // the same digits must fail.
  EXPECT_FALSE(Unmarshal("-9223372036854775808", i64));
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_TRUE(Unmarshal("9223372036854775808", i64));
}

TEST(Json, NumbersReadAsGoReadsThem) {
  // A float too small for its type reads as zero of its sign; too large is a range error.
  struct FloatCase {
    std::string in;
    bool ok;
    double want;
  };
  // 4.9e-324 is the smallest double above zero. -2.4703282292062327e-324 is in size just under
  // half of that and rounds to -0, while 1.8e308 is just above the largest double, about
  // 1.797e308.
  const std::vector<FloatCase> doubles = {
      {"1e-400", true, 0},          {"-2.4703282292062327e-324", true, -0.0},
      {"123e-330", true, 0},        {"0.00001e-999999999999", true, 0},
      {"4.9e-324", true, 4.9e-324}, {"1.8e308", false, 0},
      {"-1e400", false, 0},
  };
  for (const FloatCase& c : doubles) {
    // The 7 marks the target as untouched: after a range error it must still be there.
    double d = 7;
    Error err = Unmarshal(c.in, d);
    EXPECT_EQ(!err, c.ok) << c.in << ": " << err.String();
    EXPECT_EQ(d, c.ok ? c.want : 7) << c.in;
    if (c.ok) {
      // -0.0 == 0 holds, so the sign has to be checked on its own.
      EXPECT_EQ(std::signbit(d), std::signbit(c.want)) << c.in;
    }
  }
  float f = 7;
  // The smallest float is about 1.4e-45, and 7e-46 is just under half of it, so the result is -0.
  // As a double the number wouldn't be zero, so rounding has to follow the target type.
  ASSERT_FALSE(Unmarshal("-7e-46", f));
  EXPECT_TRUE(f == 0 && std::signbit(f));
  f = 7;
  EXPECT_TRUE(Unmarshal("1e39", f));
  EXPECT_EQ(f, 7);

  // An integer target refuses fractions and exponents and keeps its value.
  for (std::string in : {"1e2", "1.0", "-0", "2.5E+1"}) {
    Rules r;
    r.Small = 9;
    Error err = Unmarshal(R"({"Small":)" + in + "}", r);
    EXPECT_EQ(err.String(), "json: cannot unmarshal number " + in +
                                " into field Rules.Small of type uint8 at offset 9");
    EXPECT_EQ(r.Small, 9) << in;
  }
}

TEST(Json, EncodeErrorsAndOptions) {
  EXPECT_EQ(Marshal(std::nan("")).error().String(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(std::vector<double>{1, -INFINITY}).error().String(),
            "json: unsupported value: -Inf");
  // Raw text is checked when it is written, as broken bytes would spoil the document around them;
  // an empty raw message becomes null.
  EXPECT_EQ(Marshal(RawMessage("{bad")).error().String(), "json: invalid raw JSON value");
  EXPECT_EQ(Marshal(RawMessage()).value(), "null");
  EncodeOptions plain;
  plain.escape_html = false;
  EXPECT_EQ(Marshal(std::map<std::string, std::string>{{"<k>", "a&b"}}, plain).value(),
            R"({"<k>":"a&b"})");
  EXPECT_EQ(Marshal(std::map<std::string, std::string>{{"<k>", "a&b"}}).value(),
            R"({"\u003ck\u003e":"a\u0026b"})");
}

TEST(Json, ValidCompactIndent) {
  EXPECT_TRUE(Valid(" {\"a\" : [1, 2.5e3, \"x\\\"y\"], \"b\": null} "));
  for (const char* bad : {"", "{", "[1,]", "01", "1.", "\"\\x\"", "nul", "{\"a\"}", "[1] [2]",
                          "NaN", "'a'", "[1,2", "\"\x01\""}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
  std::string out;
  // Spaces inside strings belong to the data and stay; only those between tokens go.
  ASSERT_FALSE(Compact(out, " { \"a b\" : [ 1 , \" x \" ] } "));
  EXPECT_EQ(out, R"({"a b":[1," x "]})");
  out.clear();
  ASSERT_FALSE(Indent(out, R"({"a":[1,{}],"b":{"c":"d"}})", "", "  "));
  EXPECT_EQ(out, "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": \"d\"\n  }\n}");
  EXPECT_TRUE(Compact(out, "{"));
}

TEST(Json, DecoderStreamsValues) {
  Decoder dec(R"({"Name":"a"} {"Name":"b"}[1]"s"7 true)");
  Rules r;
  ASSERT_FALSE(dec.Decode(r));
  EXPECT_EQ(r.Name, "a");
  ASSERT_FALSE(dec.Decode(r));
  EXPECT_EQ(r.Name, "b");
  // Two objects of 12 bytes and the space between them: 12 + 1 + 12 = 25.
  EXPECT_EQ(dec.InputOffset(), 25u);
  std::vector<int> list;
  ASSERT_FALSE(dec.Decode(list));
  std::string s;
  ASSERT_FALSE(dec.Decode(s));
  int n = 0;
  ASSERT_FALSE(dec.Decode(n));
  EXPECT_EQ(n, 7);
  bool b = false;
  ASSERT_FALSE(dec.Decode(b));
  EXPECT_TRUE(b);
  // Input given to the constructor counts as complete: its end is reported as ErrEOF with no call
  // to Finish, while a Decoder that is fed says ErrNeedMore.
  EXPECT_EQ(dec.Decode(b), ErrEOF);

  // Fed byte by byte: values appear once complete; a number waits for the byte after it.
  Decoder inc;
  // The brace inside the string must not end the object. 42 comes out only when the space after it
  // is fed, since until then another digit could follow.
  std::string stream = R"({"Name":"x}"} 42 ["a"])";
  std::vector<std::string> got;
  for (char c : stream) {
    inc.Feed(std::string_view(&c, 1));
    Value v;
    Error err = inc.Decode(v);
    if (err == ErrNeedMore) continue;
    ASSERT_FALSE(err) << err.String();
    got.push_back(Marshal(v).value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"Name":"x}"})", "42", R"(["a"])"}));
  Value v;
  inc.Finish();
  EXPECT_EQ(inc.Decode(v), ErrEOF);

  // Strings long enough for the wide scan, with braces, escaped quotes and backslashes in them,
  // cut anywhere (after a backslash too): the same values whatever the cut.
  const std::vector<std::string> parts = {
      R"({"k":"a long text with } and ] and \" inside \\","l":["\\\"{[ x","\u00e9\\"]})",
      R"("just a string, long enough \" to need two blocks \\")", R"([{"":"}"}])"};
  std::vector<std::string> want;
  std::string joined;
  for (const auto& p : parts) {
    Value v;
    ASSERT_FALSE(Unmarshal(p, v)) << p;
    // The expected text comes from reading the whole value at once, so a difference later on can
    // only stem from the cutting.
    want.push_back(Marshal(v).value());
    joined += p + "\n";
  }
  for (size_t cut = 0; cut <= joined.size(); cut++) {
    Decoder d;
    std::vector<std::string> got;
    // Collects the values that are ready and returns the error that ended them, so the caller can
    // tell ErrNeedMore from ErrEOF.
    auto drain = [&] {
      Value v;
      Error err;
      while (!(err = d.Decode(v))) got.push_back(Marshal(v).value());
      return err;
    };
    d.Feed(joined.substr(0, cut));
    EXPECT_EQ(drain(), ErrNeedMore) << "cut at " << cut;
    d.Feed(joined.substr(cut));
    d.Finish();
    EXPECT_EQ(drain(), ErrEOF) << "cut at " << cut;
    EXPECT_EQ(got, want) << "cut at " << cut;
  }

  // Fed in pieces of every small size: a value cut many times is scanned on where the last
  // piece ended, inside a string or after a backslash too.
  for (size_t step = 1; step <= 7; step++) {
    Decoder d;
    std::vector<std::string> got;
    // substr shortens the last piece. Finish isn't needed here, as each value ends with a bracket,
    // brace or quote of its own.
    for (size_t at = 0; at < joined.size(); at += step) {
      d.Feed(joined.substr(at, step));
      Value v;
      Error err;
      while (!(err = d.Decode(v))) got.push_back(Marshal(v).value());
      ASSERT_EQ(err, ErrNeedMore) << "step " << step << " at " << at;
    }
    EXPECT_EQ(got, want) << "step " << step;
  }

  Decoder late;
  late.Feed("[1,2");
  EXPECT_EQ(late.Decode(v), ErrNeedMore);
  // The bracket completes the array, but 42 might be the start of a longer number; Finish settles
  // that it isn't.
  late.Feed("] 42");
  ASSERT_FALSE(late.Decode(v));
  EXPECT_EQ(late.Decode(v), ErrNeedMore);
  late.Finish();
  ASSERT_FALSE(late.Decode(v));
  EXPECT_EQ(v.AsNumber().text, "42");

  // Offsets in errors count from the start of the stream; a syntax error is final.
  Decoder bad(R"({"count":1} {"count":"x"} {"count":})");
  // The second object starts at 12 and its value 9 bytes on, at 21; the third starts at 26, so its
  // brace is at 35. A type error uses up its value, and reading goes on with the next.
  ASSERT_FALSE(bad.Decode(r));
  EXPECT_EQ(bad.Decode(r).String(),
            "json: cannot unmarshal string into field Rules.count of type int at offset 21");
  Error err = bad.Decode(r);
  EXPECT_EQ(err.String(),
            "json: invalid character '}' looking for beginning of value at offset 35");
  EXPECT_EQ(bad.Decode(r), err);
}

}  // namespace
}  // namespace base::json
