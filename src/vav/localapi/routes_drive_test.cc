// The network-drive routes over the unit-test drive server: share edits with curl on the LocalAPI
// socket, what reaches the drive server, and the share lists a bus watcher (curl) receives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/drive_server_test.h"
#include "vav/localapi/routes_peers_test.h"

namespace localapi::routetest {
namespace {

// Runs the routes against a test drive server that the test also holds, so an edit can be checked
// from three sides: the HTTP answer, the server's own state and the bus watcher's output.
class DriveServerRoutes : public RoutesFixture {
 protected:
  void SetUp() override {
    node_.sys->Set(server_);
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("lk-drive-routes-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "b");
    RoutesFixture::SetUp();
  }
  void TearDown() override {
    // The base fixture is torn down first, so the shared directories exist for as long as it runs.
    RoutesFixture::TearDown();
    std::filesystem::remove_all(dir_);
  }
  // The name goes into the JSON and the shell's single quotes unescaped, so it must contain no
  // quotes.
  std::string Put(const std::string& name, const std::string& sub) {
    return "-d '{\"name\":\"" + name + "\",\"path\":\"" + (dir_ / sub).string() + "\"}'";
  }
  // A share as listed: set by the system caller, whose account name here is "0".
  std::string Entry(const std::string& name, const std::string& sub) {
    // Compared as exact text, so the order of the fields matters.
    return "{\"name\":\"" + name + "\",\"path\":\"" + (dir_ / sub).string() + "\",\"who\":\"0\"}";
  }

  std::shared_ptr<ipnlocal::testutil::TestDriveServer> server_ =
      std::make_shared<ipnlocal::testutil::TestDriveServer>();
  std::filesystem::path dir_;
};

TEST_F(DriveServerRoutes, ShareEditsReachTheServerAndTheWatchers) {
  const std::string kAddr = std::string(64, 'a') + "|127.0.0.1:9";
  // Watches for the initial share list and every change.
  auto watch = nettest::StartHere(
      "exec curl -s -N --max-time 60 --unix-socket " + servers_[kSystem].path + " 'http://" +
      std::string(kLocalAPIHost) + "/localapi/v0/watch-vav-bus?mask=32'");
  // Seeing the empty list proves that the watcher is connected; edits made earlier could be
  // missed.
  ASSERT_TRUE(ipnlocal::coretest::WaitFor(
      [&] { return watch->Output().find("\"DriveShares\":[]") != std::string::npos; },
      std::chrono::seconds(20)))
      << watch->Output();
  // The rows build on each other. " Docs " is stored as "docs" and listed after "b", though added
  // first. Renaming it to "b" fails while that name is taken, renaming it to "a" works, and
  // deleting "b" leaves one share.
  Run({
      {kSystem, "PUT", "drive/shares", Put(" Docs ", "a"), 201, "", ""},
      {kSystem, "PUT", "drive/shares", Put("b", "b"), 201, "", ""},
      {kSystem, "GET", "drive/shares", "", 200, "",
       "[" + Entry("b", "b") + "," + Entry("docs", "a") + "]\n"},
      {kSystem, "POST", "drive/shares", "-d '[\"docs\",\"b\"]'", 400, kText,
       "share name already used\n"},
      {kSystem, "POST", "drive/shares", "-d '[\"zz\",\"c\"]'", 404, kText, "share not found\n"},
      {kSystem, "POST", "drive/shares", "-d '[\"docs\",\"x.y\"]'", 400, kText,
       "invalid share name\n"},
      {kSystem, "POST", "drive/shares", "-d '[\"docs\",\"a\"]'", 204, "", ""},
      {kSystem, "DELETE", "drive/shares", "-d zz", 404, kText, "share not found\n"},
      {kSystem, "DELETE", "drive/shares", "-d b", 204, "", ""},
      {kReader, "PUT", "drive/fileserver-address", "-d '" + kAddr + "'", 403, kText,
       "file server address access denied\n"},
      {kSystem, "PUT", "drive/fileserver-address", "-d 'tok|127.0.0.1:9'", 400, kText,
       "invalid file server address\n"},
      {kSystem, "PUT", "drive/fileserver-address", "-d '" + kAddr + "'", 201, "", ""},
  });
  {
    // The server's fields are read under its own mutex.
    std::lock_guard lk(server_->mu);
    ASSERT_EQ(server_->shares.size(), 1u);
    EXPECT_EQ(server_->shares[0].Name, "a");
    EXPECT_EQ(server_->addr, kAddr);
  }
  const std::string last = "\"DriveShares\":[" + Entry("a", "a") + "]";
  EXPECT_TRUE(ipnlocal::coretest::WaitFor(
      [&] { return watch->Output().find(last) != std::string::npos; }, std::chrono::seconds(20)))
      << watch->Output();
  // The output accumulates, so the earlier list with both shares can still be found after the
  // final one has arrived.
  const std::string out = watch->Output();
  EXPECT_NE(out.find("\"DriveShares\":[" + Entry("b", "b") + "," + Entry("docs", "a") + "]"),
            std::string::npos)
      << out;
  watch->Stop();
}

}  // namespace
}  // namespace localapi::routetest
