// Message-mode pipes, which the stand-in's stream pipes lack: SOCK_SEQPACKET sockets at the
// pipe's socket file. The listener enforces the pipe's descriptor with an access check of each
// client's credentials at accept; a client the descriptor refuses is closed at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/errno.h"
#include "base/format.h"
#include "base/io/io.h"
#include "base/net/netfd.h"
#include "winapi/errors.h"
#include "winapi/security.h"
#include "winapi/token.h"
#include "winio/internal.h"

namespace winio::internal {

// Returned without the "open" prefix, because DialPipeAccessImpLevel compares it with == and then
// reports the stream dial's error instead.
const base::Error& ErrNotMessagePipe = base::Sentinel("not a message-mode pipe");

namespace {

using base::net::NetFD;
using winapi::Token;

// Accept asks for both rights at once, so a client whose entries grant only read is refused.
constexpr uint32_t kClientAccess = winapi::GENERIC_READ | winapi::GENERIC_WRITE;

using Peer = winapi::PeerCreds;

std::optional<Peer> PeerOf(int fd) { return winapi::PeerCredentials(fd); }

// Returns the address length up to and including the terminating zero, which the memset supplies.
// With sun_path at offset 2, a 20-byte path gives 23.
socklen_t UnixAddr(const std::string& path, sockaddr_un* sun) {
  std::memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  std::memcpy(sun->sun_path, path.data(), std::min(path.size(), sizeof sun->sun_path - 1));
  return socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// One end of a connection, used by both the listener and the dialer; server_end and the two Peer
// values tell the ends apart. Each send is one message. Reads may split a message, in which case
// the unread part waits in rest_.
class MessageConn final : public winapi::PipeConn {
 public:
  MessageConn(std::shared_ptr<NetFD> fd, std::string path, bool server_end, Peer client,
              Peer server, base::Result<winapi::SecurityDescriptor> security)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        server_end_(server_end),
        client_(std::move(client)),
        server_(std::move(server)),
        security_(std::move(security)) {}
  ~MessageConn() override { fd_->Close(); }

  // The next part of the current message; ERROR_MORE_DATA while some of it is left.
  base::io::IoResult Read(std::span<uint8_t> p) override {
    // Held through the wait for data as well, so that the peek and the receive after it see the
    // same message.
    std::lock_guard lock(read_mu_);
    // What is left of the last message goes out before the socket is looked at again, which keeps
    // the bytes in order.
    if (!rest_.empty()) return TakeRest(p);
    // An empty buffer returns at once when nothing is left over, rather than waiting for a
    // message.
    if (p.empty()) return {};
    // A plain receive would drop whatever doesn't fit in p. MSG_PEEK leaves the message queued and
    // MSG_TRUNC reports its full length, even when that is more than p holds.
    auto len = fd_->Run(
        NetFD::kRead, [&](int fd) { return ::recv(fd, p.data(), p.size(), MSG_PEEK | MSG_TRUNC); });
    if (!len) return {0, Wrap("read", len.error())};
    if (size_t(*len) <= p.size()) {
      auto r = fd_->Run(NetFD::kRead, [&](int fd) { return ::recv(fd, p.data(), p.size(), 0); });
      if (!r) return {0, Wrap("read", r.error())};
      return {size_t(*r), nullptr};  // 0: a zero-length message or the peer gone
    }
    // The message is larger than p, so it is taken whole and handed out in parts. Ten bytes read
    // through a 4-byte buffer come as 4 and 4 with ErrMoreData, then 2 with no error.
    rest_.resize(size_t(*len));
    auto r =
        fd_->Run(NetFD::kRead, [&](int fd) { return ::recv(fd, rest_.data(), rest_.size(), 0); });
    if (!r) {
      // Otherwise the next Read would hand out the zero bytes that resize put there as if they
      // were data.
      rest_.clear();
      return {0, Wrap("read", r.error())};
    }
    rest_.resize(size_t(*r));
    return TakeRest(p);
  }

  // One message.
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    auto r = fd_->Run(NetFD::kWrite, [&](int fd) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by
      // default end the process.
      return ::send(fd, p.data(), p.size(), MSG_NOSIGNAL | MSG_EOR);
    });
    if (!r) {
      int e = base::ErrnoOf(r.error());
      // Both mean that the peer is gone, which callers see as the Windows pipe error for it.
      if (e == EPIPE || e == ECONNRESET)
        return {0, Wrap("write", winapi::MakeErrno(winapi::ERROR_NO_DATA))};
      return {0, Wrap("write", r.error())};
    }
    return {size_t(*r), nullptr};
  }

  // Sends the zero-length message that ends the peer's stream.
  base::Error CloseWrite() override {
    // Nothing is shut down on the socket, so this end can go on reading. Refusing later writes is
    // left to Win32File, which also turns the empty message into end of stream on the other side.
    auto r = fd_->Run(NetFD::kWrite,
                      [](int fd) -> ssize_t { return ::send(fd, "", 0, MSG_NOSIGNAL | MSG_EOR); });
    return r ? nullptr : Wrap("write", r.error());
  }

