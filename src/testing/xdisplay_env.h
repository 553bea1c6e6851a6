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
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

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
    // GTK, Mesa, WebKit and its sandbox keep caches and sockets in the per-user folders, which
    // GLib reads once: point them into the root before anything starts.
    for (auto [var, sub] : {std::pair{"XDG_CACHE_HOME", "/xdg-cache"},
                            {"XDG_DATA_HOME", "/xdg-data"},
                            {"XDG_RUNTIME_DIR", "/xdg-run"}}) {
      std::string path = Root() + sub;
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      setenv(var, path.c_str(), 1);
    }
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
