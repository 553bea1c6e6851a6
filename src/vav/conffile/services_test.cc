/*
 * Checks the services file reader and writer with inline documents, plus one real file for the
 * loader that takes a path. Tables pair an input with its exact error text, where an empty text
 * means the input has to succeed and, in the version table, "*" accepts any error. The remaining
 * tests cover the legacy form, the single-service form and the written JSON. Since error texts are
 * compared in full, they also fix the order in which the reader applies its rules.
 */
#include "vav/conffile/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json/json.h"
#include "testing/tmpdir.h"

namespace vav::conffile {
namespace {

// Wraps endpoint members in a complete file for svc:web. The four closing braces match the
// endpoints, the service, the services map and the document, so the argument must be bare members
// without braces of its own.
std::string Svc(std::string_view endpoints) {
  return std::string(R"({"version": "0.0.1", "services": {"svc:web": {"endpoints": {)") +
         std::string(endpoints) + "}}}}";
}

TEST(ServicesConfig, LoadsEndpoints) {
  auto f = ParseServicesConfig(Svc(R"("tcp:443": "http://127.0.0.1:3000")"), "");
  ASSERT_TRUE(f) << f.error().String();
  ASSERT_EQ(f->Services.size(), 1u);
  const auto& eps = *f->Services.at(larkcfg::ServiceName("svc:web")).Endpoints;
  ASSERT_EQ(eps.size(), 1u);
  // A single port is held as a range whose first and last are equal.
  EXPECT_EQ(eps.at("tcp:443"), (Target{"http", "127.0.0.1", {3000, 3000}}));
  EXPECT_FALSE(f->Legacy);
}

// The two mixed TUN rows differ only in member order and expect the same error, because endpoints
// are visited in key order. The 80-81 rows show the difference between targets: a file takes one
// source port, while a socket takes a range.
TEST(ServicesConfig, EndpointRulesTable) {
  struct Case {
    std::string endpoints;
    std::string err;  // empty: loads
  } cases[] = {
      {R"("tcp:8000-8002": "tcp://127.0.0.1:9000-9002")", ""},
      {R"("tcp:8000-8002": "tcp://127.0.0.1:9000")",
       "service \"svc:web\": source and destination port ranges must be of equal size"},
      {R"("tcp:80": "file:///var/www/")", ""},
      {R"("tcp:80-81": "file:///var/www/")",
       "service \"svc:web\": source and destination port ranges must be of equal size"},
      {R"("tcp:80-81": "http://unix:/run/app.sock")", ""},
      {R"("*": "TUN")", ""},
      {R"("tcp:443": "TUN")",
       "service \"svc:web\": destination \"TUN\" can only be used with source \"*\""},
      {R"("*": "TUN", "tcp:443": "tcp://127.0.0.1:443")",
       "service \"svc:web\": cannot mix TUN mode with non-TUN mode"},
      {R"("tcp:443": "tcp://127.0.0.1:443", "*": "TUN")",
       "service \"svc:web\": cannot mix TUN mode with non-TUN mode"},
      {R"("tcp:80-90": "tcp://h:80-90", "tcp:85": "tcp://h:85")",
       "service \"svc:web\": source port ranges \"80-90\" and \"85\" overlap"},
      {R"("tcp:80": "tcp://h:80", "udp:80": "tcp://h:80")",
       "service \"svc:web\": source port ranges \"80\" and \"80\" overlap"},
  };
  for (const auto& c : cases) {
    auto f = ParseServicesConfig(Svc(c.endpoints), "");
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that loaded.
      EXPECT_TRUE(f) << c.endpoints << ": " << f.error().String();
    } else {
      ASSERT_FALSE(f) << c.endpoints;
      EXPECT_EQ(f.error().String(), c.err) << c.endpoints;
    }
  }
}

// Shows what reading normalises: the path "/var//www/./x/" becomes "/var/www/x", "Host" becomes
// "host", and the brackets around ::1 are dropped. Protocol names keep their case, so "TCP" is
// refused although "tcp" is known.
TEST(ServicesConfig, TargetTexts) {
  struct Case {
    std::string text;
    Target want;
    std::string err;
    std::string written;  // empty: the text itself
  } cases[] = {
      {"TUN", {"TUN", "", larkcfg::PortRangeAny}, "", ""},
      {"file:///var//www/./x/", {"file", "/var/www/x", {}}, "", "file:///var/www/x"},
      {"http://unix:/run/app.sock", {"http", "unix:/run/app.sock", {}}, "", ""},
      {"http://unix:", {}, "unix socket path cannot be empty", ""},
      {"TCP://h:1", {}, "unsupported protocol", ""},
      {"ftp://h:1", {}, "unsupported protocol", ""},
      {"127.0.0.1:80", {}, "handler not of form <proto>://<destination>", ""},
      {"tcp://[::1]:8080", {"tcp", "::1", {8080, 8080}}, "", ""},
      {"https+insecure://Host:*",
       {"https+insecure", "host", larkcfg::PortRangeAny},
       "",
       "https+insecure://host:*"},
  };
  for (const auto& c : cases) {
    Target t;
    base::Error err = t.UnmarshalText(c.text);
    if (!c.err.empty()) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.String(), c.err);
      // A rejected text has no target to compare.
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.String();
    EXPECT_EQ(t, c.want) << c.text;
  }
  // Writing puts back the brackets that reading removed, and the full port range is written as
  // "*". These targets are built by hand, so the writer is tested apart from the reader.
  EXPECT_EQ(*Target({"tcp", "::1", {8080, 8080}}).MarshalText(), "tcp://[::1]:8080");
  EXPECT_EQ(*Target({"tcp", "h", larkcfg::PortRangeAny}).MarshalText(), "tcp://h:*");
  EXPECT_EQ(*Target({"http", "unix:/s", {}}).MarshalText(), "http://unix:/s");
  // The writer checks the protocol as well, so a hand-made target with an unknown one cannot be
  // written out.
  EXPECT_FALSE(Target({"gopher", "h", {}}).MarshalText());
}

// The order of steps decides which error each input gets. "[1]" and a numeric version already fail
// while the version is being read, "0.0.2" fails on its value, and a misspelt "endpoint" fails
// only in the strict decode.
TEST(ServicesConfig, VersionsAndLegacy) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {R"({"version": "0.0.2"})", "unsupported config file version \"0.0.2\""},
      {R"({"services": {}})",
       "config file looks like a Services configuration file but is missing the required "
       "\"version\" field"},
      {R"({"endpoints": null})",
       "config file looks like a Services configuration file but is missing the required "
       "\"version\" field"},
      {R"({"version": "0.0.1", "services": {"svc:web": {"endpoint": {}}}})", "*"},
      {R"({"version": "0.0.1", "services": {"svc:web": {}}})",
       "service \"svc:web\": missing \"endpoints\" field"},
      {R"({"version": "0.0.1", "services": {"svc:web": {"version": "0.0.1", "endpoints": {}}}})",
       "services cannot be versioned separately from config file"},
      {R"({"version": "0.0.1", "services": {"web": {"endpoints": {}}}})", "*"},
      {R"([1])", "*"},
      {R"({"version": 1})", "*"},
  };
  for (const auto& c : cases) {
    auto f = ParseServicesConfig(c.text, "");
    ASSERT_FALSE(f) << c.text;
    // "*" rows check only that loading fails, which leaves the wording of errors from the JSON and
    // name code free to change.
    if (c.err != "*") {
      EXPECT_EQ(f.error().String(), c.err) << c.text;
    }
  }
  // The array cannot be read as a map of members, so the failure is reported against the version
  // step.
  auto bad = ParseServicesConfig("[1]", "");
  EXPECT_TRUE(bad.error().String().starts_with("could not parse config file version: "));

  // No version, serve-config members, a misspelt member ignored, comments and trailing commas.
  auto legacy = ParseServicesConfig(R"({
    // what serve status --json printed
    "TCP": {"443": {"HTTPS": true}},
    "Web": {"a.example.ts.net:443": {"Handlers": {"/": {"Proxy": "http://127.0.0.1:3000"}}}},
    "endpoint": 1,
  })",
                                    "");
  // "endpoint" is an unknown member here too, but without a version the decode is lenient; the
  // same slip in a versioned file is an error.
  ASSERT_TRUE(legacy) << legacy.error().String();
  EXPECT_EQ(legacy->Version, "0.0.0");
  ASSERT_TRUE(legacy->Legacy);
  // The JSON key "443" is text, while the map is looked up by number.
  EXPECT_TRUE(legacy->Legacy->TCP.at(443)->HTTPS);
  EXPECT_TRUE(legacy->Services.empty());
  // Member names match exactly: the serve configuration's "Services" is not "services".
  auto withServices = ParseServicesConfig(R"({"Services": {"svc:a": {"Tun": true}}})", "");
  ASSERT_TRUE(withServices) << withServices.error().String();
  // Legacy services stay inside the serve configuration and are not copied into the file's own
  // Services map.
  EXPECT_TRUE(withServices->Legacy->Services.at(larkcfg::ServiceName("svc:a"))->Tun);
}

TEST(ServicesConfig, SingleServiceFormAndFile) {
  ::testing::TmpName tmpl("vav-svcconf-XXXXXX");
  // mkdtemp creates the directory and writes its name into the template; the string keeps a copy
  // for building paths.
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/svc.hujson";
  std::ofstream(path) << R"({
    "version": "0.0.1", /* the file's own version */
    "endpoints": {"tcp:443": "https+insecure://localhost:8443",},
    "advertised": false,
  })";
  // The valid service name selects the single-service form, so the top-level endpoints belong to
  // svc:one and the entry may carry the file's version.
  auto f = LoadServicesConfig(path, "svc:one");
  ASSERT_TRUE(f) << f.error().String();
  const auto& s = f->Services.at(larkcfg::ServiceName("svc:one"));
  // Comparing with a set optional tells an explicit false from an absent member, which would mean
  // advertised.
  EXPECT_EQ(s.Advertised, std::optional<bool>(false));
  EXPECT_EQ(s.Endpoints->at("tcp:443").Protocol, "https+insecure");
  // Read as a whole file, the top-level endpoints are an undefined member.
  EXPECT_FALSE(LoadServicesConfig(path, ""));
  EXPECT_FALSE(LoadServicesConfig(dir + "/missing", "svc:one"));
  std::filesystem::remove_all(dir);
}