  base::Error Close() override { return fd_->Close(); }
  base::Error SetReadDeadline(base::Time t) override { return fd_->SetDeadline(NetFD::kRead, t); }
  base::Error SetWriteDeadline(base::Time t) override { return fd_->SetDeadline(NetFD::kWrite, t); }
  base::net::Addr LocalAddr() const override { return base::net::Addr{"pipe", {}, path_}; }
  base::net::Addr RemoteAddr() const override { return base::net::Addr{"pipe", {}, path_}; }
  const std::string& Path() const override { return path_; }
  bool IsServerEnd() const override { return server_end_; }
  const Token& ClientToken() const override { return client_.token; }
  pid_t ClientProcessId() const override { return client_.pid; }
  const Token& ServerToken() const override { return server_.token; }
  pid_t ServerProcessId() const override { return server_.pid; }
  base::Result<winapi::SecurityDescriptor> SecurityInfo() const override { return security_; }

 private:
  // Call with read_mu_ held. The part that empties rest_ returns no error, which tells the reader
  // that the message is complete.
  base::io::IoResult TakeRest(std::span<uint8_t> p) {
    size_t n = std::min(p.size(), rest_.size());
    std::memcpy(p.data(), rest_.data(), n);
    rest_.erase(rest_.begin(), rest_.begin() + ptrdiff_t(n));
    return {n, rest_.empty() ? base::Error() : winapi::ErrMoreData};
  }
  base::Error Wrap(const char* op, const base::Error& e) const {
    return base::MakeError<base::net::OpError>(op, "pipe", LocalAddr(), RemoteAddr(), e);
  }

  std::shared_ptr<NetFD> fd_;
  const std::string path_;
  const bool server_end_;
  const Peer client_, server_;
  // Fixed at construction: the listener's own descriptor at the server end, one built from the
  // socket file's mode at the client end.
  const base::Result<winapi::SecurityDescriptor> security_;
  std::mutex read_mu_;         // serialises reads
  std::vector<uint8_t> rest_;  // guarded by read_mu_: the unread part of a message
};

class MessageListener final : public base::net::Listener {
 public:
  MessageListener(std::shared_ptr<NetFD> fd, std::string path, std::string socket_path,
                  winapi::SecurityDescriptor sd)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        socket_path_(std::move(socket_path)),
        sd_(std::move(sd)) {}
  ~MessageListener() override { Close(); }

  base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
    for (;;) {
      auto r = fd_->Run(NetFD::kRead, [](int fd) -> ssize_t {
        return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      });
      if (!r) return base::Unexpected(r.error());
      int c = int(*r);
      std::optional<Peer> peer = PeerOf(c);
      // A client whose credentials can't be read is refused like one that fails the check. The
      // loop then waits for the next client, so a refusal never reaches the caller as an error.
      if (!peer ||
          !winapi::AccessCheck(sd_, peer->token, kClientAccess, winapi::kFileGenericMapping)) {
        ::close(c);
        continue;
      }
      auto nfd = NetFD::New(c);
      if (!nfd) return base::Unexpected(nfd.error());
      return std::unique_ptr<base::net::Conn>(new MessageConn(
          std::move(*nfd), path_, true, std::move(*peer), Peer{Token::Process(), getpid()}, sd_));
    }
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    // A second Close must not unlink again, since another listener may have bound the same path by
    // then. This also lets the destructor follow an explicit Close.
    if (closed_) return nullptr;
    closed_ = true;
    ::unlink(socket_path_.c_str());
    return fd_->Close();
  }

  base::net::Addr LocalAddr() const override { return base::net::Addr{"pipe", {}, path_}; }

 private:
  std::shared_ptr<NetFD> fd_;
  const std::string path_, socket_path_;
  const winapi::SecurityDescriptor sd_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// "/a/b/c" gives "/a/b"; a path with no slash comes back unchanged.
std::string Dir(const std::string& p) { return p.substr(0, p.find_last_of('/')); }

}  // namespace

