/*
 * Tests the icon decoder and the tray icon from the outside. The decoder tests build ICO files
 * byte by byte in memory and compare the decoded pixels or the exact error text, so they need no
 * bus. The bus tests register an icon on a test bus and then play the desktop's part, sending
 * method calls through gdbus and reading layout, tooltip and signals through the bus helper. Work
 * on the bus runs beside the test thread, so the tests wait with promises, blocking receives or
 * polling where they depend on something arriving.
 */
#include "winapi/shellnotify/shellnotify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testing/traybus.h"
#include "winapi/shellnotify/ico.h"

namespace winapi::shellnotify {
namespace {

using namespace std::chrono_literals;

// Low byte first, the order ICO and DIB fields use: 257 becomes 01 01 and 40 becomes 28 00.
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
// The low half goes first, so all four bytes come out little-endian: 40 becomes 28 00 00 00.
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// One DIB image: w x h pixels given top-down as BGRA, with the AND mask rows given top-down.
std::string DIB(int32_t w, int32_t h, uint16_t bits, const std::vector<std::string>& rows,
                const std::vector<std::string>& mask = {}) {
  std::string d;
  // The header states its own size, 40 bytes: the fields written up to the compression word take
  // 20, and the zero fill below supplies the other 20.
  put32(d, 40);
  put32(d, static_cast<uint32_t>(w));
  // An icon's DIB counts the colour rows and the mask rows together, so a 2-pixel-high image
  // stores 4 here, even when no mask rows are passed in.
  put32(d, static_cast<uint32_t>(h * 2));
  put16(d, 1);
  put16(d, bits);
  put32(d, 0);
  d.append(20, '\0');
  // DIB rows are stored bottom-up, so both lists are written from last to first. Rows are copied
  // as given; the caller must pad them to 4 bytes.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) d += *it;
  for (auto it = mask.rbegin(); it != mask.rend(); ++it) d += *it;
  return d;
}

// Lays out the 6-byte header, one 16-byte directory entry per image, then the image data in the
// same order as the entries.
std::string ICO(const std::vector<std::string>& images) {
  std::string d;
  put16(d, 0);
  put16(d, 1);
  put16(d, static_cast<uint16_t>(images.size()));
  // Offsets count from the start of the file, so with one image the data begins at 6 + 16 = 22.
  size_t off = 6 + 16 * images.size();
  for (const auto& img : images) {
    // Width, height, colour count and the reserved byte stay zero, so the sizes the tests expect
    // can only come from each image's own header.
    d.append(4, '\0');
    put16(d, 1);
    // The entry claims 32 bits for whatever image it describes, including the 24-bit and PNG ones,
    // so the decoder has to look at the image itself to tell them apart.
    put16(d, 32);
    put32(d, static_cast<uint32_t>(img.size()));
    put32(d, static_cast<uint32_t>(off));
    off += img.size();
  }
  for (const auto& img : images) d += img;
  return d;
}

TEST(DecodeICO, TurnsBottomUpBGRAIntoTopDownARGB) {
  // Top row: blue, green; bottom row: red, half-transparent white.
  std::string top = std::string("\xff\x00\x00\xff", 4) + std::string("\x00\xff\x00\xff", 4);
  // The explicit lengths matter, because a string built from the bare literal would stop at its
  // first zero byte.
  std::string bottom = std::string("\x00\x00\xff\xff", 4) + std::string("\xff\xff\xff\x80", 4);
  auto r = DecodeICO(ICO({DIB(2, 2, 32, {top, bottom})}));
  ASSERT_TRUE(r.has_value()) << r.error().String();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].width, 2);
  EXPECT_EQ((*r)[0].height, 2);
  // Each pixel's four bytes come out reversed and the top row comes first: the half-transparent
  // white ff ff ff 80 ends up last, as 80 ff ff ff.
  EXPECT_EQ((*r)[0].argb, std::string("\xff\x00\x00\xff"
                                      "\xff\x00\xff\x00"
                                      "\xff\xff\x00\x00"
                                      "\x80\xff\xff\xff",
                                      16));
}

TEST(DecodeICO, ImagesWithoutAlphaTakeTheMask) {
  std::string px = std::string("\x10\x10\x10\0\x10\x10\x10\0", 8);  // two pixels, alpha 0
  // Mask rows are 4 bytes each; the top row's first pixel is transparent.
  auto r = DecodeICO(
      ICO({DIB(2, 2, 32, {px, px}, {std::string("\x80\0\0\0", 4), std::string(4, '\0')})}));
  ASSERT_TRUE(r.has_value()) << r.error().String();
  // With four bytes per pixel and alpha first, indexes 0, 4, 8 and 12 are the alpha bytes. The
  // mask's 0x80 sets the highest bit, which stands for the leftmost pixel, so only index 0 is
  // transparent.
  const std::string& a = (*r)[0].argb;
  EXPECT_EQ(a[0], '\0');
  EXPECT_EQ(a[4], '\xff');
  EXPECT_EQ(a[8], '\xff');
  EXPECT_EQ(a[12], '\xff');
}

