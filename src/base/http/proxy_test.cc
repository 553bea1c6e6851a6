/*
 * Runs the reverse proxy against live backends: an nginx instance, and raw socket servers whose
 * answers the tests spell out byte by byte. Requests built by Incoming go straight to ServeHTTP,
 * and a RecordingWriter keeps the status, header, body and number of flushes for the checks. The
 * test with a pausing backend puts a real Server in front instead, and the upgrade test lets the
 * proxy hijack one end of an in-memory pipe. The joining of URLs is checked without any
 * connection.
 */
#include "base/http/proxy.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/http/client_testutil.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/http/status.h"
#include "base/http/transport.h"
#include "base/net/pipe.h"

namespace base::http {
namespace {

using testing::Nginx;
using testing::RawServer;
using testing::ReadHead;
using testing::RecordingWriter;

// An incoming request as a server would hand it to the proxy.
Request Incoming(std::string_view method, std::string_view target, std::string body = "") {
  Request r;
  r.Method = std::string(method);
  r.URL = *ParseRequestURI(target);
  r.RequestURI = std::string(target);
  r.Host = "front.example";
  // Needs the host:port form, because SetXForwarded splits it to get the client address.
  r.RemoteAddr = "10.0.0.7:5555";
  // An empty body gives length 0, for which ServeHTTP sends no body, so r.Body may stay unset.
  r.ContentLength = static_cast<int64_t>(body.size());
  if (!body.empty()) {
    struct Owned : io::ReadCloser {
      explicit Owned(std::string s) : r(std::move(s)) {}
      io::IoResult Read(std::span<uint8_t> p) override { return r.Read(p); }
      base::Error Close() override { return nullptr; }
      io::StringReader r;
    };
    r.Body = std::make_unique<Owned>(std::move(body));
  }
  return r;
}

TEST(ReverseProxy, ForwardsToNginxWithoutHopByHopFields) {
  Nginx ng;
  ReverseProxy p;
  Header seen;
  p.Rewrite = [&](ProxyRequest& pr) {
    // Copied before SetXForwarded runs, so it holds the header exactly as Rewrite receives it.
    seen = pr.Out.Header;
    pr.SetURL(*ParseURL(ng.url("")));
    pr.SetXForwarded();
    pr.Out.Header.Set("X-Added", "by-rewrite");
  };
  Request in = Incoming("GET", "/hello");
  // Naming X-Secret here makes it a hop-by-hop field, so it must vanish along with the standard
  // ones.
  in.Header.Set("Connection", "keep-alive, X-Secret");
  in.Header.Set("X-Secret", "hop");
  in.Header.Set("Keep-Alive", "timeout=5");
  in.Header.Set("Proxy-Authorization", "Basic eA==");
  // Only a "trailers" token would be passed on, so with "gzip" the whole field must be gone.
  in.Header.Set("Te", "gzip");
  in.Header.Set("X-Forwarded-For", "192.0.2.1");
  in.Header.Set("X-Forwarded-Host", "spoofed");
  in.Header.Set("Accept", "text/plain");
  RecordingWriter w;
  p.ServeHTTP(w, in);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "hello\n");
  for (auto k : {"Connection", "X-Secret", "Keep-Alive", "Proxy-Authorization", "Te",
                 "X-Forwarded-For", "X-Forwarded-Host"}) {
    EXPECT_FALSE(seen.Has(k)) << k;
  }
  // A field that no rule names passes through unchanged.
  EXPECT_EQ(seen.Get("Accept"), "text/plain");
  // The client's X-Forwarded-For is kept in the chain by SetXForwarded.
  auto log = ng.AccessLog(1);
  ASSERT_EQ(log.size(), 1u);
  // The backend must have seen the earlier address followed by the client's, and the field that
  // Rewrite added.
  EXPECT_NE(log[0].find("GET /hello 200 \"192.0.2.1, 10.0.0.7\" \"-\" \"by-rewrite\""),
            std::string::npos)
      << log[0];
}

TEST(ReverseProxy, StreamsBodiesBothWaysAndFlushes) {
  Nginx ng;
  auto p = NewSingleHostReverseProxy(*ParseURL(ng.url("/")));
  std::string file = testing::ReadFile(ng.dir() + "/www/big.txt");

  // A response of unknown length (chunked by nginx) is flushed as it comes.
  Request get = Incoming("GET", "/chunked/big.txt");
  RecordingWriter w;
  p->ServeHTTP(w, get);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body().size(), file.size());
  EXPECT_EQ(w.body().substr(0, 20), file.substr(0, 20));
  // How many flushes happen depends on how the data arrives, so only a lower bound is checked.
  EXPECT_GT(w.flushes(), 1);
  // The backend's chunked framing belongs to its own connection and must not be copied to the
  // client.
  EXPECT_FALSE(w.sent_header().Has("Transfer-Encoding"));

