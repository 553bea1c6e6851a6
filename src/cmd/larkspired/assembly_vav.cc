// The least VAV server: every pipe request waits for the backend and goes to the LocalAPI route
// table with full access. Admission of one user at a time and the pages beside the LocalAPI
// belong to the VAV server proper, which replaces this adapter's body.
#include "cmd/larkspired/assembly_vav.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/http/server.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"

namespace cmd::larkspired {
namespace {

class leastServer final : public vavServer {
 public:
  leastServer(types::logger::Logf logf, types::logid::PublicID logID)
      : logf_(std::move(logf)), logID_(logID) {}

  // Serve blocks the calling thread, so a second thread watches ctx and closes the server once it
  // has ended. The backend is shut down only after Serve has returned, and ctx's error takes
  // precedence over Serve's.
  base::Error Run(const base::Context& ctx, base::net::Listener& l) override {
    base::http::Server srv;
    srv.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); };
    std::atomic<bool> stop{false};
    std::thread closer([&] {
      while (!stop.load() && !ctx.WaitFor(base::Duration(100'000'000))) {
      }
      if (ctx.Err()) (void)srv.Close();
    });
    base::Error err = srv.Serve(l);
    // Serve can also return while ctx is still live; without this flag the join below would then
    // wait until ctx ended.
    stop.store(true);
    closer.join();
    if (auto b = backend()) b->Shutdown();
    if (ctx.Err()) return ctx.Err();
    return err;
  }

  void SetLocalBackend(std::shared_ptr<ipnlocal::LocalBackend> b) override {
    // Waiting requests test b_ under the same mutex, so this store cannot slip in between their
    // test and their sleep.
    std::lock_guard lk(mu_);
    b_ = std::move(b);
    cv_.notify_all();
  }

  void ServeHTMLStatus(base::http::ResponseWriter& w, base::http::Request&) override {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    const std::string body = std::string("<html><body><h1>VAV server</h1><p>backend: ") +
                             (backend() ? "ready" : "starting") + "</p></body></html>\n";
    (void)w.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }

 private:
  std::shared_ptr<ipnlocal::LocalBackend> backend() {
    std::lock_guard lk(mu_);
    return b_;
  }

  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    std::shared_ptr<ipnlocal::LocalBackend> b;
    {
      // Nothing signals cv_ when a request's context ends, so the wait is cut into slices of 100
      // ms: a request cancelled 30 ms into a slice notices it about 70 ms later.
      std::unique_lock lk(mu_);
      while (!b_ && !r.Context().Err()) cv_.wait_for(lk, std::chrono::milliseconds(100));
      // Copied under the lock but used outside it: the handler gets a bare pointer, and this local
      // reference keeps the backend alive until ServeHTTP returns.
      b = b_;
    }
    // Null here means that the request's context ended before a backend was set; no response is
    // written.
    if (!b) return;
    localapi::Handler h = localapi::NewHandler(nullptr, b.get(), logf_, logID_);
    h.PermitRead = h.PermitWrite = true;
    h.ServeHTTP(w, r);
  }

  std::mutex mu_;  // guards b_
  std::condition_variable cv_;
  std::shared_ptr<ipnlocal::LocalBackend> b_;
  types::logger::Logf logf_;
  types::logid::PublicID logID_;
};

}  // namespace

std::unique_ptr<vavServer> newVAVServer(types::logger::Logf logf,
                                        const types::logid::PublicID& logID, lkd::System&) {
  return std::make_unique<leastServer>(std::move(logf), logID);
}

}  // namespace cmd::larkspired
