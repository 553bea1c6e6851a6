// The codec against its references: python3-cbor2's canonical encoder for what we write,
// libcbor for reading it back, RFC 8949 Appendix A for what the decoder takes and refuses, and
// the decoder's limits one by one.
#include "base/cbor/cbor.h"
#include "base/cbor/record.h"

#include <cbor.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/cbor/cbor2_test.h"
#include "base/encoding.h"

namespace base::cbor {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(s.substr(at, nl - at));
  }
  out.push_back(s.substr(at));
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
  return s;
}

Bytes hex(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != ' ') t += c;
  auto b = HexDecode(t);
  EXPECT_TRUE(b) << s;
  return b ? *b : Bytes{};
}

// libcbor's view of an item in diagnostic notation.
std::string diag(const cbor_item_t* it) {
  switch (cbor_typeof(it)) {
    case CBOR_TYPE_UINT:
      return std::to_string(cbor_get_int(it));
    case CBOR_TYPE_BYTESTRING:
      return "h'" +
             HexEncode(
                 std::span<const uint8_t>(cbor_bytestring_handle(it), cbor_bytestring_length(it))) +
             "'";
    case CBOR_TYPE_STRING:
      return "\"" +
             std::string(reinterpret_cast<const char*>(cbor_string_handle(it)),
                         cbor_string_length(it)) +
             "\"";
    case CBOR_TYPE_ARRAY: {
      std::string s = "[";
      for (size_t i = 0; i < cbor_array_size(it); i++) {
        if (i) s += ", ";
        cbor_item_t* e = cbor_array_get(it, i);
        s += diag(e);
        cbor_decref(&e);
      }
      return s + "]";
    }
    case CBOR_TYPE_MAP: {
      std::string s = "{";
      cbor_pair* p = cbor_map_handle(it);
      for (size_t i = 0; i < cbor_map_size(it); i++) {
        if (i) s += ", ";
        s += diag(p[i].key) + ": " + diag(p[i].value);
      }
      return s + "}";
    }
    case CBOR_TYPE_FLOAT_CTRL:
      if (cbor_is_null(it)) return "null";
      return "simple";
    default:
      return "?";
  }
}

// What libcbor reads from b: its diagnostic form, or an error mark when it fails or does not
// take all of b.
std::string libcborRead(const Bytes& b) {
  cbor_load_result res;
  cbor_item_t* it = cbor_load(b.data(), b.size(), &res);
  if (!it) return "error";
  std::string s = res.read == b.size() ? diag(it) : "short";
  cbor_decref(&it);
  return s;
}

