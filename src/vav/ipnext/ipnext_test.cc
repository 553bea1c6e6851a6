/*
 * Tests the extension registry, the name check on construction, the lookup by type and the hook
 * rules. The registry is shared by the whole process and has no removal, so one test fills it and
 * compares the complete list. The feature vetoes come from an environment variable set before the
 * first test runs.
 */
#include "vav/ipnext/ipnext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "envknob/envknob.h"

namespace ipnext {
namespace {

using ::testing::ElementsAreArray;

class Env : public ::testing::Environment {
 public:
  // "ostrel" names the panel extension, which has no feature and so cannot be vetoed.
  void SetUp() override { envknob::Setenv("LK_DISABLE_FEATURE", "favorites,ostrel"); }
};
// Initialised before main, so the environment is known when the tests start. The framework owns
// the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Reports whatever name it was given, so a test can make it disagree with the registered one.
class Named : public Extension {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  base::Error Init(Host&) override { return nullptr; }
  std::string Name() const override { return n_; }
  base::Error Shutdown() override { return nullptr; }

 private:
  std::string n_;
};

class Backend : public SafeBackend {
 public:
  base::Clock& Clock() override { return clock_; }
  lkd::System* Sys() override { return nullptr; }
  std::string LarkspireVarRoot() override { return ""; }

 private:
  base::FakeClock clock_;
};

NewExtensionFn Making(std::string reported) {
  return [reported](types::logger::Logf, SafeBackend&) -> base::Result<std::shared_ptr<Extension>> {
    return std::make_shared<Named>(reported);
  };
}

TEST(Registry, ProgramOrderWithVetoes) {
  const std::vector<std::string> features = {"auditlog",
                                             "desktop-sessions",
                                             "acme",
                                             "portlist",
                                             "posture",
                                             "conn25",
                                             "connreject",
                                             "favorites",
                                             "relayserver",
                                             "routecheck",
                                             "serviceclientprefs",
                                             "ruzodovu"};
  for (const auto& f : features) {
    // Each optional package registers its feature first and installs nothing when refused.
    if (feature::Register(f)) {
      RegisterExtension(f, Making(f));
    } else {
      // Same call as in the other branch: RegisterExtension checks the veto itself, so "favorites"
      // is dropped here too.
      RegisterExtension(f, Making(f));  // even a stray registration is refused
    }
  }
  RegisterExtension("ostrel", Making("ostrel"));  // the panel: no feature of its own
  std::vector<std::string> got;
  for (const Definition* d : Extensions()) got.push_back(d->Name());
  std::vector<std::string> want = features;
  // Of twelve features one is vetoed, and "ostrel" joins at the end although the variable lists
  // it, so twelve names are expected in registration order.
  std::erase(want, "favorites");
  want.push_back("ostrel");
  EXPECT_THAT(got, ElementsAreArray(want));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style replays the test in the child up to this statement, so "acme" is already
  // registered there.
  EXPECT_DEATH(RegisterExtension("acme", Making("other")),
               "ipnext: duplicate extension name \"acme\"");
  EXPECT_DEATH(RegisterExtension("fresh", nullptr), "ipnext: newExt is nil: \"fresh\"");
}

TEST(Definition, MakeExtension) {
  Backend sb;
  Definition ok("x", Making("x"));
  auto e = ok.MakeExtension(types::logger::Discard, sb);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->Name(), "x");

  Definition mismatch("registered", Making("actual"));
  auto m = mismatch.MakeExtension(types::logger::Discard, sb);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().String(),
            R"(extension name mismatch: registered "registered"; actual "actual")");

  Definition skip(
      "s", [](types::logger::Logf, SafeBackend&) -> base::Result<std::shared_ptr<Extension>> {
        // Wrapping with %w keeps the sentinel findable through Is after MakeExtension passes the
        // error on.
        return base::Unexpected(base::Errorf("s: no config: %w", ErrSkipExtension));
      });
  auto s = skip.MakeExtension(types::logger::Discard, sb);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrSkipExtension));
}

// Has no relation to Extension, so the lookup must find it by a dynamic cast across the object's
// bases.
class Wanted {
 public:
  virtual ~Wanted() = default;
};
class First : public Named, public Wanted {
 public:
  First() : Named("first") {}
};

class Services : public ExtensionServices {
 public:
  std::vector<std::shared_ptr<Extension>> active;
  std::shared_ptr<Extension> FindExtensionByName(std::string_view n) override {
    for (auto& e : active) {
      if (e->Name() == n) return e;
    }
    return nullptr;
  }
  bool FindMatchingExtension(
      const std::function<bool(const std::shared_ptr<Extension>&)>& match) override {
    for (auto& e : active) {
      if (match(e)) return true;
    }
    return false;
  }
};

TEST(ExtensionServices, FindMatchingTakesTheFirstOfTheType) {
  Services s;
  auto first = std::make_shared<First>();
  // "plain" is not a Wanted and is passed over; of the two that match, the earlier one must win.
  s.active = {std::make_shared<Named>("plain"), first, std::make_shared<First>()};
  std::shared_ptr<Wanted> w;
  ASSERT_TRUE(FindMatchingExtension(s, &w));
  // The Wanted part may lie at a different address than the whole object, so the pointer is
  // converted before comparing.
  EXPECT_EQ(w.get(), static_cast<Wanted*>(first.get()));
  std::shared_ptr<Backend> none;
  EXPECT_FALSE(FindMatchingExtension(s, &none));
}

TEST(Hooks, FollowFeatureRules) {
  Hooks h;
  h.ShouldUploadServices.Set([] { return true; });
  // A Hook takes a single function. The second Set dies in the child process, leaving h untouched
  // here.
  EXPECT_DEATH(h.ShouldUploadServices.Set([] { return false; }), "Set on already-set feature hook");
  h.OnSelfChange.AddFrom("favorites", [](const larkcfg::NodeView&) {});  // vetoed feature
  // The addition on behalf of the vetoed feature is dropped without an error, so the list stays
  // empty.
  EXPECT_EQ(h.OnSelfChange.size(), 0u);
}

}  // namespace
}  // namespace ipnext
