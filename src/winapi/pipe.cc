#include "winapi/pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/errno.h"
#include "base/format.h"
#include "base/net/netfd.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/machinedirs.h"
#include "winapi/posixacl.h"
#include "winapi/unique_fd.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace winapi {

namespace {

using base::net::Addr;
using base::net::NetFD;
using base::net::OpError;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kProtectedPrefix = "protectedprefix\\administrators\\";
constexpr const char* kPipeDir = "pipe";
constexpr const char* kProtectedDir = "pipe-protected";
// Windows limits pipe names to 256 characters; a file name holds 255 bytes.
constexpr size_t kMaxNameChars = 256;
constexpr size_t kMaxFileBytes = 255;
// What a client opens a pipe for, and so what the descriptor must grant it.
constexpr uint32_t kClientAccess = GENERIC_READ | GENERIC_WRITE;
// The rights of FILE_GENERIC_WRITE that reading does not share: without one of them no client
// can be granted kClientAccess.
constexpr uint32_t kWriteOnlyRights = FILE_GENERIC_WRITE & ~(SYNCHRONIZE | READ_CONTROL);

base::Error Err(uint32_t code) { return MakeErrno(code); }

// A pipe path resolved to its socket file.
struct PipeName {
  bool is_protected = false;  // below the protected prefix: lives in kProtectedDir
  std::string file;           // the escaped file name
};

bool SafeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

base::Result<PipeName> ParseName(std::string_view path) {
  // Win32 turns "/" into "\" in these paths.
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.size() < kPipePrefix.size() || LowerASCII(p.substr(0, kPipePrefix.size())) != kPipePrefix) {
    return base::Unexpected(Err(ERROR_INVALID_NAME));
  }
  std::string rest = LowerASCII(std::string_view(p).substr(kPipePrefix.size()));
  if (rest.empty() || rest.find('\0') != std::string::npos) {
    return base::Unexpected(Err(ERROR_INVALID_NAME));
  }
  if (rest.size() > kMaxNameChars) return base::Unexpected(Err(ERROR_FILENAME_EXCED_RANGE));
  for (size_t start = 0;;) {
    size_t end = rest.find('\\', start);
    std::string_view comp = std::string_view(rest).substr(start, end - start);
    if (comp.empty() || comp == "." || comp == "..") {
      return base::Unexpected(Err(ERROR_INVALID_NAME));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  PipeName n;
  std::string_view name = rest;
  if (name.starts_with(kProtectedPrefix)) {
    n.is_protected = true;
    name.remove_prefix(kProtectedPrefix.size());
  }
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (SafeByte(c) && !(i == 0 && c == '.')) {
      n.file.push_back(c);
    } else {
      n.file += base::Sprintf("%%%02X", unsigned(uint8_t(c)));
    }
  }
  if (n.file.size() > kMaxFileBytes) return base::Unexpected(Err(ERROR_FILENAME_EXCED_RANGE));
  return n;
}

std::string ProcFdPath(int fd, std::string_view file = {}) {
  if (file.empty()) return base::Sprintf("/proc/self/fd/%d", fd);
  return base::Sprintf("/proc/self/fd/%d/%s", fd, file);
}

socklen_t UnixAddr(const std::string& path, sockaddr_un* sun) {
  std::memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  // The /proc paths used here are far shorter than sun_path.
  std::memcpy(sun->sun_path, path.data(), std::min(path.size(), sizeof sun->sun_path - 1));
  return socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Opens the subdirectory name of parent without following links, creating it with the mode
// set by setup when missing and create is set.
base::Result<UniqueFd> OpenDirAt(int parent, const char* name, bool create,
                                 const std::function<void(int fd)>& setup) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd d(openat(parent, name, kFlags));
  if (!d.valid() && errno == ENOENT && create) {
    // Made private first, so nobody uses it before its mode is set.
    bool made = mkdirat(parent, name, 0700) == 0;
    if (!made && errno != EEXIST) return base::Unexpected(MakeLinuxErrno(errno));
    d = UniqueFd(openat(parent, name, kFlags));
    if (made && d.valid()) setup(d.get());
  }
  if (!d.valid()) return base::Unexpected(MakeLinuxErrno(errno));
  return d;
}

// The run directory, which only root (or, for a moved root, its owner) can write, so that
// nobody else can put a directory in the place of the pipe directories.
base::Result<UniqueFd> OpenRunDir(bool create) {
  auto r = internal::OpenMachineDir(RunDir(), 0755, create);
  if (!r) return r;
  struct stat st;
  if (fstat(r->get(), &st) != 0) return base::Unexpected(MakeLinuxErrno(errno));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return base::Unexpected(Err(ERROR_ACCESS_DENIED));
  return r;
}

// <run>/pipe, which must be a directory that no other user than root or this one controls.
base::Result<UniqueFd> OpenPipeDir(int run, bool create) {
  auto d = OpenDirAt(run, kPipeDir, create, [](int fd) { fchmod(fd, 01777); });
  if (!d) return d;
  struct stat st;
  if (fstat(d->get(), &st) != 0) return base::Unexpected(MakeLinuxErrno(errno));
  bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (shared && !(st.st_mode & S_ISVTX))) {
    return base::Unexpected(Err(ERROR_ACCESS_DENIED));
  }
  return d;
}