TEST(CBOR, WritesWhatReferenceEncodersAgreeOn) {
  struct Case {
    std::function<void(Bytes&)> put;
    std::string py;    // the same value for cbor2.dumps(canonical=True)
    std::string diag;  // what libcbor reads back
  } cases[] = {
      {[](Bytes& o) { PutHead(o, kUint, 0); }, "0", "0"},
      {[](Bytes& o) { PutHead(o, kUint, 23); }, "23", "23"},
      {[](Bytes& o) { PutHead(o, kUint, 24); }, "24", "24"},
      {[](Bytes& o) { PutHead(o, kUint, 255); }, "255", "255"},
      {[](Bytes& o) { PutHead(o, kUint, 256); }, "256", "256"},
      {[](Bytes& o) { PutHead(o, kUint, 65535); }, "65535", "65535"},
      {[](Bytes& o) { PutHead(o, kUint, 65536); }, "65536", "65536"},
      {[](Bytes& o) { PutHead(o, kUint, 0xffffffff); }, "4294967295", "4294967295"},
      {[](Bytes& o) { PutHead(o, kUint, 0x100000000); }, "4294967296", "4294967296"},
      {[](Bytes& o) { PutHead(o, kUint, UINT64_MAX); }, "18446744073709551615",
       "18446744073709551615"},
      {[](Bytes& o) { PutBytes(o, {}); }, "bytes()", "h''"},
      {[](Bytes& o) { PutBytes(o, Bytes(24, 0xab)); }, "bytes([0xab]*24)",
       "h'abababababababababababababababababababababababab'"},
      {[](Bytes& o) { PutBytes(o, Bytes(300, 1)); }, "bytes([1]*300)", ""},
      {[](Bytes& o) { PutText(o, ""); }, "\"\"", "\"\""},
      {[](Bytes& o) { PutText(o, "\xc3\xbc\xe6\xb0\xb4"); }, "\"\\u00fc\\u6c34\"",
       "\"\xc3\xbc\xe6\xb0\xb4\""},
      {[](Bytes& o) { PutText(o, std::string(24, 'x')); }, "\"x\"*24", ""},
      {[](Bytes& o) { o.push_back(kNull); }, "None", "null"},
      {[](Bytes& o) { PutTextMap(o, {}); }, "{}", "{}"},
      // Canonical order sorts encoded keys: shorter first, then bytewise (so "b" < "aa").
      {[](Bytes& o) {
         PutTextMap(o, {{"aa", "1"}, {"b", "2"}, {"B", ""}, {"ab", "3"}});
       },
       "{\"aa\":\"1\",\"b\":\"2\",\"B\":\"\",\"ab\":\"3\"}",
       "{\"B\": \"\", \"b\": \"2\", \"aa\": \"1\", \"ab\": \"3\"}"},
      // A record: integer keys in ascending order, 23 after 7, nested lists and maps.
      {[](Bytes& o) {
         PutHead(o, kMap, 4);
         PutHead(o, kUint, 1);
         PutHead(o, kUint, 5);
         PutHead(o, kUint, 7);
         PutHead(o, kArray, 2);
         PutBytes(o, Bytes{1, 2});
         o.push_back(kNull);
         PutHead(o, kUint, 12);
         PutTextMap(o, {{"k", "v"}});
         PutHead(o, kUint, 23);
         PutHead(o, kArray, 1);
         PutHead(o, kMap, 1);
         PutHead(o, kUint, 1);
         PutHead(o, kUint, 1000);
       },
       "{23:[{1:1000}],12:{\"k\":\"v\"},1:5,7:[bytes([1,2]),None]}",
       "{1: 5, 7: [h'0102', null], 12: {\"k\": \"v\"}, 23: [{1: 1000}]}"},
  };
  std::string script = "import cbor2\nfor v in [";
  for (const auto& c : cases) script += c.py + ",";
  script += "]: print(cbor2.dumps(v, canonical=True).hex())";
  const std::vector<std::string> want = lines(testing::Python(script));
  ASSERT_EQ(want.size(), std::size(cases)) << join(want);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].py);
    Bytes got;
    cases[i].put(got);
    EXPECT_EQ(HexEncode(got), want[i]);
    const std::string read = libcborRead(got);
    EXPECT_NE(read, "error");
    EXPECT_NE(read, "short");
    if (!cases[i].diag.empty()) EXPECT_EQ(read, cases[i].diag);
    // Our reader walks all of it.
    Reader r{got};
    EXPECT_EQ(r.Skip(1), nullptr);
    EXPECT_EQ(r.off, got.size());
  }
}

// Walks one item of any kind with the decoder's rules, as an unknown field's value is walked.
Error walk(const Bytes& b) {
  Reader r{b};
  if (Error err = r.Skip(1)) return err;
  if (r.off != b.size()) return NewError("trailing bytes");
  return nullptr;
}

// Walks a record whose every field value is walked like an unknown one.
Error walkRecord(const Bytes& b) {
  Reader r{b};
  return r.Record(1, "a record", [&](uint64_t) { return r.Skip(2); });
}

std::string nest(std::string_view open, int n, std::string_view inner) {
  std::string s;
  for (int i = 0; i < n; i++) s += open;
  return s + std::string(inner);
}

