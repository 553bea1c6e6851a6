// A GoogleTest environment for the window layer's test binaries: a private X display
// (testing::XDisplay) and a private stand-in root (LK_WINAPI_ROOT) whose current user already
// has the theme key, so the window layer watches it from its first window on. GTK starts once
// per process, on the thread that runs the tests.
//
//   const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::XDisplayEnv);
//   if (!testing::XDisplayEnv::Display().ok()) GTEST_SKIP() << ...;
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/tmpdir.h"
#include "testing/xdisplay.h"
#include "winapi/registry.h"

namespace testing {

class XDisplayEnv : public ::testing::Environment {
 public:
  static constexpr char kPersonalize[] =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

  void SetUp() override {
    TmpName tmpl("xdisplayenv-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Root() = tmpl.str();
    setenv("LK_WINAPI_ROOT", Root().c_str(), 1);
    auto k = winapi::Key::Create(winapi::HKEY::kCurrentUser, kPersonalize, winapi::KEY_ALL_ACCESS);
    ASSERT_TRUE(k.has_value()) << k.error().String();
    ASSERT_FALSE(k->SetDWordValue("AppsUseLightTheme", 1));
    X() = std::make_unique<XDisplay>();
  }
  void TearDown() override {
    X().reset();
    std::error_code ec;
    std::filesystem::remove_all(Root(), ec);
  }

  // The display; a test skips unless it is ok().
  static bool Ok() { return X() && X()->ok(); }
  static std::string Why() { return X() ? X()->why() : "no display"; }
  // The stand-in root of the binary.
  static std::string& Root() {
    static std::string root;
    return root;
  }

 private:
  static std::unique_ptr<XDisplay>& X() {
    static std::unique_ptr<XDisplay> x;
    return x;
  }
};

}  // namespace testing