// Sets up a new protected directory: root's, writable by the administrators' group too.
std::function<void(int)> ProtectedSetup() {
  return [](int fd) {
    std::optional<gid_t> admins = AdminGroupGID();
    if (geteuid() == 0 && admins && fchown(fd, 0, *admins) == 0) {
      fchmod(fd, 0775);
    } else {
      fchmod(fd, 0755);
    }
  };
}

// <run>/pipe-protected, which only root and the administrators may write.
base::Result<UniqueFd> OpenProtectedDir(int run, bool create) {
  std::optional<gid_t> admins = AdminGroupGID();
  auto d = OpenDirAt(run, kProtectedDir, create, ProtectedSetup());
  if (!d) return d;
  struct stat st;
  if (fstat(d->get(), &st) != 0) return base::Unexpected(MakeLinuxErrno(errno));
  bool owner_ok = st.st_uid == 0;
  if (!owner_ok) {
    auto t = Token::ForUser(st.st_uid);
    owner_ok = t && t->IsElevated();
  }
  bool group_ok = !(st.st_mode & S_IWGRP) || (admins && st.st_gid == *admins);
  if (!owner_ok || !group_ok || (st.st_mode & S_IWOTH)) {
    return base::Unexpected(Err(ERROR_ACCESS_DENIED));
  }
  return d;
}

base::Result<UniqueFd> OpenNameDir(const PipeName& n, bool create) {
  auto run = OpenRunDir(create);
  if (!run) return run;
  if (create && geteuid() == 0) {
    // Root makes both directories at once, so that the other users find theirs, and so that
    // nobody else ever makes the protected one.
    (void)OpenDirAt(run->get(), n.is_protected ? kPipeDir : kProtectedDir, true,
                    n.is_protected ? std::function<void(int)>([](int fd) { fchmod(fd, 01777); })
                                   : ProtectedSetup());
  }
  return n.is_protected ? OpenProtectedDir(run->get(), create) : OpenPipeDir(run->get(), create);
}

// The descriptor a listener enforces: the parsed SDDL (or the default pipe DACL), owned by the
// process's user unless the SDDL names an owner the process may set.
base::Result<SecurityDescriptor> ListenerDescriptor(const std::string& path,
                                                    const std::string& sddl, const Token& self) {
  std::string text = sddl;
  if (text.empty()) {
    std::string me = self.User().String();
    text = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + me + ")(A;;GR;;;WD)(A;;GR;;;AN)";
  }
  auto sd = SecurityDescriptor::FromSDDL(text);
  if (!sd) return base::Unexpected(base::Errorf("convert %s: %w", text, sd.error()));
  if (!sd->owner) {
    sd->owner = self.User();
  } else if (!self.IsMember(*sd->owner)) {
    return base::Unexpected(base::Errorf("open %s: %w", path, Err(ERROR_INVALID_OWNER)));
  }
  if (!sd->group) sd->group = self.PrimaryGroup();
  return *sd;
}

