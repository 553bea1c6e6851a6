#include "feature/c2n/c2n.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "control/controlclient/c2n.h"
#include "control/controlclient/noise_client.h"
#include "envknob/envknob.h"
#include "types/logger/capture_test.h"

namespace feature::c2n {
namespace {

using types::logger::testing::Capture;

// Answers by path: /echo copies the body back, the others show one recorder behaviour each.
void testHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string& p = r.URL.Path;
  if (p == "/echo") {
    // As a copy of the body: nothing written for an empty one.
    auto got = base::io::ReadAll(*r.Body);
    if (!got) w.WriteString("body error: " + got.error().String());
    if (got && !got->empty()) w.WriteString(*got);
  } else if (p == "/length") {
    w.Header().Set("X-B", "2");
    w.Header().Set("Content-Length", "2");
    w.Header().Add("X-A", "line\r\nbreak");
    w.WriteHeader(201);
    w.Header().Set("X-Late", "1");
    w.WriteString("ok");
  } else if (p == "/short") {
    w.Header().Set("Content-Length", "10");
    w.WriteString("abc");
  } else if (p == "/json") {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Connection", "close");
    w.WriteHeader(404);
    w.WriteString("{}\n");
  } else if (p == "/deadline") {
    auto dl = r.Context().Deadline();
    w.WriteString(r.Context().Err() ? "expired" : dl ? base::Until(*dl).String() : "none");
  }
}

std::string serve(std::string_view payload, Capture* logs = nullptr) {
  Capture own;
  auto out = detail::ServeC2N((logs ? logs : &own)->Logf(), testHandler, payload, false);
  return out ? *out : "<none>";
}

TEST(ServeC2N, AnswersInHTTP11WireForm) {
  struct Case {
    std::string_view name, payload, want;
  } cases[] = {
      {"empty echo: no type, no body, the end of the message ends it",
       "GET /echo HTTP/1.1\r\nHost: node\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"echoed body with a sniffed type",
       "POST /echo HTTP/1.1\r\nHost: node\r\nContent-Length: 11\r\n\r\nhello world",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "hello world"},
      {"a chunked body reaches the handler decoded",
       "POST /echo HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde"
       "\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "abcde"},
      {"a body cut short: the handler reads what came, then the error",
       "POST /echo HTTP/1.1\r\nHost: n\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "body error: unexpected EOF"},
      {"a length far beyond the payload: the body that came, then the error",
       "POST /echo HTTP/1.1\r\nHost: n\r\nContent-Length: 999999999999999\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "body error: unexpected EOF"},
      {"a chunk far beyond the payload",
       "POST /echo HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffff\r\nabc",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "body error: http: malformed request body: body limit exceeded"},
      {"a recorded length is sent as recorded; fields sorted, values on one line, late ones lost",
       "GET /length HTTP/1.1\r\nHost: n\r\n\r\n",
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-A: line  break\r\nX-B: 2\r\n\r\nok"},
      {"a recorded length beyond the body: the body's own length, so the message still parses",
       "GET /short HTTP/1.1\r\nHost: n\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "abc"},
      {"the handler's own Connection: close is not repeated", "GET /json HTTP/1.0\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n{}\n"},
      {"an unknown path: the recorder's 200", "DELETE /nothing HTTP/1.1\r\nHost: n\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.payload), c.want) << c.name;
}

TEST(ServeC2N, PayloadThatIsNoRequestIsLoggedAndNotAnswered) {
  struct Case {
    std::string payload, err;
  } cases[] = {
      {"", "EOF"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\n", "unexpected EOF"},
      {"not an http request\r\n\r\n", "malformed HTTP request"},
      {"GET /echo HTTP/2.0\r\n\r\n", "malformed HTTP"},
      {"GET echo HTTP/1.1\r\nHost: x\r\n\r\n", "malformed HTTP request \"echo\""},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding: \"gzip\""},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "malformed HTTP request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", "malformed HTTP request"},
      // Fields the parser's store cannot hold (64 KiB and more) are refused, not thrown.
      {"GET /echo HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "malformed HTTP request: field value too large"},
      {"GET /echo HTTP/1.1\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "malformed HTTP request: field name too large"},
      // A header beyond the parser's limit is refused rather than held.
      {"GET /echo HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "malformed HTTP request"},
  };
  for (const auto& c : cases) {
    Capture logs;
    EXPECT_EQ(serve(c.payload, &logs), "<none>") << c.payload.substr(0, 40);
    ASSERT_EQ(logs.lines.size(), 1u) << c.payload.substr(0, 40);
    EXPECT_TRUE(logs.lines[0].starts_with("answerC2NPing: ReadRequest: " + c.err)) << logs.lines[0];
  }
}

TEST(ServeC2N, HandlerTimeLimit) {
  auto answer = [](std::string_view field) {
    std::string p = "GET /deadline HTTP/1.1\r\nHost: n\r\n" + std::string(field) + "\r\n";
    std::string out = serve(p);
    return out.substr(out.find("\r\n\r\n") + 4);
  };
  auto within = [](const std::string& left, base::Duration lo, base::Duration hi) {
    auto d = base::ParseDuration(left);
    return d && *d > lo && *d <= hi;
  };
  EXPECT_PRED3(within, answer(""), 59 * base::Second, 60 * base::Second);
  EXPECT_PRED3(within, answer("C2n-Handler-Timeout: 5s\r\n"), 4 * base::Second, 5 * base::Second);
  EXPECT_PRED3(within, answer("C2n-Handler-Timeout: 1m30s\r\n"), 89 * base::Second,
               90 * base::Second);
  EXPECT_EQ(answer("C2n-Handler-Timeout: soon\r\n"), "expired");
}

TEST(ServeC2N, LargeBodyPassesIntact) {
  std::string body(3 << 20, 'z');
  std::string out =
      serve("POST /echo HTTP/1.1\r\nHost: n\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), body);
}

// A loopback HTTP server standing in for the coordination server's end of the channel.
struct Receiver {
  base::http::Server srv;
  std::unique_ptr<base::net::Listener> l;
  std::thread t;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posts;  // path, body
  std::string url;

  Receiver() {
    srv.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      auto body = base::io::ReadAll(*r.Body);
      std::lock_guard lk(mu);
      posts.emplace_back(r.Method + " " + r.URL.Path, body.value_or("?"));
      w.WriteHeader(204);
    };
    l = std::move(*base::net::Listen("tcp", "127.0.0.1:0"));
    url = "http://" + l->LocalAddr().String();
    t = std::thread([this] { srv.Serve(*l); });
  }
  ~Receiver() {
    srv.Close();
    t.join();
  }
  std::shared_ptr<control::controlclient::NoiseClient> Client() {
    return control::controlclient::WrapTestNoiseClient(std::make_shared<base::http::Client>(), url);
  }
};

larkcfg::PingRequest ping(std::string url, std::string_view payload, bool log) {
  larkcfg::PingRequest p;
  p.URL = std::move(url);
  p.Types = "c2n";
  p.Log = log;
  p.Payload.assign(payload.begin(), payload.end());
  return p;
}

TEST(AnswerC2NPing, PostsTheAnswerToTheURL) {
  Receiver rx;
  Capture logs;
  answerC2NPing(logs.Logf(), testHandler, rx.Client(),
                ping(rx.url + "/c2n/7", "GET /echo HTTP/1.1\r\nHost: n\r\n\r\n", true));
  ASSERT_EQ(rx.posts.size(), 1u);
  EXPECT_EQ(rx.posts[0].first, "POST /c2n/7");
  EXPECT_EQ(rx.posts[0].second, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(logs.lines.size(), 3u);
  EXPECT_EQ(logs.lines[0], "answerC2NPing: got c2n request for /echo ...");
  EXPECT_EQ(logs.lines[1], "answerC2NPing: sending POST ping to " + rx.url + "/c2n/7 ...");
  EXPECT_TRUE(logs.lines[2].starts_with("answerC2NPing complete to " + rx.url + "/c2n/7 (after "))
      << logs.lines[2];
}

TEST(AnswerC2NPing, FailuresAreLoggedOnly) {
  Receiver rx;
  const std::string_view echo = "GET /echo HTTP/1.1\r\nHost: n\r\n\r\n";
  struct Case {
    std::string name;
    base::http::Handler handler;
    larkcfg::PingRequest ping;
    std::string want;  // the one line logged, as a prefix
  } cases[] = {
      {"no handler", nullptr, ping(rx.url, echo, false), "answerC2NPing: c2nHandler not defined"},
      {"bad payload", testHandler, ping(rx.url, "junk", false), "answerC2NPing: ReadRequest: "},
      {"bad URL", testHandler, ping("http://[::1", echo, false),
       "answerC2NPing: NewRequestWithContext: "},
      {"nobody listening", testHandler, ping("http://127.0.0.1:1/c2n", echo, false),
       "answerC2NPing error: "},
  };
  for (auto& c : cases) {
    Capture logs;
    answerC2NPing(logs.Logf(), c.handler, rx.Client(), c.ping);
    ASSERT_EQ(logs.lines.size(), 1u) << c.name;
    EXPECT_TRUE(logs.lines[0].starts_with(c.want)) << c.name << ": " << logs.lines[0];
    if (c.name == "nobody listening") {
      EXPECT_NE(logs.lines[0].find(" to http://127.0.0.1:1/c2n (after "), std::string::npos);
    }
  }
  EXPECT_TRUE(rx.posts.empty());
}

TEST(C2NFeature, InstallsThePingHook) {
  ASSERT_TRUE(Registered());
  EXPECT_TRUE(control::controlclient::HookAnswerC2NPing.IsSet());
}

TEST(C2NFeatureDeathTest, VetoedFeatureInstallsNothing) {
  // A fresh process, so the veto is read before anything registers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        envknob::Setenv("LK_DISABLE_FEATURE", "c2n");
        const bool installed = Registered() || control::controlclient::HookAnswerC2NPing.IsSet();
        std::_Exit(installed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace feature::c2n