  // A known length is not flushed along the way by default; FlushInterval -1 flushes each write.
  Request get2 = Incoming("GET", "/big.txt");
  RecordingWriter w2;
  p->ServeHTTP(w2, get2);
  EXPECT_TRUE(w2.body() == file);
  // With a known length and a zero interval, the copy never calls Flush.
  EXPECT_EQ(w2.flushes(), 0);
  p->FlushInterval = Duration(-1);
  Request get3 = Incoming("GET", "/big.txt");
  RecordingWriter w3;
  p->ServeHTTP(w3, get3);
  EXPECT_GT(w3.flushes(), 1);

  // The request body streams to the backend.
  Request put = Incoming("PUT", "/dav/proxied.txt", file);
  RecordingWriter w4;
  p->ServeHTTP(w4, put);
  EXPECT_EQ(w4.code(), StatusCreated);
  // The file came through the borrowed request body, so an exact match shows that nothing was lost
  // or doubled on the way to the backend.
  EXPECT_TRUE(testing::ReadFile(ng.dir() + "/www/dav/proxied.txt") == file);
}

// Flushing every write still coalesces what the backend has already sent: a response that
// arrived whole is written at the end, in one go.
TEST(ReverseProxy, FlushEveryWriteCoalescesWhatArrivedWhole) {
  for (const char* answer :
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}) {
    RawServer backend([&](net::Conn& c) {
      ReadHead(c);
      c.WriteString(answer);
    });
    auto p = NewSingleHostReverseProxy(*ParseURL(backend.url("")));
    p->FlushInterval = Duration(-1);
    Request in = Incoming("GET", "/");
    RecordingWriter w;
    p->ServeHTTP(w, in);
    EXPECT_EQ(w.body(), "hello") << answer;
    // The backend sends head and body in a single write, so the copy reaches the end without
    // having to wait, and the callback that flushes before a wait has nothing to do.
    EXPECT_EQ(w.flushes(), 0) << answer;
  }
}

