// Fixtures shared by the file-sending tests: a temporary receive directory, an in-memory
// response, a peer identity.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/http/response.h"
#include "larkcfg/node.h"
#include "testing/httprecorder.h"
#include "testing/nettest/nettest.h"
#include "vav/ipnlocal/peerapi.h"

namespace feature::ruzodovu::rtest {

// A directory removed at the end of the test.
class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place, so the template has to be a mutable string;
  // path_ then takes its own copy of the finished name.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ruzodovu-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal in ec; the throwing one would end the
    // process when it threw from this destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces earlier content, and creates the file even for empty data, which is how tests plant
// ".deleted" markers. The temporary stream closes at the end of the statement, so the bytes can be
// read back on return.
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
// A file that can't be opened also reads as "", so use exists() to tell missing from empty.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
inline bool eventually(const std::function<bool()>& pred) {
  return ::testing::nettest::Eventually(pred, 10 * base::Second);
}
// Follows symlinks: a link whose target is gone counts as absent.
inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A response kept in memory.
class Recorder final : public ::testing::http::Recorder {
 public:
  // A code still at 0 is reported as 200, HTTP's implicit status.
  int status() const { return code == 0 ? 200 : code; }
};

// A peer identity for the receive handler.
class FakePeer final : public ipnlocal::PeerAPIHandler {
 public:
  FakePeer() {
    auto n = std::make_shared<larkcfg::Node>();
    n->StableID = larkcfg::StableNodeID("nodeA");
    n->ComputedName = "a";
    peer = larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
  }
  bool CanDebug() const override { return false; }
  bool IsSelfUntagged() const override { return selfUntagged; }
  // A test whose handler path asks for the backend ends the whole process here.
  ipnlocal::LocalBackend& LocalBackend() const override { std::abort(); }
  types::logger::Logf Logf() const override {
    // Captures this, so the returned logger must not outlive the peer.
    return [this](std::string_view f, std::span<const types::logger::Arg> a) {
      logs->push_back(types::logger::FormatLine(f, a));
    };
  }
  const larkcfg::NodeView& Peer() const override { return peer; }
  larkcfg::PeerCapMap PeerCaps() const override { return caps; }
  const base::netip::AddrPort& RemoteAddr() const override { return remote; }
  // The same node as Peer(), so the setters below change both identities.
  const larkcfg::NodeView& Self() const override { return peer; }

  void setUnsigned(bool u) {
    // Edits a copy, since the node is shared as const: views copied earlier keep the old values.
    auto n = std::make_shared<larkcfg::Node>(*peer.shared());
    n->UnsignedPeerAPIOnly = u;
    peer = larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
  }
  void setStableID(std::string id) {
    auto n = std::make_shared<larkcfg::Node>(*peer.shared());
    n->StableID = larkcfg::StableNodeID(std::move(id));
    peer = larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
  }

  larkcfg::NodeView peer;
  bool selfUntagged = true;
  larkcfg::PeerCapMap caps;
  base::netip::AddrPort remote = *base::netip::ParseAddrPort("100.64.0.2:4567");
  // Held by pointer so that the const Logf() can append; copies of a FakePeer share one log.
  std::shared_ptr<std::vector<std::string>> logs = std::make_shared<std::vector<std::string>>();
};

}  // namespace feature::ruzodovu::rtest
