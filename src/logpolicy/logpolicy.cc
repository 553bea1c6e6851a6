/*
 * Picks the directory for logs, names the log host and builds the dial function that reaches it.
 * The dial function tries the direct dial first; if that fails, a Windows GUI may ask the daemon
 * for a CONNECT tunnel, and the bootstrap dial comes last. ConnectThrough runs the CONNECT
 * exchange and wraps the connection in a PrefixedConn when it has read past the end of the reply.
 * The log target is taken from the environment once and shared by later calls.
 */
#include "logpolicy/logpolicy.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/http/url.h"
#include "version/version.h"
#include "winapi/knownfolders.h"

namespace logpolicy {
namespace {

// An unset variable and an empty one both come back as the empty string, which the callers treat
// as not set.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The folder variable, or the known folder when the variable is empty.
std::string Folder(const char* var) {
  std::string v = Env(var);
  return v.empty() ? winapi::KnownFolder(var) : v;
}

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// Creates dir and its parents for the owner only, then lists it.
bool WinProgramDataAccessible(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  ::chmod(dir.c_str(), 0700);
  // Opening the iterator is the test for listing: a directory that cannot be read sets ec instead
  // of throwing.
  std::filesystem::directory_iterator it(dir, ec);
  return !ec;
}

const std::string& LogTarget() {
  // Initialised once even when first calls race, and never freed, so the returned reference stays
  // valid until the process ends.
  static const std::string* t = new std::string(Env("LK_LOG_TARGET"));
  return *t;
}

// A connection that yields the bytes read ahead before those of the underlying one.
class PrefixedConn final : public base::net::Conn {
 public:
  PrefixedConn(logpolicy::Conn c, std::string ahead) : c_(std::move(c)), ahead_(std::move(ahead)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (off_ < ahead_.size()) {
      // Hands out what is left of ahead_ and returns at once, without waiting on c_. With "hello"
      // kept back, two-byte reads yield "he", "ll" and "o" before c_ is read.
      size_t n = std::min(p.size(), ahead_.size() - off_);
      std::memcpy(p.data(), ahead_.data() + off_, n);
      off_ += n;
      return {n, nullptr};
    }
    return c_->Read(p);
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  logpolicy::Conn c_;
  std::string ahead_;
  size_t off_ = 0;
};

}  // namespace

std::string LogsDir(const types::logger::Logf& logf) {
  if (std::string d = Env("LK_LOGS_DIR"); !d.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(d, ec)) return d;
  }
  if (version::CmdName() == "larkspired") {
    std::string dir = Join(Folder("ProgramData"), "Larkspire");
    if (WinProgramDataAccessible(dir)) {
      logf("logpolicy: using dir %v", dir);
      return dir;
    }
  }
  std::string dir = Join(Folder("LocalAppData"), "Larkspire");
  logf("logpolicy: using LocalAppData dir %v", dir);
  return dir;
}

std::string LogHost() {
  if (const std::string& t = LogTarget(); !t.empty()) {
    if (auto u = base::http::ParseURL(t)) return u->Hostname();
  }
  return std::string(kDefaultLogHost);
}

base::Result<Conn> ConnectThrough(Conn c, std::string_view addr) {
  std::string req = base::Sprintf("CONNECT %s HTTP/1.0\r\n\r\n", addr);
  if (auto r = c->WriteString(req); r.err) return base::Unexpected(r.err);
  std::string buf;
  uint8_t chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // The size is checked before each read, so buf can grow to 65536 + 4096 bytes at most.
    if (buf.size() > 64 << 10) return base::Unexpected(base::NewError("CONNECT reply too long"));
    auto r = c->Read(chunk);
    buf.append(reinterpret_cast<char*>(chunk), r.n);
    // The bytes that came with an error are already appended, so a reply completed by that same
    // read is still used.
    if (r.err && buf.find("\r\n\r\n") == std::string::npos) return base::Unexpected(r.err);
  }
  std::string_view line(buf.data(), buf.find("\r\n"));
  // "HTTP/1.x 200 Connection established"
  size_t sp = line.find(' ');
  // For "HTTP/1.0 403 Forbidden" the space is at index 8 and status becomes "403 Forbidden", which
  // is also the error text returned below.
  std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  if (!line.starts_with("HTTP/") || status.size() < 3) {
    return base::Unexpected(base::Errorf("malformed CONNECT reply %q", line));
  }
  if (!status.starts_with("200")) return base::Unexpected(base::NewError(std::string(status)));
  // Skips the four bytes of the blank line; whatever follows already belongs to the tunnelled
  // stream and would be lost if c were returned alone.
  std::string ahead = buf.substr(end + 4);
  if (ahead.empty()) return c;
  return Conn(std::make_unique<PrefixedConn>(std::move(c), std::move(ahead)));
}

DialFunc MakeDialFunc(DialDeps deps, types::logger::Logf logf) {
  return [deps = std::move(deps), logf](const base::Context& ctx, std::string_view network,
                                        std::string_view addr) -> base::Result<Conn> {
    auto t0 = std::chrono::steady_clock::now();
    auto c = deps.Direct(ctx, network, addr);
    if (c) return c;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // Taken before the daemon is tried, so the logged time covers the direct dial alone.
    base::Duration spent = base::Duration(ms * 1'000'000);
    if (deps.IsWindowsGUI && network.starts_with("tcp") && deps.ConnectDaemon) {
      // A pipe that cannot be opened is not logged; control goes straight on to the bootstrap
      // dial.
      if (auto pipe = deps.ConnectDaemon(ctx)) {
        auto tunnel = ConnectThrough(std::move(*pipe), addr);
        if (tunnel) return tunnel;
        logf("loglark: CONNECT response error from larkspired: %v", tunnel.error());
      }
    }
    logf("loglark: dial %q failed: %v (in %v), trying bootstrap...", addr, c.error(), spent);
    auto b = deps.Bootstrap(ctx, network, addr);
    if (!b) return b;
    logf("loglark: bootstrap dial succeeded");
    return b;
  };
}

}  // namespace logpolicy
