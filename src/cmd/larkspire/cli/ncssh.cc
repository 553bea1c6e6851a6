// nc (standard input and output over a TCP connection the daemon dials) and ssh (the system's
// OpenSSH client, trusting only the peers' advertised host keys and tunnelled through nc).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/netip/netip.h"
#include "base/strings.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"
#include "cmd/larkspire/cli/status.h"
#include "cmd/larkspire/cli/up.h"
#include "envknob/envknob.h"
#include "net/lkaddr/lkaddr.h"
#include "util/dnsname/dnsname.h"
#include "winapi/knownfolders.h"

// POSIX leaves this declaration to the program; execSSH hands the array to posix_spawn so that ssh
// inherits the whole environment.
extern char** environ;

namespace cmd::larkspire::cli {

using vav::ipnstate::PeerStatus;
using vav::ipnstate::Status;

std::function<std::string()> HookSSHClient = [] { return std::string(); };

namespace {

// Removes one dot at most: "peer1.." becomes "peer1.".
std::string withoutFinalDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Finds the peer an argument names, or null. An argument that parses as an address is compared
// with addresses only, never with names. Any other is compared, ignoring ASCII case, with the
// whole DNS name and with its first label. When several peers share a first label, the first in
// the map's order wins.
std::shared_ptr<PeerStatus> peerStatusFromArg(const Status& st, std::string_view hostOrIP) {
  if (hostOrIP.empty() || !st.Peer) return nullptr;
  auto ip = base::netip::ParseAddr(hostOrIP);
  for (const auto& [key, ps] : *st.Peer) {
    if (!ps) continue;
    if (ip) {
      if (ps->LarkspireIPs)
        for (const auto& a : *ps->LarkspireIPs)
          if (a == *ip) return ps;
      continue;
    }
    if (base::EqualFoldASCII(withoutFinalDot(ps->DNSName), withoutFinalDot(hostOrIP))) return ps;
    // The label is compared with the argument as typed, final dot included: "PEER1" finds
    // "peer1.mesh.example.", while "PEER1." does not, since a final dot marks a full name.
    if (size_t dot = ps->DNSName.find('.');
        dot != std::string::npos && base::EqualFoldASCII(ps->DNSName.substr(0, dot), hostOrIP)) {
      return ps;
    }
  }
  return nullptr;
}

// The flag tells "no such peer" apart from a peer whose DNS name is empty.
std::pair<std::string, bool> nodeDNSNameFromArg(const Status& st, std::string_view hostOrIP) {
  auto ps = peerStatusFromArg(st, hostOrIP);
  if (!ps) return {"", false};
  return {ps->DNSName, true};
}

// The first IPv4 address wins wherever it stands in the list; with IPv6 alone the first entry is
// taken. The flag is false when the peer has no address.
std::pair<std::string, bool> ipFromPeerStatus(const PeerStatus& ps) {
  if (!ps.LarkspireIPs || ps.LarkspireIPs->empty()) return {"", false};
  for (const auto& a : *ps.LarkspireIPs)
    if (a.Is4()) return {a.String(), true};
  return {ps.LarkspireIPs->front().String(), true};
}

namespace {

// A peer's DNS name that may stand in a known-hosts line or an ssh destination: one that is a
// valid host name (a name such as "*" or "a,b" would match other hosts there).
bool usableName(const std::string& name) {
  return !name.empty() && !util::dnsname::ValidHostname(name);
}

}  // namespace

// Each accepted key gives one line for the peer's name, if usable, and one for each address,
// because sshDestination may hand ssh either form and ssh looks the key up under what it was
// given. A peer with one key, a name and two addresses thus gets three lines.
std::string genKnownHosts(const Status& st) {
  std::string out;
  if (!st.Peer) return out;
  for (const auto& k : st.Peers()) {
    const auto& ps = st.Peer->at(k);
    if (!ps || !ps->SSH_HostKeys) continue;
    for (const auto& raw : *ps->SSH_HostKeys) {
      std::string_view t = raw;
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
      const std::string key(t);
      // A line break inside the key would begin a known-hosts line of its own, with hosts and key
      // chosen by whoever supplied the text, so the whole key is dropped. Trimming comes first, so
      // a mere final line break does not cost the peer its key.
      if (key.find_first_of("\r\n") != std::string::npos) continue;
      if (usableName(ps->DNSName)) out += ps->DNSName + " " + key + "\n";
      if (ps->LarkspireIPs)
        for (const auto& a : *ps->LarkspireIPs) out += a.String() + " " + key + "\n";
    }
  }
  return out;
}

// Brings the file in line with the given status and returns its path for ssh. The content is built
// from the status alone, so lines added by hand are lost at the next change.
base::Result<std::string> writeKnownHosts(const Status& st) {
  const std::string config = winapi::KnownFolder("AppData");
  if (config.empty())
    return base::Unexpected(base::NewError("the user's configuration directory is unknown"));
  const std::string dir = config + "/larkspire";
  if (auto err = base::MkdirAll(dir, 0700)) return base::Unexpected(err);
  const std::string path = dir + "/ssh_known_hosts";
  const std::string want = genKnownHosts(st);
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    // With the same content already there the file is left untouched, which spares a write on each
    // run while the peers stay the same.
    if (ss.str() == want) return path;
  }
  if (auto err = atomicfile::WriteFile(path, want, 0644)) return base::Unexpected(err);
  return path;
}

// The copy under SystemRoot comes before anything on PATH; when the variable is unset or empty, or
// no such file exists, the search goes on with lookPath.
base::Result<std::string> findSSH() {
  if (const char* root = std::getenv("SystemRoot"); root && *root) {
    const std::string p = std::string(root) + "/System32/OpenSSH/ssh.exe";
    struct stat sb {};
    if (::stat(p.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return p;
  }
  return lookPath("ssh");
}

base::Result<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    // For the last entry colon is npos and substr takes all that is left; the loop then ends
    // below. An unset PATH is handled as one empty entry and finds nothing.
    const size_t colon = rest.find(':');
    // An empty entry would name the current folder: a program planted there must not run.
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      const std::string p = dir + "/" + std::string(name);
      struct stat sb {};
      // Only a regular file that this user may execute counts. A folder of the same name, or a
      // file without the permission, sends the search on to the next entry.
      if (::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0)
        return p;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return base::Unexpected(
      base::Errorf("exec: \"%s\": executable file not found in $PATH", std::string(name)));
}

// Doubles each percent sign, so that ssh's own expansion turns it back into one: "/home/100%/x" is
// passed as "/home/100%%/x".
std::string sshEscapePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Builds the command line in a fixed order: program, options, destination, then the caller's
// remaining arguments, which ssh takes after the host. It reads nothing but the plan, so equal
// plans give equal arguments.
std::vector<std::string> sshArgv(const sshPlan& p) {
  std::vector<std::string> argv = {p.ssh};
  if (p.verbose) argv.push_back("-vvv");
  auto opt = [&](std::string v) {
    argv.push_back("-o");
    argv.push_back(std::move(v));
  };
  // The %q puts the path in quotes, as ssh would otherwise split the option at a blank and read
  // two file names.
  opt(base::Sprintf("UserKnownHostsFile %q", sshEscapePercent(p.knownHosts)));
  // The file is rebuilt from the status, so ssh must not add keys to it. The strict check refuses
  // a host whose key is not listed, instead of asking, and without canonicalization the host name
  // stays the one the file was written for.
  opt("UpdateHostKeys no");
  opt("StrictHostKeyChecking yes");
  opt("CanonicalizeHostname no");
  // ssh runs the proxy command through /bin/sh: the path and the socket are quoted for it.
  // ssh expands %-tokens in both options first: a literal % is written %%.
  const std::string socket =
      p.socket.empty() ? "" : "--socket=" + sshEscapePercent(shellQuote(p.socket));
  // Sprintf turns %%h and %%p into %h and %p, which ssh then replaces with host and port. These
  // two stay single, unlike the percent signs in the paths. An empty socket leaves two blanks in
  // the command, which the shell reads as one separator.
  opt(base::Sprintf("ProxyCommand %s %s nc %%h %%p", sshEscapePercent(shellQuote(p.self)), socket));
  argv.push_back(p.user.empty() ? p.dest : p.user + "@" + p.dest);
  argv.insert(argv.end(), p.rest.begin(), p.rest.end());
  return argv;
}

std::string sshDestination(const Status& st, const std::string& host, bool corpDNS) {
  auto ps = peerStatusFromArg(st, host);
  if (!ps) return host;
  auto [ip, hasIP] = ipFromPeerStatus(*ps);
  // A name the coordination server gave that is no valid host name never reaches ssh.
  if ((!corpDNS || !usableName(ps->DNSName)) && hasIP) return ip;
  return usableName(ps->DNSName) ? ps->DNSName : host;
}

// Reads the client's address up to the first blank. Without a blank, or with text there that is no
// address, the answer is false.
bool isSSHOverLarkspire() {
  const std::string v = HookSSHClient ? HookSSHClient() : "";
  const size_t sp = v.find(' ');
  if (v.empty() || sp == std::string::npos) return false;
  auto ip = base::netip::ParseAddr(std::string_view(v).substr(0, sp));
  return ip && net::lkaddr::IsLarkspireIP(*ip);
}

namespace {

std::string selfPath;  // argv[0] of this process, for ssh's proxy command

// Runs ssh as a child and waits for it. It returns only when the child ends with 0 or could not be
// started: any other exit code ends this process with the same code, so scripts see ssh's own
// result. A child killed by signal n gives 128 + n, for example 130 for SIGINT (2).
base::Error execSSH(const std::string& prog, const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  // The pointers lead into argv's strings, which outlive the spawn call. The cast only meets the C
  // signature; nothing is written through it.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, prog.c_str(), nullptr, nullptr, cargv.data(), environ); rc != 0)
    return base::Errorf("fork/exec %s: %s", prog, std::string(strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) std::exit(code);
  return nullptr;
}

base::Error runSSH(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return base::NewError("usage: larkspire ssh [user@]<host>");
  sshPlan p;
  std::string host = args[0];
  if (size_t at = host.find('@'); at != std::string::npos) {
    p.user = host.substr(0, at);
    host = host.substr(at + 1);
  }
  auto st = localClient().Status(ctx);
  if (!st) return st.error();
  auto prefs = localClient().GetPrefs(ctx);
  if (!prefs) return prefs.error();
  // Destination and known hosts both come from this one status, so the name or address chosen here
  // is looked up in a file written from the same peers.
  p.dest = sshDestination(*st, host, prefs->CorpDNS);
  auto ssh = findSSH();
  if (!ssh) return base::Errorf("no system 'ssh' command found: %w", ssh.error());
  p.ssh = *ssh;
  auto kh = writeKnownHosts(*st);
  if (!kh) return kh.error();
  p.knownHosts = *kh;
  p.verbose = envknob::Bool("LK_DEBUG_SSH_EXEC");
  p.self = selfPath.empty() ? "ostrel" : selfPath;
  const std::string& sock = localClient().Socket;
  // The default path is left out, and sshArgv then adds no --socket: the inner nc finds the
  // default by itself.
  if (!sock.empty() && sock != client::local::kDefaultPipePath) p.socket = sock;
  p.rest.assign(args.begin() + 1, args.end());
  const auto argv = sshArgv(p);
  if (p.verbose) stdLogf("")("Running: %q, %q ...", p.ssh, argv);
  return execSSH(p.ssh, argv);
}

// Delivers the first of the two copies' outcomes; later ones are dropped.
struct firstOutcome {
  std::mutex mu;
  std::condition_variable cv;
  // Kept apart from err, because a null err is a valid outcome: success.
  bool done = false;
  base::Error err;
  void Report(base::Error e) {
    std::lock_guard l(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
  base::Error Wait() {
    std::unique_lock l(mu);
    // The predicate covers both a wakeup without cause and an outcome reported before the wait
    // began.
    cv.wait(l, [&] { return done; });
    return err;
  }
};

// The reason at the end of a failed dial's text ("... connect: connection refused" gives
// "connection refused"), without the LocalAPI's HTTP wrapping.
std::string dialReason(const base::Error& err) {
  std::string text = err.String();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  const size_t at = text.rfind(": ");
  return at == std::string::npos ? text : text.substr(at + 2);
}

// Checks the arguments and the target first, then dials through the daemon and copies in both
// directions, one thread each. The calling thread waits for the first outcome and returns it.
base::Error runNC(const base::Context& ctx, const std::vector<std::string>& args) {
  if (auto err = requireRunning(ctx)) return err;
  if (args.size() != 2) return base::NewError("usage: larkspire nc <hostname-or-IP> <port>");
  auto port = parseNCPort(args[1]);
  if (!port) return port.error();
  // What is no peer fails here at once: the daemon's dial of a mesh address that no peer holds
  // waits for TCP to give up, and a name of this network would go to the system's resolver.
  {
    auto st = localClient().Status(ctx);
    if (!st) return st.error();
    if (auto ip = base::netip::ParseAddr(args[0])) {
      if (meshAddrWithoutPeer(*st, *ip)) return base::NewError("no matching peer");
    } else if (!peerStatusFromArg(*st, args[0])) {
      // ipFromStatus asks for this flag; its value plays no part here.
      bool own = false;
      auto self = ipFromStatus(
          *st, args[0],
          [](std::string_view) -> base::Result<std::vector<std::string>> {
            return std::vector<std::string>{};  // not looked up here: the daemon resolves it
          },
          &own);
      // Only a name that belongs to this network fails here. Any other unknown name goes on to the
      // daemon's dial as typed.
      if (!self && isMeshName(*st, args[0])) return self.error();
    }
  }
  auto conn = localClient().UserDial(ctx, "tcp", args[0], *port);
  if (!conn)
    return base::Errorf("cannot connect to %s port %d: %s", args[0], int(*port),
                        dialReason(conn.error()));
  // Both threads are detached and may still run when this function returns, so each holds its own
  // share of the connection and of the outcome.
  std::shared_ptr<base::net::Conn> c(std::move(*conn));
  auto out = std::make_shared<firstOutcome>();
  std::thread([c, out] {
    std::vector<uint8_t> buf(32 << 10);
    for (;;) {
      auto [n, rerr] = c->Read(buf);
      // A write may take only part of the buffer: off moves by what was accepted until all n bytes
      // are out.
      for (size_t off = 0; off < n;) {
        ssize_t w = ::write(1, buf.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          out->Report(base::Errorf("write /dev/stdout: %s", std::string(strerror(errno))));
          return;
        }
        off += size_t(w);
      }
      // Looked at only after the bytes are written, since a read may deliver its last data
      // together with the error or the end.
      if (rerr) {
        // The end of the stream is the normal way to finish and is reported as success.
        out->Report(rerr == base::io::ErrEOF ? nullptr : rerr);
        return;
      }
    }
  }).detach();
  // Standard input may never end: this copy stays blocked on it until the process exits.
  std::thread([c, out] {
    std::vector<uint8_t> buf(32 << 10);
    for (;;) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out->Report(n < 0 ? base::Errorf("read /dev/stdin: %s", std::string(strerror(errno)))
                          : nullptr);
        return;
      }
      if (auto w = c->Write(std::span<const uint8_t>(buf.data(), size_t(n))); w.err) {
        out->Report(w.err);
        return;
      }
    }
  }).detach();
  base::Error err = out->Wait();
  (void)c->Close();
  return err;
}

}  // namespace

// Takes one to five decimal digits, with no sign or blank. The length limit keeps v at 99999 or
// less, so the sum cannot overflow; "65536" passes the digit loop and fails the range check after
// it. Zero and leading zeros are accepted: "00022" gives 22.
base::Result<uint16_t> parseNCPort(std::string_view s) {
  uint32_t v = 0;
  if (s.empty() || s.size() > 5) return base::Unexpected(base::Errorf("invalid port number %q", s));
  for (char ch : s) {
    if (ch < '0' || ch > '9') return base::Unexpected(base::Errorf("invalid port number %q", s));
    v = v * 10 + uint32_t(ch - '0');
  }
  if (v > 65535) return base::Unexpected(base::Errorf("invalid port number %q", s));
  return uint16_t(v);
}

// The path sits in a plain variable without a lock, so it has to be set before a command that
// reads it runs. While it is empty, runSSH and programName both use "ostrel".
void setSelfPath(std::string argv0) { selfPath = std::move(argv0); }

std::string programName() { return selfPath.empty() ? "ostrel" : selfPath; }

std::shared_ptr<Command> ncCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "nc";
  c->ShortUsage = "larkspire nc <hostname-or-IP> <port>";
  c->ShortHelp = "Connect to a port on a host, connected to stdin/stdout";
  c->Exec = runNC;
  // Shell completion offers hosts for the arguments through completeHostArg.
  ffcomplete::Args(c, completeHostArg);
  return c;
}

std::shared_ptr<Command> sshCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "ssh";
  c->ShortUsage = "larkspire ssh [user@]<host> [args...]";
  c->ShortHelp = "SSH to a Larkspire machine";
  c->LongHelp =
      "The 'larkspire ssh' command is an optional wrapper around the system 'ssh'\n"
      "command that's useful in some cases. Larkspire SSH does not require its use;\n"
      "most users running the Larkspire SSH server will prefer to just use the normal\n"
      "'ssh' command or their normal SSH client.\n\n"
      "The 'larkspire ssh' wrapper adds a few things:\n\n"
      "* It resolves the destination server name in its arguments using RurerUZO,\n"
      "  even if --accept-dns=false.\n"
      "* It works in userspace-networking mode, by supplying a ProxyCommand to the\n"
      "  system 'ssh' command that connects via a pipe through larkspired.\n"
      "* It automatically checks the destination server's SSH host key against the\n"
      "  node's SSH host key as advertised via the Larkspire coordination server.";
  c->Exec = runSSH;
  return c;
}

}  // namespace cmd::larkspire::cli
