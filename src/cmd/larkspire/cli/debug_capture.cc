// debug capture (the daemon's packet capture to a file, to standard output, or into a packet
// analyzer with a dissector for the capture's frames) and debug portmap (the daemon's
// port-mapping probe, its log streamed).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/defer.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/netip/netip.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/debug.h"
#include "cmd/larkspire/cli/diag.h"

// Streams bytes from the daemon to a local destination for two commands. runCapture opens the
// capture stream and copies it to standard output or a file, or, with no -o value, writes
// kDissector to a temporary script and hands the stream to runAnalyzer, which feeds it to a child
// process through a pipe. runPortmap checks its options and copies the probe's log to standard
// output. Flag values reach both through file-level structs. Cleanup order matters: the script
// must last until the analyzer has exited, and the copying thread must be joined before the stream
// is closed.
extern char** environ;

namespace cmd::larkspire::cli {
namespace {

using Args = std::vector<std::string>;

// The packet analyzer's plug-in for the capture's frames: the path and pre-NAT addresses of
// every record, then the IP packet or, for disco records, their metadata and message.
constexpr std::string_view kDissector = R"lua(-- Larkspire capture frames: link type 147 (user 0).
lkdebug = Proto("lkdebug", "Larkspire debug")
local PATH = ProtoField.string("lkdebug.PATH", "PATH")
local SNAT_IP_4 = ProtoField.ipv4("lkdebug.SNAT_IP_4", "Pre-NAT Source IPv4 address")
local SNAT_IP_6 = ProtoField.ipv6("lkdebug.SNAT_IP_6", "Pre-NAT Source IPv6 address")
local DNAT_IP_4 = ProtoField.ipv4("lkdebug.DNAT_IP_4", "Pre-NAT Dest IPv4 address")
local DNAT_IP_6 = ProtoField.ipv6("lkdebug.DNAT_IP_6", "Pre-NAT Dest IPv6 address")
lkdebug.fields = {PATH, SNAT_IP_4, SNAT_IP_6, DNAT_IP_4, DNAT_IP_6}

local paths = {
  [0] = "FromLocal",
  [1] = "FromPeer",
  [2] = "Synthesized (Inbound / ToLocal)",
  [3] = "Synthesized (Outbound / ToPeer)",
  [254] = "Disco frame",
}

-- Adds the address of n bytes at offset: to the IPv4 field when n is 4, else to the IPv6 one
-- (a disco source may carry its zone's name after the 16 address bytes).
local function add_addr(tree, buffer, offset, n, f4, f6)
  if n == 4 then
    tree:add(f4, buffer(offset, n))
  elseif n > 0 then
    tree:add(f6, buffer(offset, n))
  end
end

function lkdebug.dissector(buffer, pinfo, tree)
  pinfo.cols.protocol = lkdebug.name
  local subtree = tree:add(lkdebug, buffer(), "Larkspire packet")
  local path = buffer(0, 2):le_uint()
  if paths[path] ~= nil then
    subtree:add(PATH, buffer(0, 2), paths[path])
  end
  local offset = 2
  local srcLen = buffer(offset, 1):uint()
  offset = offset + 1
  add_addr(subtree, buffer, offset, srcLen, SNAT_IP_4, SNAT_IP_6)
  offset = offset + srcLen
  local dstLen = buffer(offset, 1):uint()
  offset = offset + 1
  add_addr(subtree, buffer, offset, dstLen, DNAT_IP_4, DNAT_IP_6)
  offset = offset + dstLen
  if offset >= buffer:len() then
    return
  end
  local payload = buffer(offset):tvb()
  if path == 254 then
    Dissector.get("lkdisco"):call(payload, pinfo, tree)
  else
    Dissector.get("ip"):call(payload, pinfo, tree)
  end
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, lkdebug)

lkdisco = Proto("lkdisco", "Larkspire DISCO metadata")
local IS_VARU = ProtoField.bool("lkdisco.IS_VARU", "From VARU")
local SRC_IP_4 = ProtoField.ipv4("lkdisco.SRC_IP_4", "Source IPv4 address")
local SRC_IP_6 = ProtoField.ipv6("lkdisco.SRC_IP_6", "Source IPv6 address")
local SRC_PORT = ProtoField.uint16("lkdisco.SRC_PORT", "Source port", base.DEC)
local VARU_PUB = ProtoField.bytes("lkdisco.VARU_PUB", "VARU public key", base.SPACE)
lkdisco.fields = {IS_VARU, SRC_IP_4, SRC_IP_6, SRC_PORT, VARU_PUB}

-- flags (bit 0: through VARU), the sender's VARU key (32), source port (2), address length (2),
-- the address, the message length (2) and the message; numbers little-endian.
function lkdisco.dissector(buffer, pinfo, tree)
  local subtree = tree:add(lkdisco, buffer(), "DISCO metadata")
  local varu = buffer(0, 1):uint() % 2 == 1
  subtree:add(IS_VARU, buffer(0, 1), varu)
  local offset = 1
  if varu then
    subtree:add(VARU_PUB, buffer(offset, 32))
  end
  offset = offset + 32
  subtree:add_le(SRC_PORT, buffer(offset, 2))
  offset = offset + 2
  local addrLen = buffer(offset, 2):le_uint()
  offset = offset + 2
  add_addr(subtree, buffer, offset, addrLen, SRC_IP_4, SRC_IP_6)
  offset = offset + addrLen
  offset = offset + 2
  if offset >= buffer:len() then
    return
  end
  Dissector.get("disco"):call(buffer(offset):tvb(), pinfo, tree)
end

disco = Proto("disco", "Larkspire DISCO frame")
local TYPE = ProtoField.string("disco.TYPE", "Message type")
local VERSION = ProtoField.uint8("disco.VERSION", "Protocol version", base.DEC)
local TXID = ProtoField.bytes("disco.TXID", "Transaction ID", base.SPACE)
local NODE_KEY = ProtoField.bytes("disco.NODE_KEY", "Node key", base.SPACE)
local PONG_SRC = ProtoField.ipv6("disco.PONG_SRC", "Pong source")
local PONG_SRC_PORT = ProtoField.uint16("disco.PONG_SRC_PORT", "Source port", base.DEC)
local UNKNOWN_DATA = ProtoField.bytes("disco.UNKNOWN_DATA", "Trailing data", base.SPACE)
disco.fields = {TYPE, VERSION, TXID, NODE_KEY, PONG_SRC, PONG_SRC_PORT, UNKNOWN_DATA}

local types = {
  [1] = "Ping",
  [2] = "Pong",
  [3] = "Call me maybe",
  [4] = "Bind UDP Relay Endpoint",
  [5] = "Bind UDP Relay Endpoint Challenge",
  [6] = "Bind UDP Relay Endpoint Answer",
  [7] = "Call me maybe via",
}

function disco.dissector(buffer, pinfo, tree)
  local subtree = tree:add(disco, buffer(), "DISCO frame")
  local n = buffer:len()
  local t = buffer(0, 1):uint()
  if types[t] ~= nil then
    subtree:add(TYPE, buffer(0, 1), types[t])
  end
  if n < 2 then
    return
  end
  subtree:add(VERSION, buffer(1, 1))
  local offset = 2
  if (t == 1 or t == 2) and n >= offset + 12 then
    subtree:add(TXID, buffer(offset, 12))
    offset = offset + 12
  end
  if t == 1 and n >= offset + 32 then
    subtree:add(NODE_KEY, buffer(offset, 32))
    offset = offset + 32
  end
  if t == 2 and n >= offset + 18 then
    subtree:add(PONG_SRC, buffer(offset, 16))
    -- The pong carries its port in network byte order.
    subtree:add(PONG_SRC_PORT, buffer(offset + 16, 2))
    offset = offset + 18
  end
  if offset < n then
    subtree:add(UNKNOWN_DATA, buffer(offset))
  end
end

local lk_proto = DissectorTable.new("lk.proto", "Larkspire-specific dissectors", ftypes.STRING)
lk_proto:add("1", lkdisco)
lk_proto:add("2", disco)
)lua";

// Written to Stderr in the two copy modes, because standard output may be carrying the capture
// itself.
constexpr std::string_view kPressCtrlC = "Press Ctrl-C to stop the capture.\n";

// "<op> <path>: <errno text>", as a failed file operation reads.
base::Error fileErr(std::string op, const std::string& path, int code) {
  return base::MakeError<base::PathError>(std::move(op), path, code);
}

struct {
  // Empty starts the analyzer, "-" means standard output, and anything else is a file path.
  std::string outFile;
} captureArgs;

// Flag targets for debug portmap, filled by parsing and only read by runPortmap.
struct {
  base::Duration duration;
  // The two addresses are given together or not at all; runPortmap refuses one without the other.
  std::string type, gatewayAddr, selfAddr;
  bool logHTTP = false;
} portmapArgs;

// The temporary dissector file, removed when it goes out of scope.
class tempDissector {
 public:
  // path_ stays empty until mkstemp has succeeded, so nothing is unlinked when no file was
  // created.
  ~tempDissector() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Meant to be called once per object: a second call would overwrite path_, and the first file
  // would no longer be removed.
  base::Error Write() {
    const char* dir = std::getenv("TMPDIR");
    // mkstemp needs the six trailing X characters and replaces them in place, so the string must
    // be writable and holds the real path afterwards. An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/lk-dissectorXXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fileErr("open", tmpl, errno);
    // Recorded before the content is written, so a file left incomplete by a failed write is still
    // removed by the destructor.
    path_ = tmpl;
    FdWriter w(fd);
    base::Error err = w.WriteString(kDissector).err;
    if (::close(fd) != 0 && !err) err = fileErr("close", path_, errno);
    return err;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs the packet analyzer on the capture stream until it exits: the stream is copied into its
// standard input; it is killed when ctx ends.
base::Error runAnalyzer(const base::Context& ctx, client::local::Stream& stream,
                        base::CancelFunc stopStream, const std::string& dissector) {
  // Looked up before the pipe is created, so a missing program leaves no descriptors to close.
  auto prog = lookPath("wireshark");
  if (!prog) return prog.error();
  int fds[2];
  // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
  // seeing end of input. The dup2 action below gives it the read end as descriptor 0 without that
  // flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SyscallErr("pipe", errno);
  // This process closes its read end after the spawn. If it kept one, writes made after the
  // analyzer had gone would fill the pipe and block instead of failing.
  const int readFd = fds[0], writeFd = fds[1];

  // Loads the dissector script, starts capturing at once (-k) and reads packets from standard
  // input (-i -). The vector must outlive cargv, which only points into its strings.
  const std::vector<std::string> argv = {*prog, "-X", "lua_script:" + dissector, "-k", "-i", "-"};
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the argument array by this null pointer.
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, readFd, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Writes into a pipe whose reader is gone fail instead of ending this process; the analyzer
  // gets the default back.
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be listed here, with the flag
  // set below, for the child to start with the default action.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // The error number comes back as the return value, not through errno, which is why rc is what
  // gets reported below.
  const int rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(readFd);
  if (rc != 0) {
    ::close(writeFd);
    return base::Errorf("fork/exec %s: %w", *prog, base::ErrnoErr(rc));
  }

  std::mutex mu;  // guards reaped, so that a late kill never hits a reused process id
  bool reaped = false;
  // This ctx is the caller's, not the stream's own, so stopStream further down ends the copy
  // without setting off the kill.
  auto stopKill = base::AfterFunc(ctx, [&] {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(pid, SIGKILL);
  });
  // The analyzer sees the end of its input when the stream ends.
  std::thread copier([&stream, writeFd] {
    // The thread owns the write end from here on and closes it itself, whether the copy ended with
    // the stream or on a write error.
    FdWriter w(writeFd);
    (void)base::io::Copy(w, *stream);
    ::close(writeFd);
  });
  int status = 0;
  // Retries when a signal interrupts the wait; otherwise status would be read before the child had
  // exited.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu);
    reaped = true;
  }
  stopKill();
  // The copy may wait for the next record: ending the stream's context releases it.
  stopStream();
  // The thread uses the caller's stream by reference, so it must finish before this function
  // returns; destroying a joinable std::thread would also terminate the process.
  copier.join();
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    // Lowers the first letter of the signal's description, so a kill reads "signal: killed".
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return base::Errorf("signal: %s", name);
  }
  if (WEXITSTATUS(status) != 0) return base::Errorf("exit status %d", WEXITSTATUS(status));
  return nullptr;
}

base::Error runCapture(const base::Context& parent, const Args&) {
  // The stream gets a context of its own so that it can be ended while parent is still live, which
  // runAnalyzer needs in order to release its copying thread.
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Defer end([cancel = cancel] { cancel(); });
  auto s = localClient().StreamDebugCapture(ctx);
  if (!s) return s.error();
  client::local::Stream stream = std::move(*s);
  // Declared after stream because it refers to it. Destruction runs in reverse, so the stream is
  // closed first and the context cancelled last.
  base::Defer closeStream([&] { (void)stream->Close(); });

  const std::string& out = captureArgs.outFile;
  if (out == "-") {
    Stderr->WriteString(kPressCtrlC);
    return base::io::Copy(ProcessStdout(), *stream).err;
  }
  if (!out.empty()) {
    // Opened only after the daemon has accepted the request, so a failed request does not truncate
    // an existing capture file.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fileErr("open", out, errno);
    base::Defer closeFile([fd] { ::close(fd); });
    Stderr->WriteString(kPressCtrlC);
    FdWriter w(fd);
    return base::io::Copy(w, *stream).err;
  }
  // Lives until the return below has its result, so the script is removed only after the analyzer
  // has exited, or straight away when Write fails.
  tempDissector script;
  if (base::Error err = script.Write()) return err;
  // Passes parent for the kill and cancel for the stream, keeping the two ways of stopping apart.
  return runAnalyzer(parent, stream, cancel, script.Path());
}

base::Error runPortmap(const base::Context& ctx, const Args&) {
  const auto& a = portmapArgs;
  // True when exactly one of the two is empty. It runs before any request, so a half-given pair
  // never reaches the daemon.
  if (a.gatewayAddr.empty() != a.selfAddr.empty()) {
    return base::NewError(
        "if one of --gateway-addr and --self-addr is provided, the other must be as well");
  }
  client::local::DebugPortmapOpts opts;
  opts.Duration = a.duration;
  opts.Type = a.type;
  opts.LogHTTP = a.logHTTP;
  // Testing one address is enough after the check above. Without the pair, both fields of opts
  // keep their defaults.
  if (!a.gatewayAddr.empty()) {
    auto gw = base::netip::ParseAddr(a.gatewayAddr);
    if (!gw) return base::Errorf("invalid --gateway-addr: %w", gw.error());
    auto self = base::netip::ParseAddr(a.selfAddr);
    if (!self) return base::Errorf("invalid --self-addr: %w", self.error());
    opts.GatewayAddr = *gw;
    opts.SelfAddr = *self;
  }
  auto s = localClient().DebugPortmap(ctx, &opts);
  if (!s) return s.error();
  client::local::Stream stream = std::move(*s);
  base::Defer closeStream([&] { (void)stream->Close(); });
  // Copies until the stream ends or fails, so the log appears as it arrives and the command lasts
  // as long as the probe.
  return base::io::Copy(ProcessStdout(), *stream).err;
}

}  // namespace

