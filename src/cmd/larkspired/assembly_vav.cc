// The VAV server as the assembly uses it.
#include "cmd/larkspired/assembly_vav.h"

#include "lkd/lkd.h"
#include "vav/ipnserver/server.h"

namespace cmd::larkspired {
namespace {

class vavServerImpl final : public vavServer {
 public:
  explicit vavServerImpl(std::unique_ptr<ipnserver::Server> s) : s_(std::move(s)) {}
  base::Error Run(const base::Context& ctx, base::net::Listener& l) override {
    return s_->Run(ctx, l);
  }
  void SetLocalBackend(std::shared_ptr<ipnlocal::LocalBackend> b) override {
    s_->SetLocalBackend(std::move(b));
  }
  void ServeHTMLStatus(base::http::ResponseWriter& w, base::http::Request& r) override {
    s_->ServeHTMLStatus(w, r);
  }

 private:
  std::unique_ptr<ipnserver::Server> s_;
};

}  // namespace

std::unique_ptr<vavServer> newVAVServer(types::logger::Logf logf,
                                        const types::logid::PublicID& logID, lkd::System& sys) {
  return std::make_unique<vavServerImpl>(
      ipnserver::New(std::move(logf), logID, sys.Bus.Get(), sys.NetMon.Get()));
}

}  // namespace cmd::larkspired
