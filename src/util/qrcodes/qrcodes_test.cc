/*
 * Checks the codes by round trip: zbarimg must read the original link back from the PNG and from
 * each text form. A Python script first turns the text forms into images. Tests whose tools are
 * missing are skipped, while the error cases need no tools.
 */
#include "util/qrcodes/qrcodes.h"
#include "testing/tmpdir.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace util::qrcodes {
namespace {

const std::string kLink = "https://login.example.net/a/0123456789abcdef?x=1&y=2";

// The shell's command -v exits with 0 only when it finds the tool.
bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// What zbarimg reads in the PNG at path.
std::string decode(const std::string& path) {
  // An image without a readable code leaves this empty, so the comparison with the link fails.
  std::string out;
  FILE* p = popen(("zbarimg --raw -q " + path + " 2>/dev/null").c_str(), "r");
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class QRCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("zbarimg")) GTEST_SKIP() << "skipped: zbarimg (zbar-tools) is not installed";
    ::testing::TmpName d("qrcodes_testXXXXXX");
    ASSERT_NE(mkdtemp(d), nullptr);
    dir_ = d;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped, and there is nothing to remove then.
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

TEST_F(QRCodes, PNGDecodesToTheText) {
  auto png = EncodePNG(kLink, 128);
  ASSERT_TRUE(png) << png.error().String();
  // The eight bytes of the PNG signature.
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
  std::ofstream(dir_ + "/a.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  EXPECT_EQ(decode(dir_ + "/a.png"), kLink);
}

TEST_F(QRCodes, TextFormsDecodeToTheText) {
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
    GTEST_SKIP() << "skipped: python3-pil is not installed";
  for (std::string form : {"small", "large", "ascii", "auto"}) {
    SCOPED_TRACE(form);
    base::io::Buffer b;
    auto n = Fprintln(b, form, kLink);
    ASSERT_TRUE(n) << n.error().String();
    const std::string text = b.String();
    EXPECT_EQ(*n, text.size());
    // Every line ends with a line break, and one more follows the code.
    EXPECT_TRUE(text.ends_with("\n\n"));
    std::ofstream(dir_ + "/q.txt") << text;
    // The script gets the name of the drawing style; "auto" draws the same as "small".
    const std::string draw = form == "auto" ? "small" : form;
    // Must stop the test on failure: q.png is reused for each form, and decoding the previous
    // form's image would pass wrongly.
    ASSERT_EQ(std::system(("/usr/bin/python3 " LK_TESTDATA "/text_to_png.py " + draw + " " + dir_ +
                           "/q.txt " + dir_ + "/q.png")
                              .c_str()),
              0);
    EXPECT_EQ(decode(dir_ + "/q.png"), kLink);
  }
}

TEST(QRCodesErrors, UnknownFormatAndTooLongText) {
  base::io::Buffer b;
  auto r = Fprintln(b, "medium", kLink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "unknown QR code format: \"medium\"");
  EXPECT_EQ(b.String(), "");
  // The largest symbol holds 2331 bytes at level M, so 4000 cannot fit.
  r = Fprintln(b, "small", std::string(4000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().String().starts_with("QR code error: ")) << r.error().String();
  // EncodePNG returns the encoder's error without the prefix that Fprintln adds, so only the
  // failure is checked.
  EXPECT_FALSE(EncodePNG(std::string(4000, 'x'), 128));
}

}  // namespace
}  // namespace util::qrcodes