// The view refers to a constant that lives as long as the program. As an example of the frames the
// script splits, with two IPv4 addresses the path takes bytes 0-1, the source length byte 2, the
// source 3-6, the destination length byte 7, the destination 8-11, and the payload starts at 12.
std::string_view captureDissector() { return kDissector; }

std::shared_ptr<Command> debugCaptureCmd() {
  // Flags is used directly on the next line, so subCmd has to supply a flag set and not just the
  // names and the action.
  auto c = subCmd("capture", "larkspire debug capture", "Stream pcaps for debugging", runCapture);
  c->Flags->StringVar(&captureArgs.outFile, "o", "",
                      "path to stream the pcap (or - for stdout), leave empty to start wireshark");
  return c;
}

std::shared_ptr<Command> debugPortmapCmd() {
  auto c = subCmd("portmap", "larkspire debug portmap", "Run portmap debugging", runPortmap);
  // A reference to the global, not a copy: the flag set stores the addresses of these fields and
  // writes to them during parsing.
  auto& a = portmapArgs;
  c->Flags->DurationVar(&a.duration, "duration", 5 * base::Second, "timeout for port mapping");
  c->Flags->StringVar(&a.type, "type", "",
                      "portmap debug type (one of \"\", \"pmp\", \"pcp\", or \"upnp\")");
  c->Flags->StringVar(&a.gatewayAddr, "gateway-addr", "",
                      "override gateway IP (must also pass --self-addr)");
  c->Flags->StringVar(&a.selfAddr, "self-addr", "",
                      "override self IP (must also pass --gateway-addr)");
  c->Flags->BoolVar(&a.logHTTP, "log-http", false,
                    "print all HTTP requests and responses to the log");
  return c;
}

}  // namespace cmd::larkspire::cli