TEST(ServicesConfig, WritesSortedAndOmitsUnset) {
  ServicesConfigFile f;
  f.Version = "0.0.1";
  auto& s = f.Services[larkcfg::ServiceName("svc:a")];
  // The optional has to hold a map before the lines below can dereference it.
  s.Endpoints.emplace();
  (*s.Endpoints)["tcp:80"] = Target{"http", "127.0.0.1", {3000, 3000}};
  (*s.Endpoints)["tcp:443"] = Target{"tcp", "::1", {443, 443}};
  // svc:b is created by this lookup and gets no endpoints, which prepares the null case below.
  f.Services[larkcfg::ServiceName("svc:b")].Advertised = false;
  auto j = base::json::Marshal(f);
  ASSERT_TRUE(j) << j.error().String();
  // Keys are sorted as text, so "tcp:443" comes before "tcp:80". Unset endpoints are still
  // written, as null, whereas an unset "advertised" is left out, as svc:a shows.
  EXPECT_EQ(
      *j, R"({"version":"0.0.1","services":{"svc:a":{"endpoints":{"tcp:443":"tcp://[::1]:443",)"
          R"("tcp:80":"http://127.0.0.1:3000"}},"svc:b":{"endpoints":null,"advertised":false}}})");
  // Null reads back as unset endpoints, which the reader refuses, so what can be written is wider
  // than what can be loaded.
  auto back = ParseServicesConfig(*j, "");
  ASSERT_FALSE(back);  // svc:b has no endpoints
  ServicesConfigFile empty;
  empty.Version = "0.0.1";
  // An empty services map is omitted entirely, leaving just the version.
  EXPECT_EQ(*base::json::Marshal(empty), R"({"version":"0.0.1"})");
}

}  // namespace
}  // namespace vav::conffile
