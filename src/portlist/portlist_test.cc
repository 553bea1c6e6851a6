/*
 * Checks the lister and the poller first with hand-made netstat tables that change between polls,
 * then against real sockets. The real-socket test starts this same binary again inside a new
 * network namespace, where it opens listeners, compares the netstat entries with the output of ss
 * and then checks what the poller makes of them. An environment variable tells the second process
 * which role it has.
 */
#include "portlist/portlist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "envknob/envknob.h"
#include "gtest/gtest.h"

namespace portlist {
namespace {

using net::netstat::Entry;
using net::netstat::Table;

// A module of "!" makes the name lookup fail, and calls, when given, counts lookups. The lookup
// runs after this function has returned, so module is captured by copy and the counter must
// outlive the entry.
Entry Listen(const char* addrport, int pid, std::string module, int* calls = nullptr) {
  Entry e;
  e.Local = *base::netip::ParseAddrPort(addrport);
  e.State = "LISTEN";
  e.Pid = pid;
  e.OSMetadata = net::netstat::OSMetadata([module, calls]() -> base::Result<std::string> {
    if (calls != nullptr) ++*calls;
    if (module == "!") return base::Unexpected(base::NewError("access denied"));
    return module;
  });
  return e;
}

// A table source the test rewrites between polls.
struct FakeTable {
  Table t;
  base::Error err;
  // The returned function holds a pointer to this object and reads it when called, so edits to t
  // or err take effect at the next poll; the object must stay in place while the function is in
  // use.
  windowsImpl::TableFunc Func() {
    return [this]() -> base::Result<Table> {
      if (err) return base::Unexpected(err);
      return t;
    };
  }
};

TEST(Lister, FiltersSortsAndDedups) {
  FakeTable f;
  // Port 8080 has two owners: sorting puts alpha before zeta and the first is kept. Port 22 has
  // one owner on two addresses and gives one entry. The failed lookup on 443 still gives a line,
  // with an empty name.
  f.t.Entries = {
      Listen("0.0.0.0:8080", 20, "zeta"), Listen("0.0.0.0:8080", 10, "alpha"),
      Listen("127.0.0.1:9000", 30, "lo"), Listen("192.168.1.5:9001", 31, "one-if"),
      Listen("0.0.0.0:22", 40, "sshd"),   Listen("[::]:22", 40, "sshd"),
      Listen("0.0.0.0:443", 50, "!"),
  };
  Entry est = Listen("0.0.0.0:5000", 60, "x");
  est.State = "ESTABLISHED";
  f.t.Entries.push_back(est);
  windowsImpl w(false, f.Func());
  auto l = w.AppendListeningPorts({});
  ASSERT_TRUE(l) << l.error().String();
  EXPECT_EQ(l->String(),
            "tcp    22 \"sshd\"\n"
            "tcp   443 \"\"\n"
            "tcp  8080 \"alpha\"");
  windowsImpl all(true, f.Func());
  auto l2 = all.AppendListeningPorts({});
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->size(), 5u);  // 22, 443, 8080, 9000, 9001
}

TEST(Lister, ModuleNameAskedOncePerListener) {
  FakeTable f;
  int calls = 0;
  f.t.Entries = {Listen("0.0.0.0:80", 5, "first", &calls)};
  windowsImpl w(false, f.Func());
  ASSERT_TRUE(w.AppendListeningPorts({}));
  f.t.Entries = {Listen("0.0.0.0:80", 5, "second", &calls)};
  auto l = w.AppendListeningPorts({});
  ASSERT_TRUE(l);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*l)[0].Process, "first");  // kept while the listener stays
  // One poll without the listener is enough to erase its entry, so the next appearance asks for
  // the name again.
  f.t.Entries = {};
  ASSERT_TRUE(w.AppendListeningPorts({}));  // ages out
  f.t.Entries = {Listen("0.0.0.0:80", 5, "second", &calls)};
  l = w.AppendListeningPorts({});
  EXPECT_EQ((*l)[0].Process, "second");
}

TEST(Poller, ReportsChanges) {
  FakeTable f;
  Poller p(f.Func());
  auto r = p.Poll();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "an empty first poll is no change";
  f.t.Entries = {Listen("0.0.0.0:80", 5, "web")};
  r = p.Poll();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->String(), "tcp    80 \"web\"");
  r = p.Poll();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  f.t.Entries = {Listen("0.0.0.0:80", 6, "web")};  // a new pid with the same name
  r = p.Poll();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  f.err = base::NewError("table broke");
  r = p.Poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "table broke");
  f.err = base::Error();
  r = p.Poll();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "a failed poll leaves the previous list in place";
  EXPECT_FALSE(p.Close());
}

TEST(Poller, DisabledByKnob) {
  // The knob has to be set before the first poll, which is when the poller reads it.
  envknob::Setenv("LK_DEBUG_DISABLE_PORTLIST", "true");
  Poller p;
  auto r = p.Poll();
  envknob::Setenv("LK_DEBUG_DISABLE_PORTLIST", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "error initializing poller: portlist disabled by envknob");
  EXPECT_FALSE(p.Poll()) << "the failure is permanent";
  EXPECT_EQ(p.Close().String(), "portlist disabled by envknob");
}

// --- against ss, inside a network namespace of our own ---

std::string RunCmd(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // The exit status is dropped here; a caller that needs it has the command echo it.
  pclose(f);
  return out;
}

