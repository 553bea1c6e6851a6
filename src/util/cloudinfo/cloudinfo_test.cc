#include "util/cloudinfo/cloudinfo.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "gtest/gtest.h"

namespace util::cloudinfo {
namespace {

struct Reply {
  int status = 200;
  std::string body;
};

// A fake instance metadata service on loopback. Paths not in the table answer 404.
class FakeIMDS {
 public:
  FakeIMDS() {
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      std::lock_guard lock(mu_);
      hits_.push_back(r.Method + " " + r.URL.Path);
      w.Header().Set("Server", server_);
      if (r.Method == "PUT" && r.URL.Path == "/latest/api/token") {
        if (r.Header.Get("X-Aws-Ec2-Metadata-Token-Ttl-Seconds") != "10") {
          w.WriteHeader(400);
          return;
        }
        w.WriteHeader(token_.status);
        w.WriteString(token_.body);
        return;
      }
      if (r.Header.Get("X-aws-ec2-metadata-token") != "tok-123") {
        w.WriteHeader(401);
        return;
      }
      auto it = paths_.find(r.URL.Path);
      if (it == paths_.end()) {
        w.WriteHeader(404);
        return;
      }
      w.WriteHeader(it->second.status);
      w.WriteString(it->second.body);
    };
    l_ = std::move(*base::net::Listen("tcp", "127.0.0.1:0"));
    thread_ = std::thread([this] { srv_.Serve(*l_); });
  }
  ~FakeIMDS() {
    srv_.Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + l_->LocalAddr().String(); }
  void Set(const std::string& path, Reply r) {
    paths_["/latest/meta-data/network/interfaces/macs/" + path] = r;
  }
  std::vector<std::string> Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

  std::string server_ = "EC2ws";
  Reply token_{200, "tok-123"};

 private:
  std::mutex mu_;
  std::vector<std::string> hits_;
  std::map<std::string, Reply> paths_;
  base::http::Server srv_;
  std::unique_ptr<base::net::Listener> l_;
  std::thread thread_;
};

std::string Texts(const std::vector<base::netip::Addr>& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + x.String();
  return s;
}

TEST(GetPublicIPs, GathersAndSorts) {
  FakeIMDS f;
  f.Set("", {200, "0a:00:00:00:00:01\n0a:00:00:00:00:02\n"});
  f.Set("0a:00:00:00:00:01/public-ipv4s", {200, "54.1.2.3\n3.4.5.6"});
  f.Set("0a:00:00:00:00:02/ipv6s", {200, "2600:1f18::2\n2600:1f18::1\n"});
  std::vector<std::string> logs;
  auto ci = CloudInfo::NewWithEndpoint(
      [&](std::string_view format, std::span<const types::logger::Arg> args) {
        logs.push_back(types::logger::FormatLine(format, args));
      },
      "aws", f.URL());
  auto r = ci->GetPublicIPs(base::Background());
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(Texts(*r), "3.4.5.6 54.1.2.3 2600:1f18::1 2600:1f18::2");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(
      logs[0],
      "[v1] cloudinfo.GetPublicIPs: AWS: [3.4.5.6 54.1.2.3 2600:1f18::1 2600:1f18::2], <nil>");
  // A 404 for an interface's IPv4 list still leads to its IPv6 list.
  auto hits = f.Hits();
  EXPECT_NE(std::find(hits.begin(), hits.end(),
                      "GET /latest/meta-data/network/interfaces/macs/0a:00:00:00:00:02/ipv6s"),
            hits.end());
}

TEST(GetPublicIPs, Failures) {
  struct Case {
    const char* name;
    std::string server;
    Reply token;
    std::vector<std::pair<std::string, Reply>> paths;
    std::string want_err;  // empty: success with want_addrs
    std::string want_addrs;
  } cases[] = {
      {"wrong server header",
       "nginx",
       {200, "tok-123"},
       {},
       "unexpected server header: \"nginx\"",
       ""},
      {"token error page",
       "EC2ws",
       {403, "tok-123"},
       {},
       "token request: unexpected status code: 403",
       ""},
      {"mac list fails",
       "EC2ws",
       {200, "tok-123"},
       {{"", {500, ""}}},
       "getting interface MAC addresses: unexpected status code: 500",
       ""},
      {"one interface fails, another answers",
       "EC2ws",
       {200, "tok-123"},
       {{"", {200, "m1\nm2"}},
        {"m1/public-ipv4s", {500, ""}},
        {"m1/ipv6s", {200, "2001:db8::1"}},
        {"m2/public-ipv4s", {200, "198.51.100.7"}}},
       "",
       "198.51.100.7"},
      {"unparsable line",
       "EC2ws",
       {200, "tok-123"},
       {{"", {200, "m1"}}, {"m1/public-ipv4s", {200, "bogus\n192.0.2.1"}}},
       "",
       "192.0.2.1"},
      {"nothing but failures",
       "EC2ws",
       {200, "tok-123"},
       {{"", {200, "m1\nm2"}}, {"m1/public-ipv4s", {502, ""}}, {"m2/public-ipv4s", {200, "x"}}},
       "getting IP addresses: getting IPv4 addresses for \"m1\": unexpected status code: 502\n"
       "parsing IP address \"x\": ",
       ""},
      {"no interfaces", "EC2ws", {200, "tok-123"}, {}, "", ""},
  };
  for (const auto& c : cases) {
    FakeIMDS f;
    f.server_ = c.server;
    f.token_ = c.token;
    for (const auto& [p, r] : c.paths) f.Set(p, r);
    auto r = CloudInfo::NewWithEndpoint({}, "aws", f.URL())->GetPublicIPs(base::Background());
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().String();
      EXPECT_EQ(Texts(*r), c.want_addrs) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().String().substr(0, c.want_err.size()), c.want_err) << c.name;
    }
    if (std::string(c.name) == "one interface fails, another answers") {
      auto hits = f.Hits();
      EXPECT_EQ(std::count(hits.begin(), hits.end(),
                           "GET /latest/meta-data/network/interfaces/macs/m1/ipv6s"),
                0);
    }
  }
}

TEST(GetPublicIPs, OtherCloudsStayOffline) {
  FakeIMDS f;
  for (const char* cloud : {"", "gcp", "azure"}) {
    auto r = CloudInfo::NewWithEndpoint({}, cloud, f.URL())->GetPublicIPs(base::Background());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  auto r = CloudInfo::New({})->GetPublicIPs(base::Background());  // no cloud detected here
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(f.Hits().empty());
}

TEST(GetPublicIPs, DeadlineBoundsTheCall) {
  // A listener that never answers: the call ends within its 2 s deadline.
  auto l = std::move(*base::net::Listen("tcp", "127.0.0.1:0"));
  auto ci = CloudInfo::NewWithEndpoint({}, "aws", "http://" + l->LocalAddr().String());
  auto start = std::chrono::steady_clock::now();
  auto r = ci->GetPublicIPs(base::Background());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  EXPECT_LT(took, std::chrono::seconds(4));
}

}  // namespace
}  // namespace util::cloudinfo