TEST(CBOR, DecoderTakesPlainItemsAndRefusesTheRest) {
  const std::string indefinite = "cbor: indefinite-length items are not allowed";
  const std::string tags = "cbor: tags are not allowed";
  const std::string floats = "cbor: floating-point numbers are not allowed";
  const std::string depth = "cbor: exceeded max nesting level";
  const std::string utf8 = "cbor: invalid UTF-8 string";
  const std::string trunc = "cbor: unexpected end of input";
  struct Case {
    std::string in;
    std::string err;  // empty: decodes
  } cases[] = {
      // RFC 8949 Appendix A: integers, strings, arrays, maps and simple values decode.
      {"00", ""},
      {"17", ""},
      {"1818", ""},
      {"1903e8", ""},
      {"1a000f4240", ""},
      {"1b000000e8d4a51000", ""},
      {"1bffffffffffffffff", ""},
      {"20", ""},
      {"3bffffffffffffffff", ""},
      {"3903e7", ""},
      {"f4", ""},
      {"f5", ""},
      {"f6", ""},
      {"f7", ""},
      {"f0", ""},
      {"f8ff", ""},
      {"40", ""},
      {"4401020304", ""},
      {"60", ""},
      {"6449455446", ""},
      {"62c3bc", ""},
      {"63e6b0b4", ""},
      {"64f0908591", ""},
      {"80", ""},
      {"83010203", ""},
      {"8301820203820405", ""},
      {"98190102030405060708090a0b0c0d0e0f101112131415161718181819", ""},
      {"a0", ""},
      {"a201020304", ""},
      {"a2 0100 0100", "cbor: found duplicate map key 1"},
      {"81 a2 6161 00 7801 61 00", "cbor: found duplicate map key \"a\""},
      {"a2 4100 00 4101 00", ""},
      {"a26161016162820203", ""},
      {"a56161614161626142616361436164614461656145", ""},
      // Appendix A's tagged items.
      {"c074323031332d30332d32315432303a30343a30305a", tags},
      {"c11a514b67b0", tags},
      {"c1fb41d452d9ec200000", tags},
      {"d74401020304", tags},
      {"d818456449455446", tags},
      {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", tags},
      {"c249010000000000000000", tags},
      // Appendix A's floats, every width.
      {"f90000", floats},
      {"f98000", floats},
      {"f93c00", floats},
      {"fb3ff199999999999a", floats},
      {"f97bff", floats},
      {"fa47c35000", floats},
      {"fb7e37e43c8800759c", floats},
      {"f97c00", floats},
      {"f97e00", floats},
      {"fa7f800000", floats},
      {"fbfff0000000000000", floats},
      {"82 01 f93c00", floats},
      // Appendix A's indefinite-length items.
      {"5f42010243030405ff", indefinite},
      {"7f657374726561646d696e67ff", indefinite},
      {"9fff", indefinite},
      {"9f018202039f0405ffff", indefinite},
      {"83018202039f0405ff", indefinite},
      {"bf61610161629f0203ffff", indefinite},
      {"826161bf61626163ff", indefinite},
      // Reserved additional information and a lone break.
      {"1c", "cbor: invalid additional information"},
      {"5d", "cbor: invalid additional information"},
      {"ff", indefinite},
      // Containers nested 16 deep decode; 17 fail, arrays and maps alike.
      {nest("81", 15, "80"), ""},
      {nest("81", 16, "80"), depth},
      {nest("a101", 15, "a0"), ""},
      {nest("a101", 16, "a0"), depth},
      {nest("81", 15, "8101"), ""},  // scalars add no level
      // Bad UTF-8: a stray continuation, an overlong form, a surrogate, a cut sequence.
      {"6180", utf8},
      {"62c080", utf8},
      {"63eda080", utf8},
      {"62e6b0", utf8},
      {"a1 62c328 00", utf8},
      // Lengths beyond the input, up to the largest, are refused before anything is taken.
      {"5b ffffffffffffffff", trunc},
      {"7a 00010000 61", trunc},
      {"9b ffffffffffffffff", "cbor: exceeded max number of elements"},
      {"bb ffffffffffffffff", "cbor: exceeded max number of key-value pairs"},
      {"4201", trunc},
      {"19 01", trunc},
      {"", trunc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Error err = walk(hex(c.in));
    EXPECT_EQ(err ? err.String() : "", c.err);
  }
}

TEST(CBOR, ElementAndPairLimits) {
  auto array = [](uint64_t n) {
    Bytes b;
    PutHead(b, kArray, n);
    b.insert(b.end(), n, 0);
    return b;
  };
  auto map = [](uint64_t n) {
    Bytes b;
    PutHead(b, kMap, n);
    for (uint64_t i = 0; i < n; i++) {
      PutHead(b, kUint, i);
      b.push_back(0);
    }
    return b;
  };
  EXPECT_EQ(walk(array(kMaxArray)), nullptr);
  EXPECT_EQ(walk(array(kMaxArray + 1)).String(), "cbor: exceeded max number of elements");
  EXPECT_EQ(walk(map(kMaxMap)), nullptr);
  EXPECT_EQ(walk(map(kMaxMap + 1)).String(), "cbor: exceeded max number of key-value pairs");
  EXPECT_EQ(walkRecord(map(kMaxMap)), nullptr);
  EXPECT_EQ(walkRecord(map(kMaxMap + 1)).String(), "cbor: exceeded max number of key-value pairs");
  // libcbor agrees the limits' edges are well-formed.
  EXPECT_EQ(libcborRead(array(kMaxArray)).substr(0, 3), "[0,");
  EXPECT_EQ(libcborRead(map(kMaxMap)).substr(0, 5), "{0: 0");
}

TEST(CBOR, RecordKeys) {
  struct Case {
    std::string in;
    std::string err;
    std::string fields;  // the keys handed to the record, in order
  } cases[] = {
      {"a3 0101 0202 1817 03", "", "1 2 23"},
      // Out of order and longer than needed: taken as they come.
      {"a2 1817 00 1801 00", "", "23 1"},
      // Null leaves a field absent; other keys belong to no field.
      {"a4 01f6 6161 00 20 00 02 00", "", "2"},
      {"a2 0100 0100", "cbor: found duplicate map key 1", "1"},
      {"a2 0100 1801 00", "cbor: found duplicate map key 1", "1"},
      {"a2 0100 f6", "cbor: unexpected end of input", "1"},
      {"81 00", "cbor: cannot unmarshal into a record", ""},
      {"bf 0100 ff", "cbor: indefinite-length items are not allowed", ""},
      {"a1 01 c100", "cbor: tags are not allowed", "1"},
      // Keys no field takes may not repeat either, in any head form, nor may those of a map
      // inside a value no field takes.
      {"a4 0103 02f6 6161 00 6161 00", "cbor: found duplicate map key \"a\"", "1"},
      {"a3 0103 6161 00 7801 61 00", "cbor: found duplicate map key \"a\"", "1"},
      {"a3 20 00 0100 3800 00", "cbor: found duplicate map key", "1"},
      {"a2 0100 6161 a2 0000 0000", "cbor: found duplicate map key 0", "1"},
      {"a2 81 00 00 81 1800 00", "cbor: found duplicate map key", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes b = hex(c.in);
    Reader r{b};
    std::vector<std::string> seen;
    Error err = r.Record(1, "a record", [&](uint64_t k) {
      seen.push_back(std::to_string(k));
      return r.Skip(2);
    });
    EXPECT_EQ(err ? err.String() : "", c.err);
    EXPECT_EQ(join(seen), c.fields);
  }
}

TEST(CBOR, TextMap) {
  std::map<std::string, std::string> m;
  const Bytes good = hex("a2 6162 f6 6161 6178");
  Reader r{good};
  ASSERT_EQ(r.TextMap(1, m), nullptr);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}}));
  struct Case {
    std::string in, err;
  } bad[] = {
      {"a2 6161 60 6161 60", "cbor: found duplicate map key \"a\""},
      {"a1 01 60", "cbor: cannot unmarshal into a text key"},
      {"a1 6161 01", "cbor: cannot unmarshal into a text value"},
      {"a1 6161 61ff", "cbor: invalid UTF-8 string"},
      {"81 60", "cbor: cannot unmarshal into a map of text"},
  };
  for (const auto& c : bad) {
    std::map<std::string, std::string> out;
    const Bytes b = hex(c.in);
    Reader br{b};
    EXPECT_EQ(br.TextMap(1, out).String(), c.err) << c.in;
  }
  const Bytes empty = hex("a0");
  Reader deep{empty};
  EXPECT_EQ(deep.TextMap(kMaxDepth + 1, m).String(), "cbor: exceeded max nesting level");
}

}  // namespace
}  // namespace base::cbor