// The port is left at 0, so the kernel picks a free one and PortOf reads it back. SOCK_CLOEXEC
// keeps the sockets out of programs started later, which would otherwise be listed as further
// owners.
int ListenOn(int family, int type, const char* addr, bool v6only = true) {
  int s = socket(family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  // The assignment yields the variable itself, so its address can be taken; with v6only false the
  // socket accepts IPv4 as well.
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &(one = v6only), sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa->sin_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    inet_pton(AF_INET6, addr, &sa->sin6_addr);
    len = sizeof *sa;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  if (type == SOCK_STREAM && listen(s, 8) != 0) return -1;
  return s;
}

uint16_t PortOf(int s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// The listeners ss reports, as "addr:port pid" (one per owning pid), addresses in our text form.
std::set<std::string> SSListeners(const char* flags) {
  std::set<std::string> out;
  std::string text = RunCmd(std::string("ss -H ") + flags);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // State Recv-Q Send-Q Local:Port Peer:Port users:(("name",pid=N,fd=M),...)
    std::istringstream fields(l);
    std::string state, rq, sq, local, peer;
    fields >> state >> rq >> sq >> local >> peer;
    // The last colon separates the port, since IPv6 addresses contain colons themselves:
    // [::1]:4000 splits into [::1] and 4000.
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    std::string addr = local.substr(0, colon);
    // ss prints * for a dual-stack wildcard socket, which is the IPv6 unspecified address in the
    // netstat table.
    if (addr == "*") addr = "[::]";
    if (!addr.empty() && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
    auto a = base::netip::ParseAddr(addr);
    if (!a) continue;
    uint16_t port = uint16_t(std::stoi(local.substr(colon + 1)));
    // A socket shared by several processes has several pid= fields, each giving an entry; atoi
    // stops at the comma after the number.
    for (size_t p = l.find("pid="); p != std::string::npos; p = l.find("pid=", p + 4)) {
      out.insert(base::netip::AddrPortFrom(*a, port).String() + " " +
                 std::to_string(std::atoi(l.c_str() + p + 4)));
    }
  }
  return out;
}

// The body of NetnsAgainstSS, run in a child inside a fresh network namespace.
void InNamespace() {
  // A new network namespace starts with its loopback interface down.
  ASSERT_EQ(system("ip link set lo up"), 0);
  int any4 = ListenOn(AF_INET, SOCK_STREAM, "0.0.0.0");
  int any6 = ListenOn(AF_INET6, SOCK_STREAM, "::");
  int dual = ListenOn(AF_INET6, SOCK_STREAM, "::", false);
  int lo4 = ListenOn(AF_INET, SOCK_STREAM, "127.0.0.1");
  int lo6 = ListenOn(AF_INET6, SOCK_STREAM, "::1");
  int udp = ListenOn(AF_INET, SOCK_DGRAM, "0.0.0.0");
  for (int s : {any4, any6, dual, lo4, lo6, udp}) ASSERT_GE(s, 0);
  // A listener of another process, with another name.
  pid_t child = fork();
  if (child == 0) {
    int s = ListenOn(AF_INET, SOCK_STREAM, "0.0.0.0");
    fcntl(s, F_SETFD, 0);  // survives the exec
    execl("/bin/sleep", "sleep", "30", nullptr);
    // Reached only if execl fails; _exit leaves without running the test program's exit handlers
    // in the child.
    _exit(1);
  }
  // Until the child's exec has happened (a loaded machine may take a while).
  for (int i = 0; i < 250; i++) {
    // Before the exec the child still shares the parent's listening sockets, so a comparison made
    // too early would see extra owners. 250 tries of 20 ms allow about 5 seconds.
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "sleep") break;
    usleep(20000);
  }
  usleep(50000);

  auto t = net::netstat::Get();
  ASSERT_TRUE(t) << t.error().String();
  std::set<std::string> ours;
  for (const auto& e : t->Entries) {
    if (e.State == "LISTEN") ours.insert(e.Local.String() + " " + std::to_string(e.Pid));
  }
  std::set<std::string> want = SSListeners("-ltnp");
  EXPECT_EQ(ours, want);
  // Five TCP sockets of this process and one of the child; the UDP socket is not counted.
  EXPECT_EQ(want.size(), 6u);

  Poller p;
  auto r = p.Poll();
  ASSERT_TRUE(r && *r) << (r ? "no change" : r.error().String());
  std::set<uint16_t> ports;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
  for (const Port& port : **r) {
    ports.insert(port.Port);
    EXPECT_EQ(port.Proto, "tcp");
    EXPECT_EQ(port.Process, port.Pid == getpid() ? self : "sleep") << port.Port;
  }
  // The two loopback listeners drop out of the six, as IncludeLocalhost is false.
  EXPECT_EQ(ports.size(), 4u) << (*r)->String();
  for (int s : {any4, any6, dual}) EXPECT_TRUE(ports.contains(PortOf(s)));
  for (int s : {lo4, lo6}) EXPECT_FALSE(ports.contains(PortOf(s)));
  // UDP is not read, although ss sees the socket.
  EXPECT_NE(RunCmd("ss -Hlunp").find(":" + std::to_string(PortOf(udp))), std::string::npos);
  EXPECT_FALSE(ports.contains(PortOf(udp)));

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  r = p.Poll();
  ASSERT_TRUE(r && *r);
  // any4, any6 and dual remain once the child is gone.
  EXPECT_EQ((*r)->size(), 3u) << (*r)->String();
}

TEST(Poller, NetnsAgainstSS) {
  // Set for the copy started below; without this branch each run would start another.
  if (std::getenv("LK_PORTLIST_IN_NETNS") != nullptr) {
    InNamespace();
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  if (system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is not installed";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd =
      "LK_PORTLIST_IN_NETNS=1 unshare -n " + self + " --gtest_filter=Poller.NetnsAgainstSS 2>&1";
  // RunCmd gives back output only, so the shell prints the exit status. Looking for 1 passed test
  // also catches a filter that matched nothing.
  std::string out = RunCmd(cmd + "; echo exit=$?");
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

}  // namespace
}  // namespace portlist
