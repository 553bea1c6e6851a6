// The JSON flag values parsed by a real flag set, so that the parser's own wording of a bad
// value is part of what is checked, and the envelope's JSON.
#include "cmd/larkspire/cli/jsonoutput.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/io/io.h"
#include "base/json/json.h"

namespace cmd::larkspire::cli::jsonoutput {
namespace {

// Parses args with flags bound to the given values; the parse error text, or "".
std::string parse(const std::vector<std::string>& args, const std::function<void(FlagSet&)>& bind) {
  base::io::Buffer sink;
  FlagSet fs("test", ErrorHandling::kContinue, &sink);
  bind(fs);
  base::Error err = fs.Parse(args);
  // A null error becomes "", which is what the cases with an empty err field compare against.
  return err ? err.String() : "";
}

TEST(JSONOutput, SchemaVersionFlag) {
  // The expected text names the flag with one dash, although the cases pass it with two.
  const std::string bad = "invalid boolean value \"%s\" for -json: parse error";
  struct Case {
    std::vector<std::string> args;
    bool isSet;
    int64_t version;
    std::string err;
  } cases[] = {
      {{}, false, 0, ""},
      {{"--json"}, true, 1, ""},
      {{"--json=2"}, true, 2, ""},
      // Integers come before booleans: 1 and 0 are versions.
      {{"--json=1"}, true, 1, ""},
      {{"--json=0"}, true, 0, ""},
      {{"--json=0x1f"}, true, 31, ""},
      {{"--json=0X10"}, true, 16, ""},
      {{"--json=0o17"}, true, 15, ""},
      {{"--json=0b101"}, true, 5, ""},
      {{"--json=-3"}, true, -3, ""},
      {{"--json=t"}, true, 1, ""},
      {{"--json=TRUE"}, true, 1, ""},
      {{"--json=false"}, false, 0, ""},
      {{"--json=F"}, false, 0, ""},
      {{"--json=2", "--json=false"}, false, 0, ""},
      {{"--json=yes"}, false, 0, base::Sprintf(bad, "yes")},
      {{"--json=0x"}, false, 0, base::Sprintf(bad, "0x")},
      {{"--json=0b2"}, false, 0, base::Sprintf(bad, "0b2")},
      {{"--json=99999999999999999999"}, false, 0, base::Sprintf(bad, "99999999999999999999")},
      {{"--json="}, false, 0, base::Sprintf(bad, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh value for each case, so a version from one case cannot show up in the next.
    SchemaVersion v;
    EXPECT_EQ(parse(c.args, [&](FlagSet& fs) { fs.Var(FlagValue(&v), "json", ""); }), c.err);
    // Also checked after a failed parse: Set clears both fields before it looks at the text, so a
    // bad value must leave false and 0.
    EXPECT_EQ(v.IsSet, c.isSet);
    EXPECT_EQ(v.Version, c.version);
    // String goes by IsSet and not by the number, so --json=0 prints "0" while --json=false prints
    // "false".
    EXPECT_EQ(v.String(), c.isSet ? std::to_string(c.version) : "false");
  }
  // A bare boolean flag takes no value from the next argument.
  SchemaVersion v;
  base::io::Buffer sink;
  FlagSet fs("test", ErrorHandling::kContinue, &sink);
  fs.Var(FlagValue(&v), "json", "");
  // The "2" stays behind as a positional argument and the version is 1; asking for version 2 takes
  // the form --json=2.
  ASSERT_EQ(fs.Parse({"--json", "2"}), nullptr);
  EXPECT_EQ(v.Version, 1);
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"2"});
}

// --format and --json share one Format.
TEST(JSONOutput, FormatAndItsBooleanView) {
  // In the version column, --format=json alone leaves 0, as Format::Set does not raise the
  // version, while --json sets it to 1 through the boolean view.
  struct Case {
    std::vector<std::string> args;
    std::string format;
    bool isJSON;
    int64_t version;
    std::string err;
  } cases[] = {
      {{"--format=json"}, "json", true, 0, ""},
      {{"--format", "json-line"}, "json-line", true, 0, ""},
      {{"--format=yaml"}, "yaml", false, 0, ""},
      {{"--json"}, "json", true, 1, ""},
      {{"--format=json-line", "--json"}, "json-line", true, 1, ""},
      {{"--format=json", "--json=false"}, "", false, 0, ""},
      {{"--json", "--format="}, "", false, 0, ""},
      {{"--json=2"}, "", false, 0, "invalid boolean value \"2\" for -json: parse error"},
      {{"--json=x"}, "", false, 0, "invalid boolean value \"x\" for -json: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Format f;
    EXPECT_EQ(parse(c.args,
                    [&](FlagSet& fs) {
                      // Both flags write to the same f, so the order of the arguments counts: in
                      // --format=json --json=false the second flag clears the format that the
                      // first one set.
                      fs.Var(FlagValue(&f), "format", "");
                      fs.Var(BoolFlagValue(&f), "json", "");
                    }),
              c.err);
    // An unknown format such as yaml keeps its text, though it does not turn JSON on.
    EXPECT_EQ(f.String(), c.format);
    EXPECT_EQ(f.IsJSON(), c.isJSON);
    // IsSet is stored while IsJSON is worked out from the text, so this catches a Set that updates
    // one and not the other.
    EXPECT_EQ(f.IsSet, c.isJSON);
    EXPECT_EQ(f.Version, c.version);
    EXPECT_EQ(formatBool{&f}.String(), c.isJSON ? "true" : "false");
  }
  Format f;
  // The two views differ here on purpose of the syntax: --format takes its value from the next
  // argument, as the "--format", "json-line" case shows, while a bare --json is complete.
  EXPECT_FALSE(FlagValue(&f)->IsBoolFlag());
  EXPECT_TRUE(BoolFlagValue(&f)->IsBoolFlag());
}

TEST(JSONOutput, EnvelopeLeavesAnEmptyWarningOut) {
  EXPECT_EQ(*base::json::Marshal(ResponseEnvelope{.SchemaVersion = "1", .ResponseWarning = ""}),
            R"({"SchemaVersion":"1"})");
  // A warning that is set appears under the key _WARNING and not under the field's name.
  EXPECT_EQ(*base::json::Marshal(ResponseEnvelope{.SchemaVersion = "1", .ResponseWarning = "w"}),
            R"({"SchemaVersion":"1","_WARNING":"w"})");
}

}  // namespace
}  // namespace cmd::larkspire::cli::jsonoutput
