// What a user reads from the real ostrel and ostreld against a real daemon: help texts, the JSON
// reference, completions, status as text, JSON and web page, and ostreld's debug tools. None of it
// speaks the engine's words (JSON keys and metric names aside), no "a"/"an" misfits the word
// after it, and no prefix or dial error stands twice.
#include <regex>

#include <gtest/gtest.h>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"

namespace e2e {
namespace {

// The first match of re in text with some context, or "".
std::string Find(const std::string& text, const std::regex& re) {
  std::smatch m;
  if (!std::regex_search(text, m, re)) return "";
  const size_t at = size_t(m.position(0)), from = at < 60 ? 0 : at - 60;
  return "..." + text.substr(from, at - from + size_t(m.length(0)) + 60) + "...";
}

TEST(OstrelWords, UserFacingTextsSpeakTheProduct) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "owd1", .Net = "10.89.8"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  ASSERT_TRUE(m.UpAll());
  const std::string ostrel =
      base::Sprintf("env LK_WINAPI_ROOT=%s %s", q(a->Root()), BinPath("ostrel"));
  const std::string ostreld = BinPath("ostreld");
  // JSON: its string values only (keys are read by programs and keep the engine's words).
  const std::string values = " | jq -r '.. | strings'";
  // status --web: the page as a browser gets it, then the server ends.
  const std::string web = base::Sprintf(
      "d=$(mktemp -d); %s status --web --browser=false --listen=127.0.0.1:0 >$d/out 2>&1 & "
      "pid=$!; for i in $(seq 100); do url=$(grep -o 'http://[^ ]*' $d/out) && break; "
      "sleep 0.05; done; curl -s --max-time 5 \"$url\"; kill $pid; wait $pid; cat $d/out; "
      "rm -rf $d",
      ostrel);
  // A port with no listener: the dial fails at once.
  const std::string closed = "http://127.0.0.1:9/";

  const struct {
    std::string name, cmd;
  } cases[] = {
      {"help", ostrel + " --help"},
      {"up help", ostrel + " up --help"},
      {"login help", ostrel + " login --help"},
      {"ping help", ostrel + " ping --help"},
      {"file cp help", ostrel + " file cp --help"},
      {"file get help", ostrel + " file get --help"},
      {"status help", ostrel + " status --help"},
      {"reference", ostrel + " --json-docs" + values},
      {"engine-form docs", ostrel + " --json-docs x" + values},
      {"completion bash", ostrel + " completion bash"},
      {"completion fish", ostrel + " completion fish"},
      {"complete switch", ostrel + " completion __complete -- switch ''"},
      {"complete root", ostrel + " completion __complete -- ''"},
      {"status", ostrel + " status"},
      {"status json", ostrel + " status --json" + values},
      {"status web", web},
      {"debug portmap", ostrel + " debug portmap --duration=1s"},
      // The state file's default name is the file the daemon really uses.
      {"ostreld help", ostreld + " --help 2>&1 | sed 's|/larkspired[.]state|/STATE|g'"},
      {"ostreld debug portmap", ostreld + " debug --portmap"},
      {"ostreld debug get-url", ostreld + " debug --get-url=" + closed},
  };
  const std::regex engine("[Ll]arkspire|LARKSPIRE|[Ll]arknet|larkdrop|[Rr]uzodovu");
  // "a" before a vowel-led word ("a ICMP"; "a user", "a one-line" read as they sound), "an" before
  // a capitalised consonant-led word ("an Greywharf"; acronyms such as "an HTTP" are read letter by
  // letter and stay out).
  const std::regex article(
      "\\b[Aa] (?:[AEIOaei][A-Za-z]|o(?!ne|nce)[a-z])|\\b[Aa]n [B-DF-HJ-NP-TV-Z][a-z]");
  // "monitor: monitor:", "dial tcp 1.2.3.4:9: dial tcp 1.2.3.4:9:".
  const std::regex doubled("\\b(\\w+|dial \\w+ [^ ]+): \\1: ");
  for (const auto& c : cases) {
    int rc = 0;
    const std::string out = Sh(c.cmd + " 2>&1", &rc);
    EXPECT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(Find(out, engine), "") << c.name;
    EXPECT_EQ(Find(out, article), "") << c.name;
    EXPECT_EQ(Find(out, doubled), "") << c.name;
  }

  // The status page keeps its title and address line, in the product's words.
  const std::string page = Sh(web);
  EXPECT_NE(page.find("<title>Ostrel State</title>"), std::string::npos) << page.substr(0, 400);
  EXPECT_NE(page.find("<p>Ostrel IP: " + a->MeshIP()), std::string::npos) << page.substr(0, 600);
  // Stopped, the daemon reports a health text: the JSON has it in the product's words, as the
  // text status shows it.
  Sh(ostrel + " down");
  EXPECT_EQ(Sh(ostrel + " status --json | jq -r '.Health[]'"), "Ostrel is stopped.");
  EXPECT_EQ(Sh(ostrel + " status"), "Ostrel is stopped.");
  EXPECT_EQ(Find(Sh(ostrel + " status --json" + values), engine), "");
  // The keys stay.
  EXPECT_EQ(Sh(ostrel + " status --json | jq -r '.Self | has(\"LarkspireIPs\")'"), "true");
  // A failed dial names itself once.
  const std::string dial = Sh(ostreld + " debug --get-url=" + closed + " 2>&1 | tail -1");
  EXPECT_NE(dial.find("dial tcp 127.0.0.1:9: connect: connection refused"), std::string::npos)
      << dial;
}

}  // namespace
}  // namespace e2e