TEST(DecodeICO, KeepsOnly32BitImages) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0');
  // Two 24-bit pixels take 6 bytes, padded to 8, so this image is complete and is dropped for its
  // depth alone.
  std::string row24(8, '\0');
  auto r = DecodeICO(ICO({png, DIB(1, 1, 32, {std::string(4, '\x7f')}), DIB(2, 1, 24, {row24})}));
  ASSERT_TRUE(r.has_value()) << r.error().String();
  ASSERT_EQ(r->size(), 1u);
  // The width tells which image survived: the 24-bit one is 2 wide.
  EXPECT_EQ((*r)[0].width, 1);
}

TEST(DecodeICO, RefusesBrokenFiles) {
  std::string good = ICO({DIB(1, 1, 32, {std::string(4, '\x7f')})});
  std::string outside = good;
  // Byte 18 is 6 header bytes plus 12 into the entry, the low byte of the offset. It changes from
  // 22 to 127, while the file has 6 + 16 + 40 + 4 = 66 bytes.
  outside[18] = '\x7f';  // the entry's offset points past the end
  std::string tooMany;
  put16(tooMany, 0);
  put16(tooMany, 1);
  put16(tooMany, 65);
  // The directory is present in full, so the count is what gets refused and not a short directory.
  tooMany.append(65 * 16, '\0');
  std::string cursor = good;
  cursor[2] = 2;
  // All 257 pixels are supplied, so the width is the only thing wrong.
  std::string huge = ICO({DIB(257, 1, 32, {std::string(257 * 4, '\0')})});
  std::string oddHeight = ICO({DIB(1, 1, 32, {std::string(4, '\0')})});
  // The image starts at 6 + 16 = 22 and its height field lies 8 bytes in. A stored height of 3
  // cannot be split evenly between colour and mask rows; the message shows it halved, as 1.
  oddHeight[6 + 16 + 8] = 3;
  struct Case {
    const char* name;
    std::string data;
    const char* err;
  } cases[] = {
      {"empty", "", "ico: not an icon file"},
      {"cursor", cursor, "ico: not an icon file"},
      {"no images", std::string("\0\0\1\0\0\0", 6), "ico: no images"},
      {"too many", tooMany, "ico: 65 images"},
      {"short directory", good.substr(0, 10), "ico: short directory"},
      {"outside", outside, "ico: image 1 lies outside the file"},
      {"short pixels", ICO({DIB(4, 4, 32, {std::string(16, '\0')})}), "ico: short image"},
      {"short header", ICO({std::string(12, '\0')}), "ico: short image"},
      {"wide", huge, "ico: bad image size 257x1"},
      {"odd height", oddHeight, "ico: bad image size 1x1"},
      {"only 24-bit", ICO({DIB(1, 1, 24, {std::string(4, '\0')})}), "ico: no 32-bit image"},
  };
  for (const auto& c : cases) {
    auto r = DecodeICO(c.data);
    // Must be an ASSERT: reading the error of a successful result on the next line would be
    // invalid.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().String(), c.err) << c.name;
  }
}

// An item on a private bus with the mock watcher.
class IconBus : public ::testing::Test {
 protected:
  // Without a usable bus the test is skipped, not failed, and its body does not run.
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << bus_.why();
    ASSERT_TRUE(bus_.StartWatcher());
  }
  // The arguments are pasted into a shell command, so callers bring their own quoting. Error
  // output is merged into the result to show up in a failure message.
  std::string Call(const std::string& path, const std::string& method, const std::string& args) {
    auto [rc, out] = testing::TrayBus::Shell(
        base::Sprintf("gdbus call --session --dest %s --object-path %s --method %s %s 2>&1",
                      icon_.BusName(), path, method, args));
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  std::vector<std::string> Layout() {
    auto [rc, out] = bus_.Client("layout " + icon_.BusName());
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> rows;
    size_t at = 0, nl;
    while ((nl = out.find('\n', at)) != std::string::npos) {
      rows.push_back(out.substr(at, nl - at));
      at = nl + 1;
    }
    return rows;
  }

  // The bus is declared before the icon, so it is built first and destroyed last.
  testing::TrayBus bus_;
  Icon icon_{"ostrel-test"};
};

TEST_F(IconBus, RegistersAndRegistersAgainWhenTheWatcherComesBack) {
  ASSERT_FALSE(icon_.Register(nullptr));
  ASSERT_TRUE(bus_.WaitRegistrations(1));
  EXPECT_EQ(bus_.Registrations(), std::vector<std::string>{icon_.BusName()});
  // Register is not called again after this; the icon has to notice the new watcher by itself.
  bus_.StopWatcher();
  ASSERT_TRUE(bus_.StartWatcher());
  ASSERT_TRUE(bus_.WaitRegistrations(1)) << "no registration with the new watcher";
}

