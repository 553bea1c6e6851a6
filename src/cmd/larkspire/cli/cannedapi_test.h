// Canned LocalAPI answers for command tests: the command line's client is pointed at a transport
// that answers each route with a set status and JSON body (404 for routes without one) and
// records every request's route and body.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/io/io.h"
#include "cmd/larkspire/cli/cli.h"

namespace cmd::larkspire::cli::cannedapi {

class Transport final : public base::http::RoundTripper {
 public:
  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    std::string body;
    if (req.Body) body = base::io::ReadAll(*req.Body).value_or("");
    std::lock_guard l(mu);
    std::string route = req.URL.Path.substr(std::string("/localapi/v0/").size());
    calls.emplace_back(route, body);
    queries[route] = req.URL.RawQuery;
    auto it = answers.find(route);
    base::http::Response r;
    r.StatusCode = it == answers.end() ? 404 : it->second.first;
    r.Status = std::to_string(r.StatusCode);
    r.Header.Set("Content-Type", "application/json");
    r.Body =
        base::http::BodyOf(it == answers.end() ? "{\"error\":\"not found\"}" : it->second.second);
    return r;
  }
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;  // by route: status, body
  std::vector<std::pair<std::string, std::string>> calls;      // route, body
  std::map<std::string, std::string> queries;                  // by route: the last query
};

inline Transport& api() {
  static auto* a = [] {
    auto sp = std::make_shared<Transport>();
    localClient().Transport = sp;
    return new std::shared_ptr<Transport>(sp);
  }();
  return **a;
}

// Installed before any test makes a request: the client reads its transport once.
inline const bool kInstalled = (api(), true);

// Answers route (without "/localapi/v0/" and the query) with code and body.
inline void answer(const std::string& route, int code, std::string body) {
  std::lock_guard l(api().mu);
  api().answers[route] = {code, std::move(body)};
}
// The routes asked so far, in order.
inline std::vector<std::string> routesCalled() {
  std::lock_guard l(api().mu);
  std::vector<std::string> out;
  for (const auto& [r, _] : api().calls) out.push_back(r);
  return out;
}
// The body of the first request to route ("" when none).
inline std::string bodyOf(const std::string& route) {
  std::lock_guard l(api().mu);
  for (const auto& [r, b] : api().calls)
    if (r == route) return b;
  return "";
}
// The encoded query of the last request to route ("" when none).
inline std::string queryOf(const std::string& route) {
  std::lock_guard l(api().mu);
  auto it = api().queries.find(route);
  return it == api().queries.end() ? "" : it->second;
}
inline void clearCalls() {
  std::lock_guard l(api().mu);
  api().calls.clear();
  api().queries.clear();
}

// Runs args through the frame with Stdout set to out (a buffer when null): what the buffer
// received, and the error text or "exit N" ("" on success).
inline std::pair<std::string, std::string> run(std::vector<std::string> args,
                                               base::io::Writer* out = nullptr) {
  base::io::Buffer buf;
  base::io::Writer* old = Stdout;
  Stdout = out ? out : &buf;
  base::Error err = RunWithContext(base::Background(), std::move(args));
  Stdout = old;
  std::string e = !err              ? ""
                  : ExitStatus(err) ? "exit " + std::to_string(*ExitStatus(err))
                                    : err.String();
  return {buf.String(), e};
}

}  // namespace cmd::larkspire::cli::cannedapi