// The socket file's permissions that refuse what sd refuses, as far as they can. The mode: no one
// but the owner (and root) when only they are granted write access, one group when only it
// is, everyone otherwise. Where the file system keeps ACLs, every user the descriptor names,
// and root, whom the kernel never refuses (DialPipe reads root's entry itself), gets an entry
// of exactly what the access check grants that user, so a named user is refused at connect and
// named users no longer open the file to everyone.
struct FileMode {
  mode_t mode;  // without ACLs
  std::optional<gid_t> gid;
  internal::PosixAcl acl;  // with ACLs
};

FileMode ModeFor(const SecurityDescriptor& sd, const Token& self) {
  FileMode fm{0666, std::nullopt, {}};
  fm.acl.user_obj = fm.acl.group_obj = fm.acl.other = 6;
  if (!sd.DaclPresent() || !sd.dacl) return fm;
  SID system = WellKnownSID(kLocalSystemSID);
  SID admins = WellKnownSID(kBuiltinAdministratorsSID);
  SID creator = WellKnownSID(kCreatorOwnerSID);
  SID owner_rights = WellKnownSID(kOwnerRightsSID);
  std::set<gid_t> groups;
  std::set<uid_t> users = {0};
  bool everyone = false, user_writes = false;
  for (const Ace& ace : *sd.dacl) {
    if (ace.flags & INHERIT_ONLY_ACE) continue;
    const SID& s = ace.sid;
    std::optional<uid_t> uid = UIDFromSID(s);
    if (uid) users.insert(*uid);
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((MapGenericMask(ace.mask, kFileGenericMapping) & kWriteOnlyRights) == 0) continue;
    if (s == self.User() || s == system || s == creator || s == owner_rights ||
        (sd.owner && s == *sd.owner && uid)) {
      continue;
    }
    std::optional<gid_t> g = GIDFromSID(s);
    if (!g && s == admins) g = AdminGroupGID();
    if (g) {
      groups.insert(*g);
    } else if (uid) {
      user_writes = true;
    } else {
      everyone = true;
    }
  }
  if (everyone || user_writes || groups.size() > 1) {
    fm.mode = 0666;
  } else if (groups.size() == 1) {
    fm = {0660, *groups.begin(), {}};
  } else {
    fm.mode = 0600;
  }
  fm.acl = {};
  fm.acl.user_obj = 6;
  fm.acl.other = everyone ? 6 : 0;
  fm.acl.group_obj = fm.acl.other | (fm.gid ? 6 : 0);
  if (!fm.gid) {
    for (gid_t g : groups) fm.acl.groups[g] = 6;
  }
  users.erase(self.Uid());
  for (uid_t u : users) {
    auto t = Token::ForUser(u);
    if (!t) continue;
    fm.acl.users[u] = AccessCheck(sd, *t, kClientAccess, kFileGenericMapping) ? 6 : 0;
  }
  return fm;
}

// What the kernel enforces on a socket file, as a descriptor: owned by the server's user, with
// read and write for the file's owner, group and Everyone as its mode allows.
SecurityDescriptor DescriptorFromFile(const struct stat& st, const Token& server) {
  SecurityDescriptor sd;
  sd.owner = server.User();
  sd.group = GroupSID(st.st_gid);
  sd.control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
  sd.dacl.emplace();
  constexpr uint32_t kRW = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  if (st.st_mode & S_IWUSR)
    sd.dacl->push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, kRW, UserSID(st.st_uid)});
  if (st.st_mode & S_IWGRP)
    sd.dacl->push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, kRW, GroupSID(st.st_gid)});
  if (st.st_mode & S_IWOTH) {
    sd.dacl->push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, kRW, WellKnownSID(kEveryoneSID)});
  }
  return sd;
}