base::Result<std::unique_ptr<base::net::Listener>> ListenMessagePipe(std::string_view path,
                                                                     const PipeConfig& config) {
  std::string p(path);
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<base::net::Listener>> {
    return base::Unexpected(base::Errorf("open %s: %w", p, e));
  };
  auto sock = winapi::PipeSocketPath(p);
  if (!sock) return fail(sock.error());
  std::string sddl = config.SecurityDescriptor;
  // The default gives full access to the system, the administrators and this process's user.
  // Everyone else gets read only, which falls short of kClientAccess.
  if (sddl.empty()) {
    // The default pipe DACL.
    sddl =
        "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + Token::Process().User().String() + ")(A;;GR;;;WD)";
  }
  auto sd = winapi::SecurityDescriptor::FromSDDL(sddl);
  // Skips fail, so that the caller gets the SddlConversionError itself, as from
  // SddlToSecurityDescriptor.
  if (!sd) return base::Unexpected(base::MakeError<SddlConversionError>(sddl, sd.error()));
  // Only the public pipe directory is made here; the protected one is root's to make.
  std::string dir = Dir(*sock);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // EEXIST means that another process made the directory after the stat. The chmod follows
    // because the umask trims mkdir's mode; the sticky bit keeps users from removing each other's
    // sockets.
    if (::mkdir(dir.c_str(), 01777) != 0 && errno != EEXIST) {
      return fail(winapi::MakeLinuxErrno(errno));
    }
    ::chmod(dir.c_str(), 01777);
  }
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(winapi::MakeLinuxErrno(errno));
  // A size of zero leaves the system's default in place.
  if (config.InputBufferSize > 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &config.InputBufferSize, sizeof(int32_t));
  }
  if (config.OutputBufferSize > 0) {
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &config.OutputBufferSize, sizeof(int32_t));
  }
  sockaddr_un sun;
  socklen_t len = UnixAddr(*sock, &sun);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sun), len) != 0) {
    int e = errno;
    ::close(s);
    // Bind fails this way whenever the socket file exists, and callers see it as access denied.
    return fail(e == EADDRINUSE ? winapi::ErrAccessDenied : winapi::MakeLinuxErrno(e));
  }
  // The access check at accept refuses whom the descriptor refuses.
  if (::chmod(sock->c_str(), 0666) != 0 || ::listen(s, 4096) != 0) {
    // The errno is saved first because the clean-up calls may change it. The file has existed
    // since bind, so it must go too, or the next listen on this path would fail with EADDRINUSE.
    int e = errno;
    ::unlink(sock->c_str());
    ::close(s);
    return fail(winapi::MakeLinuxErrno(e));
  }
  auto nfd = NetFD::New(s);
  if (!nfd) {
    ::unlink(sock->c_str());
    return fail(nfd.error());
  }
  return std::unique_ptr<base::net::Listener>(
      new MessageListener(std::move(*nfd), p, *sock, std::move(*sd)));
}

base::Result<std::unique_ptr<winapi::PipeConn>> DialMessagePipe(const base::Context& ctx,
                                                                std::string_view path) {
  std::string p(path);
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<winapi::PipeConn>> {
    return base::Unexpected(base::Errorf("open %s: %w", p, e));
  };
  auto sock = winapi::PipeSocketPath(p);
  if (!sock) return fail(sock.error());
  for (;;) {
    // Checked before each try, and the wait below relies on it: that wait's result is ignored, and
    // a context that ends meanwhile is caught here.
    if (base::Error e = ctx.Err()) return base::Unexpected(e);
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(winapi::MakeLinuxErrno(errno));
    sockaddr_un sun;
    socklen_t len = UnixAddr(*sock, &sun);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sun), len) != 0) {
      int e = errno;
      ::close(s);
      // On a non-blocking Unix socket this means that the listener's queue is full. Each retry
      // starts with a new socket.
      if (e == EAGAIN) {
        ctx.WaitFor(10 * base::Millisecond);  // the pipe is busy
        continue;
      }
      // The path holds a socket of another type, such as a stream pipe.
      if (e == EPROTOTYPE) return base::Unexpected(ErrNotMessagePipe);
      // The socket file is there but nobody listens on it, which for a caller is the same as no
      // pipe.
      if (e == ECONNREFUSED) return fail(winapi::ErrFileNotFound);
      return fail(winapi::MakeLinuxErrno(e));
    }
    std::optional<Peer> server = PeerOf(s);
    struct stat st {};
    if (!server || ::stat(sock->c_str(), &st) != 0) {
      int e = errno;
      ::close(s);
      return fail(winapi::MakeLinuxErrno(e));
    }
    // What the kernel enforces: the server's user as owner, and the socket file's mode.
    winapi::SecurityDescriptor sd;
    sd.owner = server->token.User();
    sd.control = winapi::SE_DACL_PRESENT | winapi::SE_DACL_PROTECTED;
    // Makes the list present but empty, which grants nobody anything; a missing list would mean
    // access for everyone.
    sd.dacl.emplace();
    // Connecting needs write permission on the socket file, so each write bit becomes one entry
    // with both rights. Mode 0666 gives three entries, 0600 only the owner's.
    if (st.st_mode & S_IWUSR) sd.dacl->push_back({0, 0, kClientAccess, winapi::UserSID(st.st_uid)});
    if (st.st_mode & S_IWGRP)
      sd.dacl->push_back({0, 0, kClientAccess, winapi::GroupSID(st.st_gid)});
    if (st.st_mode & S_IWOTH) {
      sd.dacl->push_back({0, 0, kClientAccess, winapi::WellKnownSID(winapi::kEveryoneSID)});
    }
    auto nfd = NetFD::New(s);
    if (!nfd) return fail(nfd.error());
    // The roles are the reverse of those in Accept: this process is the client, and the peer's
    // credentials describe the server.
    return std::unique_ptr<winapi::PipeConn>(new MessageConn(
        std::move(*nfd), p, false, Peer{Token::Process(), getpid()}, std::move(*server), sd));
  }
}

}  // namespace winio::internal
