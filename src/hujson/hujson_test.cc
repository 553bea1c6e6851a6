/*
 * Checks parsing, packing, standardizing, cloning and literal decoding by comparing exact error
 * texts, byte offsets and output bytes on small inputs. Parse takes a mutable span and builds a
 * tree of slices into it, so inputs are held in named strings that stay alive and unmoved while
 * the tree is used. Standardize also overwrites comments in its input, so the test that compares a
 * document before and after gives each call its own copy. That test also feeds the result to the
 * external jq program, which must be installed for it to pass.
 */
#include "hujson/hujson.h"
#include "testing/tmpdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace hujson {
namespace {

// Takes the text by value because Parse needs a mutable buffer and the table entries are const.
// Returning text rather than the result also means no tree outlives this local copy. Real errors
// start with "hujson: ", so "<ok>" can't be mistaken for one.
std::string ParseError(std::string in) {
  base::Result<Value> v = Parse(in);
  return v ? std::string("<ok>") : v.error().String();
}

TEST(Parse, ErrorsAndPositions) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "line 1, column 1: parsing value: unexpected EOF"},
      {"  \n ", "line 2, column 2: parsing value: unexpected EOF"},
      {"// c", "line 1, column 1: parsing comment: unexpected EOF"},
      {"1 /* x", "line 1, column 3: parsing comment: unexpected EOF"},
      {"/* \xff */1", "line 1, column 1: invalid UTF-8 in comment"},
      {"1 // \xff\n", "line 1, column 3: invalid UTF-8 in comment"},
      {"// a\xe2\x80\xa8\n1", "line 1, column 5: invalid character '\\u2028' in line comment"},
      // Unterminated: a separator anywhere in the rest of the input is reported.
      {"1 // x\r\xe2\x80\xa9", "line 1, column 8: invalid character '\\u2029' in line comment"},
      {"[,]", "line 1, column 2: invalid character ',' at start of value"},
      {"[1 2]", "line 1, column 4: invalid character '2' after array value (expecting ',' or ']')"},
      {"{\"a\":1,]", "line 1, column 8: invalid character ']' at start of value"},
      {"{\"a\":]", "line 1, column 6: invalid character ']' at start of value"},
      {"[}", "line 1, column 2: invalid character '}' at start of value"},
      {"]", "line 1, column 1: invalid character ']' at start of value"},
      {"{1:2}", "line 1, column 2: invalid character '1' at start of object name"},
      {"{ {}:2}", "line 1, column 3: invalid character '{' at start of object name"},
      {"{\"a\" 1}", "line 1, column 6: invalid character '1' after object name"},
      {"{\"a\":1 2}",
       "line 1, column 8: invalid character '2' after object value (expecting ',' or '}')"},
      {"\"abc", "line 1, column 5: parsing string: unexpected EOF"},
      {"\"ab\\", "line 1, column 5: parsing string: unexpected EOF"},
      {"[1", "line 1, column 3: parsing array after value: unexpected EOF"},
      {"{\"a\"", "line 1, column 5: parsing object after name: unexpected EOF"},
      {"{\"a\":1", "line 1, column 7: parsing object after value: unexpected EOF"},
      {"1 2", "line 1, column 3: invalid character '2' after top-level value"},
      {"1 /x", "line 1, column 3: invalid character '/' after top-level value"},
      {"\n\nx", "line 3, column 1: invalid literal: x"},
      {"[True]", "line 1, column 2: invalid literal: True"},
      {"NaN", "line 1, column 1: invalid literal: NaN"},
      {"+1", "line 1, column 1: invalid literal: +1"},
      {"01", "line 1, column 1: invalid literal: 01"},
      {"1.", "line 1, column 1: invalid literal: 1."},
      {"0x10", "line 1, column 1: invalid literal: 0x10"},
      {"\"a\tb\"", "line 1, column 1: invalid literal: \"a\tb\""},
      {"\"\\x\"", "line 1, column 1: invalid literal: \"\\x\""},
      {"\"\xff\"", "line 1, column 1: invalid literal: \"\xff\""},
      // The quoted character: undecodable bytes, printable characters, escapes.
      {"\xff", "line 1, column 1: invalid character '\\xff' at start of value"},
      {"'", "line 1, column 1: invalid character '\\'' at start of value"},
      {"\\", "line 1, column 1: invalid character '\\\\' at start of value"},
      {"\xc3\xa9", "line 1, column 1: invalid character '\xc3\xa9' at start of value"},
      {"\x01", "line 1, column 1: invalid character '\\u0001' at start of value"},
      {"\xc2\xa0", "line 1, column 1: invalid character '\\u00a0' at start of value"},
      {"\xf3\xa0\x80\x81", "line 1, column 1: invalid character '\\U000e0001' at start of value"},
      {"\xf0\x9f\x98\x80",
       "line 1, column 1: invalid character '\xf0\x9f\x98\x80' at start of value"},
      {"[1,\n  \n  #]", "line 3, column 3: invalid character '#' at start of value"},
      {std::string(1001, '['), "line 1, column 1001: exceeded max depth"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseError(c.in), "hujson: " + c.want) << c.in;
  }
}