class PipeConnImpl final : public PipeConn {
 public:
  PipeConnImpl(std::shared_ptr<NetFD> fd, std::string path, bool server_end, Token client,
               pid_t client_pid, Token server, pid_t server_pid,
               base::Result<SecurityDescriptor> security)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        server_end_(server_end),
        client_(std::move(client)),
        server_(std::move(server)),
        client_pid_(client_pid),
        server_pid_(server_pid),
        security_(std::move(security)) {}
  ~PipeConnImpl() override { fd_->Close(); }
  bool NotifyReadable(std::function<void()> fn) override {
    return !fd_->NotifyReady(NetFD::kRead, std::move(fn));
  }
  void SetReadPoll(base::Duration d) override { fd_->SetReadPoll(d); }

  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    auto r = fd_->Run(NetFD::kRead, [&](int fd) { return ::read(fd, p.data(), p.size()); });
    if (!r) {
      // A peer gone with data unread is the end of the stream, as a broken pipe is.
      if (base::ErrnoOf(r.error()) == ECONNRESET) return {0, base::io::ErrEOF};
      return {0, Wrap("read", r.error())};
    }
    if (*r == 0) return {0, base::io::ErrEOF};
    return {size_t(*r), nullptr};
  }

  base::io::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      auto r = fd_->Run(NetFD::kWrite, [&](int fd) {
        return ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
      });
      if (!r) {
        int e = base::ErrnoOf(r.error());
        if (e == EPIPE || e == ECONNRESET) return {done, Wrap("write", Err(ERROR_NO_DATA))};
        return {done, Wrap("write", r.error())};
      }
      done += size_t(*r);
    }
    return {done, nullptr};
  }

  base::Error Close() override {
    if (base::Error e = fd_->Close()) return Wrap("close", e);
    return nullptr;
  }

  base::Error CloseWrite() override {
    auto r = fd_->Run(NetFD::kWrite, [](int fd) -> ssize_t { return ::shutdown(fd, SHUT_WR); });
    if (!r) return Wrap("close", r.error());
    return nullptr;
  }

  base::Error SetReadDeadline(base::Time t) override { return fd_->SetDeadline(NetFD::kRead, t); }
  base::Error SetWriteDeadline(base::Time t) override { return fd_->SetDeadline(NetFD::kWrite, t); }
  Addr LocalAddr() const override { return Addr{"pipe", {}, path_}; }
  Addr RemoteAddr() const override { return Addr{"pipe", {}, path_}; }

  const std::string& Path() const override { return path_; }
  bool IsServerEnd() const override { return server_end_; }
  const Token& ClientToken() const override { return client_; }
  pid_t ClientProcessId() const override { return client_pid_; }
  const Token& ServerToken() const override { return server_; }
  pid_t ServerProcessId() const override { return server_pid_; }
  base::Result<SecurityDescriptor> SecurityInfo() const override { return security_; }

 private:
  base::Error Wrap(const char* op, const base::Error& e) const {
    return base::MakeError<OpError>(op, "pipe", LocalAddr(), RemoteAddr(), e);
  }

  std::shared_ptr<NetFD> fd_;
  const std::string path_;
  const bool server_end_;
  const Token client_, server_;
  const pid_t client_pid_, server_pid_;
  const base::Result<SecurityDescriptor> security_;
};

// Whether the client of an accepted socket has already closed its end without writing, so that
// Accept skips it as Windows skips a client gone before ConnectNamedPipe (ERROR_NO_DATA).
bool Gone(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLHUP)) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