TEST_F(IconBus, ActivateCallsTheLeftClickHandlerOnTheBusThread) {
  std::promise<std::thread::id> clicked;
  icon_.SetOnLeftClick([&] { clicked.set_value(std::this_thread::get_id()); });
  std::promise<void> ready;
  ASSERT_FALSE(icon_.Register([&] { ready.set_value(); }));
  ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);
  Call("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "10 20");
  // The future may be taken after the click, since the promise keeps the value until it is read.
  auto f = clicked.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST_F(IconBus, MenuRowsShowTheirStateAndDeliverClicks) {
  Item* open = icon_.AddItem("Open", "Open it");
  icon_.AddSeparator();
  Item* on = icon_.AddCheckbox("On", "", true);
  Item* gone = icon_.AddItem("Gone", "");
  ASSERT_FALSE(icon_.Register(nullptr));
  // These changes come after registration, so the layout must reflect the current state and not
  // the state when the rows were added.
  gone->Hide();
  on->Disable();
  open->SetTitle("Open…");
  EXPECT_EQ(Layout(), (std::vector<std::string>{
                          "1|enabled=true|label=Open…|tooltip=Open it|visible=true",
                          "2|type=separator|visible=true",
                          "3|enabled=false|label=On|toggle-state=1|toggle-type=checkmark|"
                          "visible=true",
                          "4|enabled=true|label=Gone|visible=false",
                      }));
  EXPECT_EQ(Call("/MenuBar", "com.canonical.dbusmenu.GetProperty", "3 toggle-state"), "(<1>,)\n");
  EXPECT_EQ(Call("/MenuBar", "com.canonical.dbusmenu.GetGroupProperties", "'[1, 4]' \"['label']\""),
            "([(1, {'label': <'Open…'>}), (4, {'label': <'Gone'>})],)\n");
  // Unknown rows, and more ids than a menu could hold, are refused.
  for (std::string args : {std::string("99 label"), std::string("1 nothing")}) {
    auto [rc, out] = testing::TrayBus::Shell(
        base::Sprintf("gdbus call --session --dest %s --object-path /MenuBar --method "
                      "com.canonical.dbusmenu.GetProperty %s 2>&1",
                      icon_.BusName(), args));
    EXPECT_NE(out.find("InvalidArgs"), std::string::npos) << args << ": " << out;
  }
  std::string many = "[1";
  for (int i = 0; i < 300; i++) many += ", 1";
  auto [rc, out] = testing::TrayBus::Shell(
      base::Sprintf("gdbus call --session --dest %s --object-path /MenuBar --method "
                    "com.canonical.dbusmenu.GetGroupProperties \"%s]\" '[]' 2>&1",
                    icon_.BusName(), many));
  EXPECT_NE(out.find("InvalidArgs"), std::string::npos) << out;
  // Clicks on the disabled and the hidden row never arrive; the shown one's does, once each.
  for (const char* id : {"3", "4", "1", "2", "1"}) {
    Call("/MenuBar", "com.canonical.dbusmenu.Event", base::Sprintf("%s clicked '<0>' 0", id));
  }
  Call("/MenuBar", "com.canonical.dbusmenu.EventGroup", "'[(1, \"clicked\", <0>, 0)]'");
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(open->Clicked().Recv().has_value());
  }
  // Rows 3 and 4 were clicked before row 1, whose clicks have all been received by now.
  EXPECT_FALSE(on->Clicked().TryRecv().has_value());
  EXPECT_FALSE(gone->Clicked().TryRecv().has_value());
  icon_.Remove();
  bool closed = false;
  // All three clicks have been drained, so the empty result together with the flag shows a closed
  // channel, not merely an idle one.
  EXPECT_FALSE(open->Clicked().TryRecv(&closed).has_value());
  EXPECT_TRUE(closed);
}

TEST_F(IconBus, SignalsEachKindOfChange) {
  ASSERT_FALSE(icon_.Register(nullptr));
  ASSERT_TRUE(bus_.WaitRegistrations(1));
  bus_.StartMonitor();
  icon_.SetTooltip("Ostrel: not connected");
  icon_.AddItem("x", "");
  icon_.SetIcon(testing::TrayBus::Shell("cat /dev/null").second);  // undecodable: no signal
  // Polls for up to 400 x 10 ms, about 4 seconds, and stops once both signals have been seen, in
  // either order.
  for (int i = 0; i < 400; i++) {
    std::string m = bus_.Monitored();
    if (m.find("NewToolTip") != std::string::npos && m.find("LayoutUpdated") != std::string::npos)
      break;
    std::this_thread::sleep_for(10ms);
  }
  std::string m = bus_.Monitored();
  EXPECT_NE(m.find("member=NewToolTip"), std::string::npos) << m;
  EXPECT_NE(m.find("member=LayoutUpdated"), std::string::npos) << m;
  EXPECT_EQ(m.find("member=NewIcon"), std::string::npos) << m;
  auto [rc, tip] = bus_.Client("tooltip " + icon_.BusName());
  EXPECT_EQ(tip, "Ostrel: not connected\n");
}

}  // namespace
}  // namespace winapi::shellnotify