// Several inputs sit next to a refused one: U+2028 is allowed in a block comment though not in a
// line comment, and 1000 nested arrays are exactly the depth limit. A lone surrogate escape is
// also a valid literal.
TEST(Parse, Accepts) {
  for (std::string in : std::initializer_list<std::string>{
           "// c\n{}",
           "[1,]",
           "[ ]",
           "{}",
           "/* \xe2\x80\xa8 */1",
           "\"\\ud800\"",
           "-0.5e+10",
           "{\"a\":[1,{\"b\":null,},],/**/}",
           "\t\r\n true \n",
           std::string(1000, '[') + std::string(1000, ']'),
       }) {
    EXPECT_EQ(ParseError(in), "<ok>") << in;
  }
}

// Packing an unchanged tree gives the input back, and parsed offsets agree with UpdateOffsets.
TEST(Parse, PackIsLossless) {
  for (std::string in : std::initializer_list<std::string>{
           "  {  /* a */ \"x\" /* b */ : /* c */ [ 1 , 2 /* d */ , ] , // e\n \"y\":{}, } // f\n",
           "[1,2,3]",
           "[1 ,]",
           "[\n]",
           "{\"a\":1}",
           "\"s\"",
       }) {
    // The tree's literals and extras are slices of the loop's string, so that string must not
    // change before the checks below are done.
    base::Result<Value> v = Parse(in);
    ASSERT_TRUE(v) << v.error().String();
    EXPECT_EQ(v->Pack(), in);
    EXPECT_EQ(v->String(), in);
    // Copying a Value copies the shared pointer to its array or object, not the composite itself.
    // The root offsets are therefore separate in the two values, while the elements are shared,
    // and UpdateOffsets on the copy writes to the elements that v sees too.
    Value again = *v;
    again.UpdateOffsets();
    EXPECT_EQ(again.StartOffset, v->StartOffset);
    EXPECT_EQ(again.EndOffset, v->EndOffset);
    if (Array* a = v->Trimmed.AsArray()) {
      for (const Value& e : a->Elements) {
        // Assumes that a top-level array here holds literals only; a nested array or object would
        // make AsLiteral return null. In "[1,2,3]" the first element spans offsets 1 to 2, which
        // cuts out "1".
        EXPECT_EQ(in.substr(size_t(e.StartOffset), size_t(e.EndOffset - e.StartOffset)),
                  e.Trimmed.AsLiteral()->Bytes());
      }
    }
  }
}

TEST(Parse, ExtrasAndTrailingCommaMarks) {
  std::string in = "[ 1 /*x*/ , 2,]";
  Value v = *Parse(in);
  Array* a = v.Trimmed.AsArray();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->Elements.size(), 2u);
  EXPECT_EQ(a->Elements[0].BeforeExtra.View(), " ");
  EXPECT_EQ(a->Elements[0].AfterExtra.View(), " /*x*/ ");
  // After the second comma the parser tries another element, meets the bracket at once and puts an
  // empty but present extra on the element before it. No bytes lie between comma and bracket, so
  // the array's own extra stays absent.
  EXPECT_TRUE(a->Elements[1].AfterExtra.IsPresent());  // the mark: a comma follows, nothing else
  EXPECT_EQ(a->Elements[1].AfterExtra.size(), 0u);
  EXPECT_FALSE(a->AfterExtra.IsPresent());

  std::string in2 = "{\"k\" : 1 }";
  Value o = *Parse(in2);
  ObjectMember& m = o.Trimmed.AsObject()->Members.at(0);
  EXPECT_EQ(m.Name.AfterExtra.View(), " ");
  EXPECT_EQ(m.Value.BeforeExtra.View(), " ");
  // Without a trailing comma, the last element's trailing text belongs to the object.
  EXPECT_FALSE(m.Value.AfterExtra.IsPresent());
  EXPECT_EQ(o.Trimmed.AsObject()->AfterExtra.View(), " ");
  EXPECT_EQ(o.Trimmed.Kind(), Kind::Object);
  EXPECT_EQ(m.Name.Trimmed.Kind(), Kind::String);

  std::string in3 = "[ /* only */ ]";
  Value v3 = *Parse(in3);
  // With no element to carry a mark, the text read before the closing bracket goes to the array
  // itself.
  Array* e = v3.Trimmed.AsArray();
  EXPECT_TRUE(e->Elements.empty());
  EXPECT_EQ(e->AfterExtra.View(), " /* only */ ");
}