class PipeListenerImpl final : public PipeListener {
 public:
  PipeListenerImpl(std::shared_ptr<NetFD> fd, UniqueFd dir, std::string file, struct stat st,
                   std::string path, std::string socket_path, SecurityDescriptor sd, Token self,
                   PipeConfig config)
      : fd_(std::move(fd)),
        dir_(std::move(dir)),
        file_(std::move(file)),
        dev_(st.st_dev),
        ino_(st.st_ino),
        path_(std::move(path)),
        socket_path_(std::move(socket_path)),
        sd_(std::move(sd)),
        self_(std::move(self)),
        config_(std::move(config)) {}
  ~PipeListenerImpl() override { Close(); }

  base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
    for (;;) {
      auto r = fd_->Run(NetFD::kRead, [](int fd) -> ssize_t {
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      });
      if (!r) {
        return base::Unexpected(
            base::MakeError<OpError>("accept", "pipe", std::nullopt, LocalAddr(), r.error()));
      }
      UniqueFd c{static_cast<int>(*r)};
      if (Gone(c.get())) continue;
      std::optional<PeerCreds> peer = PeerCredentials(c.get());
      if (!peer) continue;
      auto granted = AccessCheck(sd_, peer->token, kClientAccess, kFileGenericMapping);
      if (!granted) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        if (config_.OnRefused) {
          config_.OnRefused(PipeRefusal{path_, peer->token, peer->pid, granted.error()});
        }
        continue;  // c closes here
      }
      if (config_.InputBufferSize > 0) {
        int v = config_.InputBufferSize;
        setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
      }
      if (config_.OutputBufferSize > 0) {
        int v = config_.OutputBufferSize;
        setsockopt(c.get(), SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
      }
      auto nfd = NetFD::New(c.release());
      if (!nfd) return base::Unexpected(nfd.error());
      return std::unique_ptr<base::net::Conn>(new PipeConnImpl(
          std::move(*nfd), path_, true, std::move(peer->token), peer->pid, self_, getpid(), sd_));
    }
  }

  // Always succeeds; the first call removes the socket file if it is still this listener's.
  base::Error Close() override {
    fd_->Close();
    std::call_once(unlinked_, [&] {
      struct stat st;
      if (fstatat(dir_.get(), file_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
          st.st_ino == ino_) {
        unlinkat(dir_.get(), file_.c_str(), 0);
      }
      dir_.Reset();
    });
    return nullptr;
  }

  Addr LocalAddr() const override { return Addr{"pipe", {}, path_}; }
  uint64_t Refused() const override { return refused_.load(std::memory_order_relaxed); }
  const std::string& SocketPath() const override { return socket_path_; }

 private:
  std::shared_ptr<NetFD> fd_;
  UniqueFd dir_;  // the socket file's directory, open for the listener's life
  const std::string file_;
  const dev_t dev_;
  const ino_t ino_;
  const std::string path_, socket_path_;
  const SecurityDescriptor sd_;
  const Token self_;
  const PipeConfig config_;
  std::atomic<uint64_t> refused_{0};
  std::once_flag unlinked_;
};

// Connects a new socket to the socket file open as O_PATH descriptor target. Returns the
// socket, or -1 with errno set.
int ConnectTo(int target) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un sun;
  socklen_t len = UnixAddr(ProcFdPath(target), &sun);
  int r;
  do {
    r = ::connect(s, reinterpret_cast<sockaddr*>(&sun), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(s);
    errno = e;
    return -1;
  }
  return s;
}

// Whether the socket file open as O_PATH descriptor target lets root connect: the kernel never
// refuses root, so its entry in the file's ACL, if the server gave it one, is read here.
bool RootMayConnect(int target) {
  char blob[1024];
  ssize_t n = getxattr(ProcFdPath(target).c_str(), internal::kAccessAclAttr, blob, sizeof blob);
  if (n <= 0) return true;
  std::optional<unsigned> perm = internal::NamedUserPermissions({blob, size_t(n)}, 0);
  return !perm || (*perm & 2);
}

