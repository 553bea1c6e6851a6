#include "drive/driveimpl/local.h"

#include <cerrno>

#include "base/errno.h"
#include "base/net/limit_listener.h"

namespace drive::driveimpl {

namespace {

const base::Error& errInvalid = base::Sentinel(base::MakeError<base::ErrnoError>(EINVAL));

// A connection reported as coming from the address its hand-over named.
class connWithRemoteAddr final : public base::net::Conn {
 public:
  connWithRemoteAddr(std::unique_ptr<base::net::Conn> c, base::net::Addr remote)
      : c_(std::move(c)), remote_(std::move(remote)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return remote_; }
  void SetReadPoll(base::Duration d) override { c_->SetReadPoll(d); }
  bool NotifyReadable(std::function<void()> fn) override {
    return c_->NotifyReadable(std::move(fn));
  }

 private:
  std::unique_ptr<base::net::Conn> c_;
  base::net::Addr remote_;
};

// The process's standard logger.
void stdlogf(const std::string& s) { types::logger::StderrLogf()("%s", s); }

}  // namespace

base::Error ConnListener::HandOver(std::unique_ptr<base::net::Conn>& c,
                                   const base::net::Addr& remote) {
  std::lock_guard one(handOverMu_);
  std::unique_lock lk(mu_);
  if (closed_) return errInvalid;
  offer_ = std::make_unique<connWithRemoteAddr>(std::move(c), remote);
  const uint64_t want = taken_ + 1;
  cv_.notify_all();
  cv_.wait(lk, [&] { return closed_ || taken_ >= want; });
  if (taken_ >= want) return nullptr;
  // Closed before an Accept took it: the connection stays the caller's.
  c = std::move(offer_);
  return errInvalid;
}

base::Result<std::unique_ptr<base::net::Conn>> ConnListener::Accept() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || offer_ != nullptr; });
  if (closed_) return base::Unexpected(errInvalid);
  ++taken_;
  cv_.notify_all();
  return std::move(offer_);
}

base::Error ConnListener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return errInvalid;
  closed_ = true;
  cv_.notify_all();
  return nullptr;
}

base::net::Addr ConnListener::LocalAddr() const {
  stdlogf("warning: unexpected call to connListener.Addr()");
  return base::net::Addr{};
}

FileSystemForLocal::FileSystemForLocal(types::logger::Logf logf,
                                       std::shared_ptr<compositedav::StatCache> cache)
    : logf_(logf ? std::move(logf) : types::logger::StderrLogf()) {
  h_.Logf = logf_;
  h_.Cache = std::move(cache);
  srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) { ServeHTTP(w, r); };
  // Only this machine reaches the local view, but through the network stack as any local
  // program: a stalled or idle client loses its connection, and the header is bounded.
  srv_.ReadHeaderTimeout = 10 * base::Second;
  srv_.IdleTimeout = 120 * base::Second;
  srv_.MaxHeaderBytes = 64 << 10;
  serving_ = std::thread([this] {
    if (base::Error err = srv_.Serve(listener_)) stdlogf("serve: " + err.String());
  });
}

FileSystemForLocal::~FileSystemForLocal() {
  (void)Close();
  (void)srv_.Close();
  if (serving_.joinable()) serving_.join();
}

std::shared_ptr<drive::FileSystemForLocal> NewFileSystemForLocal(
    types::logger::Logf logf, std::shared_ptr<compositedav::StatCache> cache) {
  return std::make_shared<FileSystemForLocal>(std::move(logf), std::move(cache));
}

base::Error FileSystemForLocal::HandleConn(std::unique_ptr<base::net::Conn> c,
                                           base::net::Addr remote) {
  // Every client is a program on this machine, all from the one mesh address: only the total is
  // bounded, and a connection that sends no request loses its slot at the header timeout.
  static const auto limits =
      std::make_shared<base::net::ConnLimiter>(base::net::ConnLimiter::Limits{0, 1024});
  const std::string key = remote.IsIP() ? remote.IP.Addr().String() : remote.Name;
  std::unique_ptr<base::net::Conn> admitted = limits->Admit(std::move(c), key);
  if (!admitted) return nullptr;
  base::Error err = listener_.HandOver(admitted, remote);
  return err;
}

void FileSystemForLocal::SetRemoteSource(std::shared_ptr<RemoteSource> source) {
  std::lock_guard lk(sourceMu_);
  source_ = std::move(source);
  cachedGen_ = 0;
  haveGen_ = false;
}

void FileSystemForLocal::Refresh() {
  std::lock_guard lk(sourceMu_);
  if (!source_) return;
  const uint64_t gen = source_->Generation();
  if (haveGen_ && gen == cachedGen_) return;
  std::shared_ptr<base::http::RoundTripper> tr = source_->Transport();
  std::vector<std::shared_ptr<compositedav::Child>> children;
  source_->Remotes([&](const Remote& rem) {
    auto c = std::make_shared<compositedav::Child>();
    c->Dir.Name = rem.Name;
    c->Dir.Available = rem.Available;
    c->BaseURL = [url = rem.URL]() -> base::Result<std::string> {
      return url ? url() : std::string();
    };
    c->Transport = tr;
    children.push_back(std::move(c));
    return true;
  });
  h_.SetChildren(source_->Domain(), std::move(children));
  cachedGen_ = gen;
  haveGen_ = true;
}

void FileSystemForLocal::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  Refresh();
  h_.ServeHTTP(w, r);
}

base::Error FileSystemForLocal::Close() {
  base::Error err = listener_.Close();
  h_.Close();
  return err;
}

}  // namespace drive::driveimpl