// Runs jq on text; returns its output, or nullopt when jq rejects it.
std::optional<std::string> Jq(const std::string& text) {
  ::testing::TmpName path("hujson_test_XXXXXX");
  // Creates the file and fills in the X characters of the name in place, so the later uses of the
  // path see the real name.
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before jq opens it.
  std::ofstream(path, std::ios::binary) << text;
  close(fd);
  std::string cmd = std::string("jq -c . ") + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero status covers a jq that can't be run as well as one that rejects the text; both give
  // nullopt.
  int rc = pclose(p);
  unlink(path);
  if (rc != 0) return std::nullopt;
  return out;
}

TEST(Standardize, SameLengthPlainJSON) {
  const std::string doc =
      "// Settings, written by hand.\n"
      "{\n"
      "  \"name\": \"caf\xc3\xa9 \\u00e9\", /* r\xc3\xa9sum\xc3\xa9 */\n"
      "  \"ports\": [80, 443, /* more later */],\n"
      "  \"nested\": {\"a\": [[], {},], \"b\": -1.5e3,},\n"
      "  \"sep\": \"x\" /* \xe2\x80\xa8 */,\n"
      "}\n"
      "/* end */";
  std::string buf = doc;
  std::string copy = doc;
  // This tree refers into its own copy, because standardizing buf blanks comments there and would
  // change the text under the tree.
  Value orig = *Parse(copy);
  base::Result<std::string> out = Standardize(buf);
  ASSERT_TRUE(out) << out.error().String();
  EXPECT_EQ(out->size(), doc.size());
  // Line feeds stay where they were, so every value keeps its line and column.
  for (size_t i = 0; i < doc.size(); i++) {
    if (doc[i] == '\n') {
      EXPECT_EQ((*out)[i], '\n') << i;
    }
  }
  Value st = *Parse(*out);
  // Both roots start at offset 30: the first line is a 29-byte comment and a line feed, and
  // blanking keeps its length.
  EXPECT_EQ(st.StartOffset, orig.StartOffset);
  Object* so = st.Trimmed.AsObject();
  Object* oo = orig.Trimmed.AsObject();
  ASSERT_EQ(so->Members.size(), oo->Members.size());
  for (size_t i = 0; i < so->Members.size(); i++) {
    EXPECT_EQ(so->Members[i].Value.StartOffset, oo->Members[i].Value.StartOffset);
  }
  // The caller's buffer had its comments blanked in place.
  EXPECT_EQ(buf.find("//"), std::string::npos);
  // Searching the raw text is enough because no string in the document contains either comment
  // opener.
  EXPECT_EQ(buf.find("/*"), std::string::npos);
  // jq, an independent reader, takes it as plain JSON with the same content.
  std::optional<std::string> got = Jq(*out);
  ASSERT_TRUE(got.has_value()) << *out;
  EXPECT_EQ(*got,
            "{\"name\":\"caf\xc3\xa9 \xc3\xa9\",\"ports\":[80,443],\"nested\":{\"a\":[[],{}],"
            "\"b\":-1500},\"sep\":\"x\"}\n");
  // Means something only after the successful run above, since a missing jq would give nullopt
  // here too.
  EXPECT_FALSE(Jq(doc).has_value());  // jq refuses the original
}

TEST(Standardize, TrailingCommaAndCommentBecomeSpaces) {
  std::string in = "{\"a\": 1, /* c */}";
  base::Result<std::string> out = Standardize(in);
  ASSERT_TRUE(out);
  // The comma is at offset 7, a space at 8 and the comment at 9 to 15, so nine spaces stand before
  // the brace.
  EXPECT_EQ(*out, "{\"a\": 1         }");
  EXPECT_EQ(out->size(), in.size());
  // The comment is blanked in the caller's buffer; the comma is not part of any extra.
  EXPECT_EQ(in, "{\"a\": 1,        }");
}