// A backend that pauses mid-body: what it sent so far reaches the client during the pause.
TEST(ReverseProxy, StreamedBodyArrivesWhileTheBackendPauses) {
  for (const char* framing : {"Content-Length: 10\r\n", "Transfer-Encoding: chunked\r\n"}) {
    const bool chunked = std::string_view(framing).starts_with("Transfer");
    // Set once the client has seen the first half; until then the backend holds back the second.
    std::promise<void> seen;
    auto seen_f = seen.get_future().share();
    RawServer backend([&](net::Conn& c) {
      ReadHead(c);
      c.WriteString(std::string("HTTP/1.1 200 OK\r\n") + framing + "\r\n" +
                    (chunked ? "5\r\nhello\r\n" : "hello"));
      // The client gives up reading after 2 seconds, well before this 5-second limit. If the proxy
      // kept "hello" back, the client's loop would therefore end without it and the check would
      // fail, rather than pass late when "world" pushes it out.
      seen_f.wait_for(std::chrono::seconds(5));
      c.WriteString(chunked ? "5\r\nworld\r\n0\r\n\r\n" : "world");
    });
    auto p = NewSingleHostReverseProxy(*ParseURL(backend.url("")));
    p->FlushInterval = Duration(-1);
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    Server srv;
    // The server gets only a reference, so p has to live until the serving thread is joined.
    srv.Handler = std::ref(*p);
    std::thread serving([&] { srv.Serve(**l); });

    auto c = net::Dial(Background(), "tcp", (*l)->LocalAddr().String());
    ASSERT_TRUE(c.has_value());
    (*c)->WriteString("GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
    (*c)->SetReadDeadline(Now().Add(2 * Second));
    std::string got;
    uint8_t buf[256];
    while (got.find("hello") == std::string::npos) {
      auto r = (*c)->Read(buf);
      // No bytes means the end, an error or the deadline, and each of them ends the loop, leaving
      // the check below to report what is missing.
      if (r.n == 0) break;
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_NE(got.find("hello"), std::string::npos) << framing << got;
    // Done even if "hello" never came, so that the backend doesn't sit out its full wait.
    seen.set_value();
    while (got.find("world") == std::string::npos) {
      auto r = (*c)->Read(buf);
      if (r.n == 0) break;
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_NE(got.find("world"), std::string::npos) << framing << got;
    (*c)->Close();
    (void)srv.Close();
    // Serve runs on this thread and uses srv and the listener, so it must have returned before
    // they are destroyed.
    serving.join();
  }
}

TEST(ReverseProxy, ErrorHandlerAndModifyResponse) {
  Nginx ng;
  // Nothing is expected to listen on this port, so the round trip fails before there is any
  // response.
  int dead_port = testing::FreePort();
  {
    auto p = NewSingleHostReverseProxy(*ParseURL(Sprintf("http://127.0.0.1:%d", dead_port)));
    Request in = Incoming("GET", "/");
    RecordingWriter w;
    p->ServeHTTP(w, in);
    EXPECT_EQ(w.code(), StatusBadGateway);
    base::Error got;
    p->ErrorHandler = [&](ResponseWriter& rw, Request&, base::Error err) {
      got = err;
      http::Error(rw, "backend down", StatusServiceUnavailable);
    };
    RecordingWriter w2;
    Request in2 = Incoming("GET", "/");
    p->ServeHTTP(w2, in2);
    // The custom handler replaces the default reply altogether: 503 is recorded and not 502.
    EXPECT_EQ(w2.code(), StatusServiceUnavailable);
    EXPECT_TRUE(got);
  }
  auto p = NewSingleHostReverseProxy(*ParseURL(ng.url("")));
  p->ModifyResponse = [](Response& r) -> base::Error {
    // The target URL has no path of its own, so joining leaves "/hello" as it was.
    if (r.Request->URL.Path == "/hello") {
      r.Header.Set("X-Modified", "1");
      return nullptr;
    }
    return NewError("refused by ModifyResponse");
  };
  RecordingWriter ok;
  Request in = Incoming("GET", "/hello");
  p->ServeHTTP(ok, in);
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.sent_header().Get("X-Modified"), "1");
  RecordingWriter refused;
  Request in2 = Incoming("GET", "/big.txt");
  p->ServeHTTP(refused, in2);
  // ModifyResponse runs before anything is written to the client, so its error can still turn the
  // backend's answer into a 502.
  EXPECT_EQ(refused.code(), StatusBadGateway);
}

// A WebSocket-like upgrade: the backend answers 101 and echoes; the proxy hijacks the client
// connection (an in-memory pipe here) and splices the two.
TEST(ReverseProxy, UpgradePassThrough) {
  RawServer backend([](net::Conn& c) {
    std::string head = ReadHead(c);
    // The proxy strips Upgrade as a hop-by-hop field and then sets it again. Were it not set
    // again, the backend would answer 400 here and the test would fail.
    if (head.find("Upgrade: websocket\r\n") == std::string::npos) {
      c.WriteString("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    c.WriteString(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-Websocket-Accept: abc\r\n\r\n");
    io::Copy(c, c);
  });
  auto p = NewSingleHostReverseProxy(*ParseURL(backend.url("")));
  Request in = Incoming("GET", "/ws");
  in.Header.Set("Connection", "Upgrade");
  in.Header.Set("Upgrade", "websocket");
  auto [server_end, client_end] = net::Pipe();
  RecordingWriter w;
  // Bytes the server had read past the request header go to the backend first.
  w.AllowHijack(std::move(server_end), "early");
  // ServeHTTP stays in Splice until one side ends, so it needs a thread of its own while the test
  // plays the client.
  std::thread serve([&] { p->ServeHTTP(w, in); });

  net::Conn& c = *client_end;
  std::string head = ReadHead(c);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Sec-Websocket-Accept: abc\r\n"), std::string::npos);
  EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos);
  // Nine bytes are the 5 of "early" and the 4 of "ping". The echo returns them in the order the
  // backend received them, which shows that the buffered bytes went first.
  std::string got(9, 0);
  c.WriteString("ping");
  ASSERT_EQ(io::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), 9)).n, 9u);
  EXPECT_EQ(got, "earlyping");
  // Closing the client end finishes the splice, which lets ServeHTTP return and the join complete.
  c.Close();
  serve.join();

  // A backend that switches to something else than asked for is refused.
  Request wrong = Incoming("GET", "/ws");
  wrong.Header.Set("Connection", "Upgrade");
  wrong.Header.Set("Upgrade", "other");
  RecordingWriter w2;
  p->ServeHTTP(w2, wrong);
  // The 400 is the backend's own answer to a protocol other than "websocket", passed on like any
  // ordinary response. A mismatch found by the proxy itself would give 502.
  EXPECT_EQ(w2.code(), 400);
}

TEST(ReverseProxy, SetURLJoinsPathsAndQueries) {
  struct Case {
    const char* target;
    const char* in;
    const char* want;
  };
  // The rows cover the slash at the seam, present on both sides, on one or on neither end of the
  // target, and the query with one or both parts given: "k=v" and "x=1" become "k=v&x=1", the
  // target's part first.
  for (const auto& tc : std::vector<Case>{
           {"http://b.example", "/a?x=1", "http://b.example/a?x=1"},
           {"http://b.example/base/", "/a", "http://b.example/base/a"},
           {"http://b.example/base", "/a", "http://b.example/base/a"},
           {"http://b.example/base?k=v", "/a?x=1", "http://b.example/base/a?k=v&x=1"},
           {"http://b.example/base?k=v", "/", "http://b.example/base/?k=v"},
       }) {
    Request in = Incoming("GET", tc.in);
    Request out;
    // SetURL works on the URL and Host of Out alone, so the other fields can stay at their
    // defaults.
    out.URL = in.URL;
    out.Host = in.Host;
    ProxyRequest pr{in, out};
    pr.SetURL(*ParseURL(tc.target));
    EXPECT_EQ(out.URL.String(), tc.want) << tc.target << " + " << tc.in;
    // Host must be cleared, or the backend would be sent "front.example" instead of the target's
    // own host.
    EXPECT_EQ(out.Host, "");
  }
}

}  // namespace
}  // namespace base::http