namespace base::cbor {
namespace {

enum class Kind : uint8_t {};

struct Inner {
  std::vector<uint8_t> B;
  std::shared_ptr<Inner> Next;
  LK_CBOR(Inner, "test.Inner", LK_CBOR_FIELD(1, B, kOmitEmpty),
          LK_CBOR_FIELD(2, Next, kOmitAbsent));
};

struct Outer {
  Kind K{};
  std::optional<std::vector<uint8_t>> Always;
  std::optional<uint64_t> Absent;
  uint64_t Zero = 0;
  std::optional<std::map<std::string, std::string>> Meta;
  std::vector<Inner> List;
  std::string Text;
  LK_CBOR(Outer, "test.Outer", LK_CBOR_NAMED(1, K, kAlways, "test.Kind"),
          LK_CBOR_FIELD(2, Always, kAlways), LK_CBOR_FIELD(3, Absent, kOmitAbsent),
          LK_CBOR_FIELD(4, Zero, kOmitEmpty), LK_CBOR_FIELD(7, Meta, kOmitEmpty),
          LK_CBOR_FIELD(12, List, kOmitEmpty), LK_CBOR_FIELD(23, Text, kAlways));
};

TEST(CBORRecord, PresenceNestingAndErrors) {
  Outer o;
  o.K = Kind(7);
  o.Meta.emplace();  // empty: left out
  // Absent always-written fields are null; absent and zero optional ones are left out.
  EXPECT_EQ(Encode(o), hex("a3 0107 02f6 1760"));
  o.Absent = 0;  // present zero is written
  o.Zero = 300;
  o.Always = std::vector<uint8_t>{};
  o.List = {Inner{{1}, std::make_shared<Inner>(Inner{{2}, nullptr})}, Inner{}};
  o.Text = "t";
  const std::vector<uint8_t> b = Encode(o);
  EXPECT_EQ(HexEncode(b),
            testing::Python("import cbor2; print(cbor2.dumps({1:7,2:bytes(),3:0,4:300,"
                            "12:[{1:bytes([1]),2:{1:bytes([2])}},{}],23:\"t\"}, "
                            "canonical=True).hex())"));
  Outer back;
  ASSERT_EQ(Decode(b, back), nullptr);
  EXPECT_EQ(Encode(back), b);
  ASSERT_NE(back.List[0].Next, nullptr);
  EXPECT_EQ(back.List[0].Next->B, std::vector<uint8_t>{2});

  struct Case {
    std::string in, err;
  } bad[] = {
      {"a1 01 190100", "cbor: 256 overflows test.Kind"},
      {"a1 02 60", "cbor: cannot unmarshal into a byte string"},
      {"a1 0c a0", "cbor: cannot unmarshal into a list"},
      {"a1 0c 81 80", "cbor: cannot unmarshal into test.Inner"},
      {"a1 17 41 00", "cbor: cannot unmarshal into a text string"},
      {"a1 01 07 00", "cbor: extraneous data"},
      {"a0 00", "cbor: extraneous data"},
  };
  for (const auto& c : bad) {
    Outer v;
    EXPECT_EQ(Decode(hex(c.in), v).String(), c.err) << c.in;
  }
  // A chain of nested records 16 deep decodes; one deeper is refused.
  auto chain = [](int n) {
    std::string s;
    for (int i = 1; i < n; i++) s += "a1 02";
    return s + "a0";
  };
  Inner in;
  EXPECT_EQ(Decode(hex(chain(16)), in), nullptr);
  Inner in2;
  EXPECT_EQ(Decode(hex(chain(17)), in2).String(), "cbor: exceeded max nesting level");
}

}  // namespace
}  // namespace base::cbor
