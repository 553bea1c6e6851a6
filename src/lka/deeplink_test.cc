/*
 * Checks link validation from two sides. Links made by a Python script confirm that the MAC and
 * the query decoding agree with an independent implementation, while links built here with
 * GenerateDeeplinkHMAC cover the refusals and their exact texts. Validation runs against kStateID1
 * throughout, and a link meant to fail on its key is signed with another ID.
 */
#include "lka/deeplink.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json/json.h"
#include "lka/cbor2_test.h"

namespace lka {
namespace {

constexpr uint64_t kStateID1 = 0x1122334455667788;

// A link made by python3's hmac and urllib from the same values.
std::string PyLink(uint64_t id, const std::string& os, bool upper = false,
                   const std::string& dn = "my laptop") {
  // The device and OS names are quoted for the shell because they may hold spaces, so they must
  // not contain a single quote. An os of "-" makes a link without that parameter.
  return testing::Shell("/usr/bin/python3 " LK_TESTDATA "/make_deeplink.py " + std::to_string(id) +
                        " nodekey:0123abcd llpub:4567ef '" + dn + "' '" + os + "'" +
                        " user+1@example.com" + (upper ? " upper" : ""));
}

// Signs with the function under test and writes the values unescaped, so it shows how a link is
// handled but not that the MAC itself is right. The head carries everything before the query,
// which lets a case vary scheme, host and path while the MAC stays valid.
std::string Link(std::string_view head, uint64_t id = kStateID1, std::string_view os = "linux") {
  const std::string nk = "nodekey:aa", tp = "llpub:bb", dn = "dev", em = "e@x";
  return std::string(head) + "?nk=" + nk + "&tp=" + tp + "&dn=" + dn + "&os=" + std::string(os) +
         "&em=" + em + "&hm=" + base::HexEncode(GenerateDeeplinkHMAC(id, nk, tp, dn, os, em));
}

TEST(Deeplink, PythonMadeLinksValidate) {
  for (bool upper : {false, true}) {
    auto r = ValidateDeeplink(PyLink(kStateID1, "Windows 11", upper), kStateID1);
    EXPECT_TRUE(r.IsValid) << r.Error;
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.NodeKey, "nodekey:0123abcd");
    EXPECT_EQ(r.LLPub, "llpub:4567ef");
    // The space in this name and the plus sign in the address must come back as they were before
    // escaping, since the MAC is taken over the decoded values.
    EXPECT_EQ(r.DeviceName, "my laptop");
    EXPECT_EQ(r.OSName, "Windows 11");
    EXPECT_EQ(r.EmailAddress, "user+1@example.com");
  }
  // Without "os" the MAC covers the other four values.
  auto noOS = ValidateDeeplink(PyLink(kStateID1, "-"), kStateID1);
  EXPECT_TRUE(noOS.IsValid) << noOS.Error;
  EXPECT_EQ(noOS.OSName, "");
  // Another lock's link fails, and only Error is set.
  auto other = ValidateDeeplink(PyLink(kStateID1 + 1, "linux"), kStateID1);
  // An ID one higher changes the key's first byte from 0x88 to 0x89, which is enough to change the
  // MAC.
  EXPECT_FALSE(other.IsValid);
  EXPECT_EQ(other.Error, "hmac authentication failed");
  EXPECT_EQ(other.NodeKey, "");
  EXPECT_EQ(other.DeviceName, "");
  // The JSON form writes the empty fields and the zero Version too rather than dropping them.
  EXPECT_EQ(*base::json::Marshal(other),
            R"({"IsValid":false,"Error":"hmac authentication failed","Version":0,"NodeKey":"",)"
            R"("LLPub":"","DeviceName":"","OSName":"","EmailAddress":""})");
}

TEST(Deeplink, Refusals) {
  // Cases below cut or extend this link: without its last two hex digits the MAC is 31 bytes, with
  // "00" added it is 33, and both decode but do not match.
  const std::string good = Link("larkspire://sign-device/v1/");
  const std::string mac = good.substr(good.find("&hm=") + 4);
  struct Case {
    std::string link, err;
  } cases[] = {
      {good, ""},
      {Link("LARKSPIRE://sign-device/v1/"), ""},
      {Link("larkspire://sign-device/v1/x"), ""},
      {Link("https://sign-device/v1/"), "unhandled scheme https, expected larkspire"},
      {Link("larkspire://Sign-Device/v1/"), "unhandled host Sign-Device, expected sign-device"},
      {Link("larkspire://sign-device/v1"), "invalid path components number found"},
      {Link("larkspire://sign-device/v1/x/"), "invalid path components number found"},
      {Link("larkspire://sign-device/v2/"),
       "expected v1 deeplink version, found something else: v2"},
      {"larkspire://sign-device/v1/?tp=a&dn=b&em=c&hm=00", "missing nk (NodeKey) query parameter"},
      {"larkspire://sign-device/v1/?nk=&tp=a&dn=b&em=c&hm=00",
       "missing nk (NodeKey) query parameter"},
      {"larkspire://sign-device/v1/?nk=a&dn=b&em=c&hm=00", "missing tp (LLPub) query parameter"},
      {"larkspire://sign-device/v1/?nk=a&tp=b&em=c&hm=00",
       "missing dn (DeviceName) query parameter"},
      {"larkspire://sign-device/v1/?nk=a&tp=b&dn=c&hm=00",
       "missing em (EmailAddress) query parameter"},
      {"larkspire://sign-device/v1/?nk=a&tp=b&dn=c&em=d", "missing hm (HMAC) query parameter"},
      // A bad MAC text is found before a wrong value is.
      {"larkspire://sign-device/v1/?nk=a&tp=b&dn=c&em=d&hm=zz", "could not hex-decode hmac"},
      {good.substr(0, good.size() - 2), "hmac authentication failed"},
      {good + "00", "hmac authentication failed"},
      {Link("larkspire://sign-device/v1/", kStateID1, "other"), ""},
      {good.substr(0, good.find("&os=")) + "&os=other" + good.substr(good.find("&em=")),
       "hmac authentication failed"},
      {Link("larkspire://sign-device/v1/", kStateID1 ^ 1), "hmac authentication failed"},
      // Only the first value of a key counts.
      {good + "&nk=second", ""},
      {"larkspire://sign-device/v1/?nk=x&" + good.substr(good.find('?') + 1),
       "hmac authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = ValidateDeeplink(c.link, kStateID1);
    EXPECT_EQ(r.Error, c.err) << c.link;
    EXPECT_EQ(r.IsValid, c.err.empty()) << c.link;
    if (!c.err.empty()) {
      EXPECT_EQ(r.NodeKey, "") << c.link;
    }
  }
  // A text that is no URL reports the parser's error.
  auto bad = ValidateDeeplink("larkspire://sign device/%zz", kStateID1);
  EXPECT_FALSE(bad.IsValid);
  // Only the presence of a text is checked, as its wording belongs to the URL parser.
  EXPECT_NE(bad.Error, "");
}

}  // namespace
}  // namespace lka