// Removes a socket file left by a server that is gone. Reports whether it did.
bool RemoveIfStale(int dir, const std::string& file) {
  UniqueFd target(openat(dir, file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!target.valid() || fstat(target.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int s = ConnectTo(target.get());
  if (s >= 0) {
    ::close(s);
    return false;
  }
  if (errno != ECONNREFUSED) return false;
  return unlinkat(dir, file.c_str(), 0) == 0;
}

// Publishes the socket file tmp as file, atomically, failing if file exists.
int PublishName(int dir, const std::string& tmp, const std::string& file) {
  if (renameat2(dir, tmp.c_str(), dir, file.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: a hard link fails the same way when file exists.
  if (linkat(dir, tmp.c_str(), dir, file.c_str(), 0) != 0) return -1;
  unlinkat(dir, tmp.c_str(), 0);
  return 0;
}

}  // namespace

std::optional<PeerCreds> PeerCredentials(int fd) {
  ucred uc{};
  socklen_t len = sizeof uc;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return std::nullopt;
  std::vector<gid_t> groups(16);
  for (;;) {
    socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || glen <= groups.size() * sizeof(gid_t)) return std::nullopt;
    groups.resize(glen / sizeof(gid_t));
  }
  return PeerCreds{Token(uc.uid, uc.gid, std::move(groups)), uc.pid};
}

base::Result<std::string> PipeSocketPath(std::string_view path) {
  auto n = ParseName(path);
  if (!n) return base::Unexpected(n.error());
  return RunDir() + "/" + (n->is_protected ? kProtectedDir : kPipeDir) + "/" + n->file;
}

std::optional<std::string> PipePathOfSocket(std::string_view file) {
  for (bool prot : {false, true}) {
    std::string dir = RunDir() + "/" + (prot ? kProtectedDir : kPipeDir) + "/";
    if (!file.starts_with(dir)) continue;
    std::string_view name = file.substr(dir.size());
    std::string out(kPipePrefix);
    if (prot) out += kProtectedPrefix;
    for (size_t i = 0; i < name.size(); i++) {
      char c = name[i];
      if (c == '%' && i + 2 < name.size() && std::isxdigit(uint8_t(name[i + 1])) &&
          std::isxdigit(uint8_t(name[i + 2]))) {
        out.push_back(char(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else if (SafeByte(c) && !(i == 0 && c == '.')) {
        out.push_back(c);
      } else {
        return std::nullopt;  // no file ListenPipe makes
      }
    }
    // Only a name that maps back to exactly this file.
    auto back = PipeSocketPath(out);
    if (!back || *back != file) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<PipeListener>> ListenPipe(std::string_view path,
                                                       const PipeConfig& config) {
  std::string p(path);
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<PipeListener>> {
    return base::Unexpected(base::Errorf("open %s: %w", p, e));
  };
  auto name = ParseName(p);
  if (!name) return fail(name.error());
  if (config.MessageMode) return fail(Err(ERROR_NOT_SUPPORTED));
  Token self = Token::Process();
  auto sd = ListenerDescriptor(p, config.SecurityDescriptor, self);
  if (!sd) return base::Unexpected(sd.error());
  if (name->is_protected && !self.IsElevated()) return fail(Err(ERROR_ACCESS_DENIED));
  auto dir = OpenNameDir(*name, true);
  if (!dir) return fail(dir.error());

  // The socket is bound under a private name, given its mode, and only then published, so
  // nobody ever connects to it with a mode more open than the descriptor's.
  static std::atomic<uint64_t> seq{0};
  std::string tmp = base::Sprintf(".tmp-%d-%d", getpid(), seq.fetch_add(1));
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail(MakeLinuxErrno(errno));
  sockaddr_un sun;
  socklen_t len = UnixAddr(ProcFdPath(dir->get(), tmp), &sun);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sun), len) != 0)
    return fail(MakeLinuxErrno(errno));
  auto drop_tmp = [&] { unlinkat(dir->get(), tmp.c_str(), 0); };
  FileMode fm = ModeFor(*sd, self);
  if (fm.gid && fchownat(dir->get(), tmp.c_str(), uid_t(-1), *fm.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    // Not a group of ours: the ACL names it instead, the mode opens to everyone.
    fm.acl.groups[*fm.gid] = 6;
    fm.acl.group_obj = fm.acl.other;
    fm.mode = 0666;
  }
  // The access check at accept refuses what the permissions let through.
  std::string blob = fm.acl.Encode();
  bool acl_set =
      fm.acl.Extended() && lsetxattr(ProcFdPath(dir->get(), tmp).c_str(), internal::kAccessAclAttr,
                                     blob.data(), blob.size(), 0) == 0;
  if ((!acl_set && fchmodat(dir->get(), tmp.c_str(), fm.mode, 0) != 0) ||
      ::listen(s.get(), std::max(config.Backlog, 0)) != 0) {
    int e = errno;
    drop_tmp();
    return fail(MakeLinuxErrno(e));
  }
  for (int attempt = 0;; attempt++) {
    if (PublishName(dir->get(), tmp, name->file) == 0) break;
    int e = errno;
    if (e == EEXIST && attempt == 0 && RemoveIfStale(dir->get(), name->file)) continue;
    drop_tmp();
    return fail(e == EEXIST ? Err(ERROR_ACCESS_DENIED) : MakeLinuxErrno(e));
  }
  struct stat st;
  if (fstatat(dir->get(), name->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(MakeLinuxErrno(errno));
  }
  auto nfd = NetFD::New(s.release());
  if (!nfd) {
    unlinkat(dir->get(), name->file.c_str(), 0);
    return fail(nfd.error());
  }
  auto socket_path = PipeSocketPath(p);
  return std::unique_ptr<PipeListener>(
      new PipeListenerImpl(std::move(*nfd), std::move(*dir), name->file, st, p,
                           socket_path.value_or(""), std::move(*sd), std::move(self), config));
}

base::Result<std::unique_ptr<PipeConn>> DialPipe(const base::Context& ctx, std::string_view path) {
  std::string p(path);
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<PipeConn>> {
    return base::Unexpected(base::Errorf("open %s: %w", p, e));
  };
  auto name = ParseName(p);
  if (!name) return fail(name.error());
  for (;;) {
    if (base::Error e = ctx.Err()) return base::Unexpected(e);
    auto dir = OpenNameDir(*name, false);
    if (!dir) return fail(dir.error());
    // The socket file itself, not what a link in its place points to.
    UniqueFd target(openat(dir->get(), name->file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!target.valid()) return fail(MakeLinuxErrno(errno));
    struct stat st;
    if (fstat(target.get(), &st) != 0) return fail(MakeLinuxErrno(errno));
    if (!S_ISSOCK(st.st_mode)) return fail(Err(ERROR_ACCESS_DENIED));
    if (geteuid() == 0 && st.st_uid != 0 && !RootMayConnect(target.get())) {
      return fail(Err(ERROR_ACCESS_DENIED));
    }
    UniqueFd s(ConnectTo(target.get()));
    if (!s.valid()) {
      int e = errno;
      if (e == EAGAIN) {
        // Every pending slot is taken: the pipe is busy.
        ctx.WaitFor(10 * base::Millisecond);
        continue;
      }
      if (e == ECONNREFUSED) return fail(Err(ERROR_FILE_NOT_FOUND));  // no server listens
      return fail(MakeLinuxErrno(e));
    }
    std::optional<PeerCreds> server = PeerCredentials(s.get());
    if (!server) return fail(MakeLinuxErrno(errno));
    SecurityDescriptor sd = DescriptorFromFile(st, server->token);
    auto nfd = NetFD::New(s.release());
    if (!nfd) return fail(nfd.error());
    return std::unique_ptr<PipeConn>(new PipeConnImpl(std::move(*nfd), p, false, Token::Process(),
                                                      getpid(), std::move(server->token),
                                                      server->pid, std::move(sd)));
  }
}

base::Error ImpersonateNamedPipeClient(const PipeConn& c) {
  return ImpersonateLoggedOnUser(c.ClientToken());
}

}  // namespace winapi