TEST(Standardize, TreeOffsetsAfterStandardize) {
  std::string in = "[1,/*x*/]";
  Value v = *Parse(in);
  v.Standardize();
  Array* a = v.Trimmed.AsArray();
  EXPECT_FALSE(a->Elements[0].AfterExtra.IsPresent());
  // One space for the comma plus five for the comment. The comma's space joins the array's extra
  // once the mark on the last element is gone, which keeps the packed length at 9.
  EXPECT_EQ(a->AfterExtra.View(), "      ");
  EXPECT_EQ(v.Pack(), "[1      ]");
  EXPECT_EQ(v.EndOffset, 9);
  EXPECT_EQ(a->Elements[0].StartOffset, 1);
}

TEST(Standardize, UnchangedTextAndParseErrors) {
  std::string in = "{\"a\": [1, 2]}";
  base::Result<std::string> out = Standardize(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);
  // Even when nothing needs blanking, the result has storage of its own and does not alias the
  // input.
  EXPECT_NE(static_cast<const void*>(out->data()), static_cast<const void*>(in.data()));

  // The comment comes before the error, so this shows that blanking waits until the whole input
  // has been checked. The stray 2 is at offset 11, hence column 12.
  std::string bad = "/* c */ [1 2]";
  base::Result<std::string> err = Standardize(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().String(),
            "hujson: line 1, column 12: invalid character '2' after array value (expecting ',' "
            "or ']')");
  EXPECT_EQ(bad, "/* c */ [1 2]");
}

// Kind looks at the first byte alone while IsValid checks all of the text, so the two can
// disagree: "nul" is Null but invalid, and "[1]" is valid JSON though no literal kind starts with
// a bracket.
TEST(Literal, KindValidityAndText) {
  struct {
    std::string lit;
    Kind kind;
    bool valid;
  } cases[] = {
      {"null", Kind::Null, true},         {"false", Kind::False, true},
      {"true", Kind::True, true},         {"\"x\"", Kind::String, true},
      {"-1", Kind::Number, true},         {"0", Kind::Number, true},
      {"1e5", Kind::Number, true},        {"", Kind::Invalid, false},
      {"x", Kind::Invalid, false},        {" 1", Kind::Invalid, false},
      {"1 ", Kind::Number, false},        {"nul", Kind::Null, false},
      {"tru", Kind::True, false},         {"[1]", Kind::Invalid, true},
      {"\"\\u00\"", Kind::String, false},
  };
  for (const auto& c : cases) {
    Literal l(c.lit);
    EXPECT_EQ(l.Kind(), c.kind) << c.lit;
    EXPECT_EQ(l.IsValid(), c.valid) << c.lit;
  }
  // The two surrogate escapes combine into one code point, written as four UTF-8 bytes.
  EXPECT_EQ(Literal("\"a\\n\\\"\\u00e9\\ud83d\\ude00\"").String(), "a\n\"\xc3\xa9\xf0\x9f\x98\x80");
  // An unpaired surrogate decodes to U+FFFD, the bytes ef bf bd, and the text after it is kept.
  EXPECT_EQ(Literal("\"\\udc00x\"").String(), "\xef\xbf\xbdx");
  // An unknown escape can't be decoded, so the raw bytes come back, quotes included.
  EXPECT_EQ(Literal("\"bad\\q\"").String(), "\"bad\\q\"");
  EXPECT_EQ(Literal("123").String(), "123");
}

TEST(Clone, OwnsItsBytes) {
  // The space between 2 and the comma makes the last element's extra non-empty, so the clone keeps
  // it and still packs with the trailing comma.
  std::string in = "{\"a\" /*x*/ : [1, 2 ,]}";
  Value v = *Parse(in);
  Value c = v.Clone();
  std::string packed = c.Pack();
  EXPECT_EQ(packed, in);
  // Assigning the same length overwrites the bytes in place, so a clone still holding slices of
  // this buffer would pack as '#' characters.
  in.assign(in.size(), '#');  // the clone no longer refers into the buffer
  EXPECT_EQ(c.Pack(), packed);
  // The clone's composites are its own.
  EXPECT_NE(c.Trimmed.AsObject(), v.Trimmed.AsObject());
  // An empty extra, the bare trailing-comma mark, is absent in the copy.
  std::string in2 = "[1,]";
  // Without the mark nothing records the trailing comma, so the packed clone is one byte shorter
  // than the input.
  EXPECT_EQ(Parse(in2)->Clone().Pack(), "[1]");
}

}  // namespace
}  // namespace hujson
