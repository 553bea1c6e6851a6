/*
 * Sends raw HTTP bytes to a Server and checks the exact bytes that come back: framing, keep-alive,
 * malformed input, handler failures, hijacking, polling, timeouts and shutdown. Single-connection
 * tests mostly use PipeServer, which runs ServeConn on a thread of its own. Exchange writes from a
 * further thread while the test reads to the end of the stream, so the server has to close the
 * connection for it to return promptly. Tests of Serve, Shutdown or a half-closed client use a
 * loopback TCP listener instead. Handlers capture the test's locals by reference, so those must
 * outlive the server's threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/http/server_test_util.h"
#include "base/http/status.h"
#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "base/net/pipe.h"

namespace base::http {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Echoes the request body, with the method and path in front.
void Echo(ResponseWriter& w, Request& r) {
  // The whole body is read before anything is written, so a bad chunk or a body over the limit
  // shows up while the status is still open.
  auto body = io::ReadAll(*r.Body);
  if (!body) return;  // the server answers for a broken body
  w.Header().Set("X-Method", r.Method);
  w.WriteString(r.URL.Path + ":" + *body);
}

// Three requests arrive in one write, and the last asks for the close that ends the exchange. The
// handler sets no length: "/a:" and "/c:" are 3 bytes long, which is where Content-Length: 3 comes
// from, while "/b:xyz" has 6.
TEST(ServerH1, KeepAliveAndPipelining) {
  PipeServer ps(Echo);
  std::string resp = ps.Exchange(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(resp, "HTTP/1.1 200 OK\r\n"), 3) << resp;
  EXPECT_THAT(resp, HasSubstr("Content-Length: 3\r\n"));
  EXPECT_THAT(resp, HasSubstr("\r\n\r\n/a:"));
  EXPECT_THAT(resp, HasSubstr("\r\n\r\n/b:xyz"));
  EXPECT_THAT(resp, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(resp, HasSubstr("Date: "));
  EXPECT_THAT(resp, HasSubstr("X-Method: POST\r\n"));
}

// Bodies of known length read in large and small pieces, whole or in part, each followed in
// the same write by the next request: every byte reaches its handler, the unread rest is
// dropped, and the next request is parsed where the body ends.
TEST(ServerH1, FixedLengthBodiesEndWhereTheNextRequestStarts) {
  PipeServer ps([](ResponseWriter& w, Request& r) {
    // The path names the read size and how much of the body to read (0: all of it).
    size_t piece = 0, want = 0;
    // "/65536/10000" gives piece 65536 and want 10000. In "/0/0" both are 0, so the loop below
    // ends before its first Read.
    std::sscanf(r.URL.Path.c_str(), "/%zu/%zu", &piece, &want);
    std::vector<uint8_t> buf(piece);
    std::string got;
    for (;;) {
      // No Read asks for more than is still wanted, so got.size() never passes want and the
      // subtraction cannot wrap. With want 10000 and 4096 bytes read so far, the next request is
      // for 5904.
      size_t n = want ? std::min(piece, want - got.size()) : piece;
      if (n == 0) break;
      auto [k, err] = r.Body->Read(std::span(buf.data(), n));
      // Appended before err is looked at, so bytes that come together with the end of the body
      // still count.
      got.append(reinterpret_cast<char*>(buf.data()), k);
      if (err) break;
    }
    bool pattern = true;
    // The letters repeat every 26 bytes, so a byte lost or doubled inside the body shifts the rest
    // out of step. The length in the reply covers a body that is merely cut short.
    for (size_t i = 0; i < got.size(); i++) pattern &= got[i] == char('a' + i % 26);
    w.WriteString(Sprintf("%s=%d,%t;", r.URL.Path, got.size(), pattern));
  });
  auto body = [](size_t n) {
    std::string b(n, 0);
    for (size_t i = 0; i < n; i++) b[i] = char('a' + i % 26);
    return b;
  };
  auto put = [&](std::string_view path, size_t n) {
    return Sprintf("PUT %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", path, n) + body(n);
  };
  // The third request reads 10000 of its 100000 bytes. The server has to drop the other 90000
  // before it can find "PUT /1/0"; otherwise body letters would be parsed as a request line and
  // the count of five would fail.
  std::string resp =
      ps.Exchange(put("/65536/0", 300000) + put("/100/0", 70000) + put("/65536/10000", 100000) +
                  put("/1/0", 3) + "GET /0/0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(resp, "HTTP/1.1 200 OK\r\n"), 5) << resp;
  for (std::string_view want : {"/65536/0=300000,true;", "/100/0=70000,true;",
                                "/65536/10000=10000,true;", "/1/0=3,true;", "/0/0=0,true;"}) {
    EXPECT_THAT(resp, HasSubstr(want));
  }
}

// Chunk sizes are hex: 4 bytes "Wiki", then 5 bytes "pedia" whose ";ext=1" extension must not
// reach the handler, then the zero chunk that ends the body.
TEST(ServerH1, ChunkedRequestBody) {
  PipeServer ps(Echo);
  std::string resp = ps.Exchange(
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n");
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(resp, HasSubstr("\r\n\r\n/up:Wikipedia"));
}

TEST(ServerH1, MalformedRequests) {
  struct Case {
    std::string name, request, status;
  };
  // Well over the 1024-byte MaxHeaderBytes set for these servers, while the other requests stay
  // below it and fail for their own reason.
  std::string big(8000, 'a');
  // Length and transfer coding are tried in both orders, because accepting either one would leave
  // the end of the body ambiguous. The binary junk begins with a NUL, so its length of 9 is given
  // explicitly; built from a plain C string it would be empty.
  std::vector<Case> cases = {
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "431"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "400"},
      {"invalid method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400"},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "400"},
      {"gzip and length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "400"},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", "400"},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"unsupported coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "501"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"version 2 in text", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "400"},
      {"binary junk", std::string("\x00\x01\x02 \xff\r\n\r\n", 9), "400"},
      {"bad target", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"bad expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", "417"},
  };
  for (auto& c : cases) {
    // A new server for each case, since an error response ends its connection.
    PipeServer ps(Echo, [](Server& s) { s.MaxHeaderBytes = 1024; });
    std::string resp = ps.Exchange(c.request);
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 " + c.status)) << c.name << ": " << resp;
    // The requests don't ask for a close themselves. After input it cannot parse, the server no
    // longer knows where a next request would begin, so it has to announce the close.
    EXPECT_THAT(resp, HasSubstr("Connection: close")) << c.name;
  }
}

// Header sections of every size, in one field or many, and malformed request lines: each gets
// its status and the server goes on serving new connections. Beast's field store holds about
// 64 KiB per name or value, so a longer single field is 431 even below MaxHeaderBytes.
TEST(ServerH1, HeaderSizesAndMalformedRequestLines) {
  struct Case {
    std::string name, request, status;
  };
  // n counts the value alone; the field's name and the lines around it come on top.
  auto one_field = [](size_t n) {
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n";
  };
  auto many_fields = [](size_t total) {
    std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
    // Stops at the first field that reaches total, so the section overshoots by less than one
    // field. A field takes about 100 bytes ("X-F0: ", 90 letters, CRLF is 98), which makes some
    // 660 fields for 64 KiB.
    for (size_t i = 0; r.size() < total; i++)
      r += Sprintf("X-F%d: %s\r\n", i, std::string(90, 'b'));
    return r + "\r\n";
  };
  // No limit is configured here, so the server's default applies: 900 KiB spread over many fields
  // passes and 1.1 MiB does not. The NUL case passes its length, 16 + 9 + 12 = 37 bytes, because a
  // C string would stop at the NUL.
  std::vector<Case> cases = {
      {"8 KiB field", one_field(8 << 10), "200"},
      {"64 KiB field", one_field(64 << 10), "431"},
      {"100 KiB field", one_field(100 << 10), "431"},
      {"1 MiB field", one_field(1 << 20), "431"},
      {"2 MiB field", one_field(2 << 20), "431"},
      {"70 KiB field name",
       "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70 << 10, 'n') + ": v\r\n\r\n", "431"},
      {"64 KiB in lines", many_fields(64 << 10), "200"},
      {"900 KiB in lines", many_fields(900 << 10), "200"},
      {"1.1 MiB in lines", many_fields((1 << 20) + (100 << 10)), "431"},
      {"64 KiB request target",
       "GET /" + std::string(64 << 10, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", "200"},
      {"64 KiB method", std::string(64 << 10, 'G') + " / HTTP/1.1\r\nHost: x\r\n\r\n", "200"},
      {"64 KiB host", "GET / HTTP/1.1\r\nHost: " + std::string(64 << 10, 'h') + "\r\n\r\n", "431"},
      {"no version", "GET /\r\nHost: x\r\n\r\n", "400"},
      {"no target", "GET HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"three spaces", "GET  /  HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"bare LF line", "GET / HTTP/1.1\nHost: x\n\n", "400"},
      {"obsolete folding", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", "200"},
      {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "400"},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 37), "400"},
      {"version 9.9", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "400"},
  };
  // One server takes all the connections of this test, so damage done by one case would show in
  // the exchanges after it.
  Server srv;
  srv.Handler = [](ResponseWriter& w, Request& r) {
    // Echoed back as it came: a response field as long as the client's.
    w.Header().Set("X-Echo", r.Header.Get("X-Big"));
    w.WriteString("ok");
  };
  // Runs one connection from start to end on the shared server. Pipe writes wait for the reader,
  // so the request is written on its own thread while this one reads. The client end is closed
  // before the joins, so that a writer whose bytes the server stopped reading, as with a 2 MiB
  // field, is not left waiting.
  auto exchange = [&srv](const std::string& request) {
    auto [a, b] = net::Pipe();
    std::thread t([&srv, b = std::move(b)]() mutable { srv.ServeConn(std::move(b)); });
    std::thread w([&] { WriteAll(*a, request); });
    std::string out = ReadAllFrom(*a);
    a->Close();
    w.join();
    t.join();
    return out;
  };
  const std::string close_req = "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (auto& c : cases) {
    // The request behind each case serves two ends: after a 200 it shows that parsing resumed at
    // the right byte, and it asks for the close that ends the read. After an error it goes
    // unanswered.
    std::string resp = exchange(c.request + close_req);
    // Cut to 200 bytes so that a failure doesn't print a whole echoed field.
    EXPECT_THAT(resp.substr(0, 200), StartsWith("HTTP/1.1 " + c.status)) << c.name;
    if (c.status == "200") {
      EXPECT_EQ(Count(resp, "HTTP/1.1 200 OK\r\n"), 2) << c.name;
    } else {
      EXPECT_THAT(resp.substr(0, 200), HasSubstr("Connection: close")) << c.name;
    }
    // A new connection to the same server, to see that it still accepts work.
    EXPECT_THAT(exchange(close_req), StartsWith("HTTP/1.1 200 OK\r\n")) << "after " << c.name;
  }
  // A handler's response field longer than Beast holds goes out whole.
  std::string resp = exchange(one_field(60 << 10) + close_req);
  // 60 KiB is 61440 bytes, under the 64 KiB at which a request field is refused, so the value
  // reaches the handler and can be echoed in full.
  EXPECT_THAT(resp, HasSubstr("X-Echo: " + std::string(60 << 10, 'a') + "\r\n"));
}

// A handler that throws gets a 500 when nothing was sent yet; once its header is out the
// connection closes with the body cut short. Either way the server serves on.
TEST(ServerH1, HandlerExceptionsEndAtTheConnection) {
  // Filled through ErrorLog from the server's side, hence the mutex. Both are declared before the
  // servers, which hold references to them.
  std::vector<std::string> logs;
  std::mutex mu;
  auto handler = [](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/early") {
      // The header and the 7 body bytes are still buffered when the throw comes, so the server can
      // discard them and send a clean 500 instead.
      w.Header().Set("X-Lost", "1");
      w.WriteString("partial");
      throw std::runtime_error("boom early");
    }
    if (r.URL.Path == "/late") {
      // Promises 100 bytes and flushes 5. The status line is already with the client, so closing
      // early is the one way left to signal the failure.
      w.Header().Set("Content-Length", "100");
      w.WriteString("first");
      w.Flush();
      throw std::out_of_range("boom late");
    }
    if (r.URL.Path == "/chunked") {
      w.WriteString("first");
      w.Flush();
      // Not derived from std::exception, so a server catching just that type would let it escape
      // the thread.
      throw 42;
    }
    w.WriteString("fine");
  };
  auto configure = [&](Server& s) {
    s.ErrorLog = [&](std::string_view l) {
      std::lock_guard lock(mu);
      logs.emplace_back(l);
    };
  };
  {
    // The block matters: the destructor joins the server's thread, so this server's log lines are
    // in before the next one starts and the order in logs is fixed.
    PipeServer ps(handler, configure);
    std::string resp =
        ps.Exchange("GET /early HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_THAT(resp, Not(HasSubstr("X-Lost")));
    EXPECT_THAT(resp, Not(HasSubstr("partial")));
    EXPECT_THAT(resp, HasSubstr("Connection: close"));
  }
  {
    PipeServer ps(handler, configure);
    std::string resp = ps.Exchange("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(resp, testing::EndsWith("\r\n\r\nfirst"));
  }
  {
    PipeServer ps(handler, configure);
    std::string resp = ps.Exchange("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(resp, HasSubstr("Transfer-Encoding: chunked"));
    EXPECT_THAT(resp, Not(HasSubstr("0\r\n\r\n")));  // no last chunk: the client sees a cut
  }
  {
    PipeServer ps(handler, configure);
    EXPECT_THAT(ps.Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                HasSubstr("\r\n\r\nfine"));
  }
  std::lock_guard lock(mu);
  // One line each for the early, late and chunked failures; the request that went well adds none.
  // The thrown int has no message, so the third line is counted but its text is not checked.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_THAT(logs[0], HasSubstr("boom early"));
  EXPECT_THAT(logs[1], HasSubstr("boom late"));
}

TEST(ServerH1, ExpectContinue) {
  PipeServer ps(Echo);
  // The header goes out without its body. The interim response is due once Echo starts reading,
  // and the client holds "data" back until it has seen it.
  ps.Write("PUT /f HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(ps.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ps.Write("data");
  // Stops at the end of the body, not at the end of the stream: the connection stays open for
  // another request, so ReadAll would wait.
  std::string resp = ps.ReadUntil("/f:data");
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 OK\r\n"));
}

// The handler never reads the body, so no interim response invites it. The server then cannot tell
// whether the next 4 bytes are that body or a new request, and must close.
TEST(ServerH1, ExpectContinueNotSentWhenBodyUnread) {
  PipeServer ps([](ResponseWriter& w, Request&) { Error(w, "no", StatusForbidden); });
  std::string resp = ps.Exchange(
      "PUT /f HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(resp, Not(HasSubstr("100 Continue")));
  EXPECT_THAT(resp, HasSubstr("Connection: close"));
}

// A HEAD response carries the length a GET would have had, 5 for "hello", without the bytes. A 204
// cannot have a body at all, so there the write itself reports an error.
TEST(ServerH1, HeadAndNoBodyStatuses) {
  PipeServer ps([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/204") {
      w.WriteHeader(StatusNoContent);
      EXPECT_EQ(w.WriteString("x").err, ErrBodyNotAllowed);
      return;
    }
    w.WriteString("hello");
  });
  std::string resp = ps.Exchange(
      "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /204 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(resp, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(resp, Not(HasSubstr("hello")));
  EXPECT_THAT(resp, HasSubstr("HTTP/1.1 204 No Content\r\n"));
}

TEST(ServerH1, HTTP10Clients) {
  {
    PipeServer ps(Echo);
    // No Host field: HTTP/1.0 may leave it out, while the same omission in HTTP/1.1 is a 400
    // above.
    std::string resp = ps.Exchange("GET /old HTTP/1.0\r\n\r\n");
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(resp, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(resp, HasSubstr("/old:"));
  }
  {
    PipeServer ps(Echo);
    std::string resp =
        ps.Exchange("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
    EXPECT_THAT(resp, HasSubstr("Connection: keep-alive\r\n"));
    // The first request keeps the connection open by asking for it; the second doesn't ask, so the
    // server closes and the exchange ends.
    EXPECT_EQ(Count(resp, "HTTP/1.1 200 OK"), 2);
  }
  {
    // A streamed response to HTTP/1.0 cannot be chunked: it ends with the connection.
    PipeServer ps([](ResponseWriter& w, Request&) {
      w.WriteString("part1");
      w.Flush();
      w.WriteString("part2");
    });
    std::string resp = ps.Exchange("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_THAT(resp, Not(HasSubstr("chunked")));
    // The two parts stand side by side, with no chunk sizes between them. Keep-alive was
    // requested, but with no length and no chunks the close is what marks the end.
    EXPECT_THAT(resp, HasSubstr("\r\n\r\npart1part2"));
  }
}

TEST(ServerH1, FlushStreamsChunks) {
  // Holds the handler between its two writes, which proves that the first chunk arrives before the
  // second exists. The checks before go is set must not return early: the destructor of ps joins
  // the thread that waits for it.
  std::atomic<bool> go{false};
  PipeServer ps([&](ResponseWriter& w, Request&) {
    w.WriteString("first");
    EXPECT_FALSE(w.Flush());
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w.WriteString("second");
  });
  ps.Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string head = ps.ReadUntil("5\r\nfirst\r\n");
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
  go = true;
  // What is left is exact: the 6-byte chunk, then the zero chunk that ends the body.
  EXPECT_EQ(ps.ReadAll(), "6\r\nsecond\r\n0\r\n\r\n");
}

TEST(ServerH1, LargeResponseIsChunkedWithoutLength) {
  std::string big(100000, 'z');
  PipeServer ps([&](ResponseWriter& w, Request&) { w.WriteString(big); });
  std::string resp = ps.Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(resp, HasSubstr("Transfer-Encoding: chunked"));
  // Chunk sizes are hex digits, so the framing adds no z and the count holds wherever the chunks
  // are split.
  EXPECT_EQ(Count(resp, "z"), 100000);
}

TEST(ServerH1, DeclaredContentLengthIsEnforced) {
  PipeServer ps([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "3");
    // Four bytes against a declared 3 are refused with an error. The two written next leave the
    // body one byte short; on a connection kept open, the client would take the first byte of the
    // next response for it.
    EXPECT_EQ(w.WriteString("abcd").err, ErrContentLength);
    w.WriteString("ab");  // short: the connection must close
  });
  std::string resp = ps.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(resp, HasSubstr("Content-Length: 3\r\n"));
  EXPECT_THAT(resp, HasSubstr("\r\n\r\nab"));
}

TEST(ServerH1, HijackAfterUpgrade) {
  PipeServer ps([](ResponseWriter& w, Request& r) {
    EXPECT_EQ(r.Header.Get("Upgrade"), "echo");
    w.Header().Set("Upgrade", "echo");
    w.Header().Set("Connection", "Upgrade");
    w.WriteHeader(StatusSwitchingProtocols);
    auto h = w.Hijack();
    ASSERT_TRUE(h);
    // After a takeover the writer is spent: a second Hijack and further writes both report
    // ErrHijacked.
    EXPECT_EQ(w.Hijack().error(), ErrHijacked);
    EXPECT_EQ(w.WriteString("x").err, ErrHijacked);
    // "pi" travels with the request, so the server may have read it already while looking for the
    // end of the header; those bytes are handed over here. The rest comes from the connection, and
    // the loop accepts any split that adds up to 4.
    std::string got = h->Buffered;
    while (got.size() < 4) {
      uint8_t b[16];
      auto [n, err] = h->Conn->Read(b);
      if (err) break;
      got.append(reinterpret_cast<char*>(b), n);
    }
    h->Conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("echo:"), 5));
    h->Conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.data()), 4));
    // The handler owns the connection now, and this close is what ends the client's read.
    h->Conn->Close();
  });
  std::string resp = ps.Exchange(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\npi", "ng");
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(resp, HasSubstr("Upgrade: echo\r\n"));
  EXPECT_THAT(resp, Not(HasSubstr("Connection: close")));
  EXPECT_THAT(resp, HasSubstr("\r\n\r\necho:ping"));
}

TEST(ServerH1, ContextCancelledWhenClientLeaves) {
  std::atomic<int> result{0};  // 1: cancelled, 2: timed out
  PipeServer ps(
      [&](ResponseWriter&, Request& r) { result = r.Context().WaitFor(10 * Second) ? 1 : 2; });
  ps.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the handler time to start waiting, so that the close reaches a running request.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ps.client->Close();
  // ServeConn has returned after this, so result is final. A 0 would mean that the handler never
  // ran.
  ps.Join();
  EXPECT_EQ(result, 1);
}

TEST(ServerH1, ConnectGetsAuthority) {
  PipeServer ps([](ResponseWriter& w, Request& r) {
    // A CONNECT target is an authority, not a path: it lands in URL.Host, and %q makes the empty
    // path visible as a pair of quotes.
    w.WriteString(Sprintf("%s host=%s path=%q", r.Method, r.URL.Host, r.URL.Path));
  });
  std::string resp = ps.Exchange(
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(resp, HasSubstr("CONNECT host=example.com:443 path=\"\""));
}

// A connection that records the read polling set on it.
struct PollConn : net::ForwardingConn<> {
  // Holds references to the test's atomics, which the server's thread writes and the test reads;
  // they must outlive the connection.
  PollConn(std::unique_ptr<net::Conn> c, std::atomic<int64_t>& window, std::atomic<int>& sets)
      : ForwardingConn(std::move(c)), window_(window), sets_(sets) {}
  void SetReadPoll(Duration d) override {
    window_ = d.Nanoseconds();
    // Counts calls, not changes, so a needless call that sets the same value would show too.
    sets_++;
  }
  std::atomic<int64_t>& window_;
  std::atomic<int>& sets_;
};

// A long request body is read with polling after traffic, which ends with the request; a short
// one never turns it on.
TEST(ServerH1, LongBodiesAreReadWithPollingThatEndsWithTheRequest) {
  std::atomic<int64_t> window{0};
  std::atomic<int> sets{0};
  std::vector<int64_t> seen;  // the window while each handler ran, after reading its body
  Server srv;
  srv.Handler = [&](ResponseWriter& w, Request& r) {
    auto body = io::ReadAll(*r.Body);
    seen.push_back(window.load());
    w.WriteString(Sprintf("%d", body ? body->size() : 0));
  };
  auto [a, b] = net::Pipe();
  std::thread t([&, b = std::move(b)]() mutable {
    srv.ServeConn(std::make_unique<PollConn>(std::move(b), window, sets));
  });
  const std::string big(2 << 20, 'x');
  // The writer borrows the connection from a, so it is joined before a is closed. By then the
  // server has read all three requests, because it answers the last one before it closes.
  std::thread w([&, c = a.get()] {
    WriteAll(*c, "PUT /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    WriteAll(*c, Sprintf("PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", big.size()) +
                     big);
    WriteAll(*c, "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  std::string resp = ReadAllFrom(*a);
  w.join();
  a->Close();
  t.join();
  EXPECT_EQ(Count(resp, "HTTP/1.1 200 "), 3) << resp;
  EXPECT_THAT(resp, HasSubstr(Sprintf("\r\n\r\n%d", big.size())));
  // seen has no lock of its own: it is read after t.join, when ServeConn has returned.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], 0);
  // The size of the window is left open; it just has to be on while the request with the 2 MiB
  // body runs, and 0 for the 5-byte one and for the one without a body.
  EXPECT_GT(seen[1], 0);
  EXPECT_EQ(seen[2], 0);
  EXPECT_EQ(window.load(), 0);
  EXPECT_EQ(sets.load(), 2);  // on for the long body, off after its request
}

// A handler that takes the connection over in the middle of a long body gets it without polling,
// and the server leaves the connection, which the handler has closed and freed, alone.
TEST(ServerH1, HijackDuringALongBodyHandsOverWithoutPolling) {
  std::atomic<int64_t> window{0};
  std::atomic<int> sets{0};
  // Starts at -1, so a 0 at the end can come only from the handler reading the window after
  // Hijack.
  std::atomic<int64_t> handedOver{-1};
  Server srv;
  srv.Handler = [&](ResponseWriter& w, Request& r) {
    uint8_t buf[4096];
    // Stops once 1 MiB of the 2 MiB has been read, so the takeover happens with polling on and the
    // body unfinished.
    for (size_t got = 0; got < (1 << 20);) {
      auto [n, err] = r.Body->Read(buf);
      if (err) return;
      got += n;
    }
    auto h = w.Hijack();
    ASSERT_TRUE(h);
    handedOver = window.load();
    h->Conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("taken"), 5));
    h->Conn->Close();
    // Destroys the connection while the server is still on the stack above this handler; any later
    // use of it there would touch freed memory.
    h->Conn.reset();
  };
  auto [a, b] = net::Pipe();
  std::thread t([&, b = std::move(b)]() mutable {
    srv.ServeConn(std::make_unique<PollConn>(std::move(b), window, sets));
  });
  const std::string big(2 << 20, 'x');
  std::thread w([&, c = a.get()] {
    WriteAll(*c, Sprintf("PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", big.size()) +
                     big);
  });
  std::string resp = ReadAllFrom(*a);
  // Closed before the writer is joined, the reverse of the test above: about half the body was
  // never read, and the writer may still be waiting on it.
  a->Close();
  w.join();
  t.join();
  // Exactly the handler's bytes: the server adds no status line after a takeover.
  EXPECT_EQ(resp, "taken");
  EXPECT_EQ(handedOver.load(), 0);
  EXPECT_EQ(sets.load(), 2);  // on for the body, off when the handler took the connection
}

TEST(ServerH1, BodyLimit) {
  // The request declares 20 bytes against a limit of 10. Echo writes nothing when its read fails,
  // so the 413 is the server's own.
  PipeServer ps(Echo, [](Server& s) { s.MaxBodyBytes = 10; });
  std::string resp =
      ps.Exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 413 "));
}

TEST(ServerH1, HeaderTimeoutClosesSlowClient) {
  PipeServer ps(Echo, [](Server& s) { s.ReadHeaderTimeout = 100 * Millisecond; });
  Time start = Now();
  ps.Write("GET / HTTP/1.1\r\n");
  EXPECT_EQ(ps.ReadAll(), "");
  // ReadAll gives up by itself after 10 s and would then return an empty string as well. The 5 s
  // bound tells the server's close apart from that.
  EXPECT_LT(Since(start), 5 * Second);
}

// The header's limit is the header's alone: a body that takes longer still reaches the
// handler, and a handler that runs longer is not cut.
TEST(ServerH1, HeaderTimeoutDoesNotCutTheBodyOrTheHandler) {
  // The header arrives at once, then the body pauses for 300 ms and the handler sleeps another 300
  // ms, each three times the header's limit. A read error is put into the response, so a failure
  // shows its cause.
  PipeServer ps(
      [](ResponseWriter& w, Request& r) {
        auto body = io::ReadAll(*r.Body);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        w.WriteString(body ? "got " + *body : "body failed: " + body.error().String());
      },
      [](Server& s) { s.ReadHeaderTimeout = 100 * Millisecond; });
  std::thread w([&] {
    WriteAll(*ps.client, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nab");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteAll(*ps.client, "cdef");
  });
  std::string resp = ps.ReadUntil("got abcdef");
  w.join();
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(resp, testing::EndsWith("got abcdef"));
}

// A client that ends its side in the middle of a request (or of the HTTP/2 preface) is done
// with at once, well before the header deadline: its connection is neither left waiting nor
// passed back and forth between the server's threads until the deadline.
TEST(ServerH1, ClientEndingMidRequestIsDoneWithAtOnce) {
  // Port 0 lets the system pick a free one; clients take the address from the listener.
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  Server srv;
  srv.Handler = Echo;
  // Far above the 2 s allowed below, so a connection that merely waits for its deadline fails the
  // test.
  srv.ReadHeaderTimeout = 30 * Second;
  std::thread t([&] { srv.Serve(**l); });
  const std::string addr = (*l)->LocalAddr().String();
  struct Case {
    std::string sent;  // then the client's end of stream
    std::string want;  // what the answer starts with; empty: none, the connection just closes
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"GET / HT", ""},
      {"PRI * HTTP/2.0\r\n", "HTTP/1.1 400 "},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n", "HTTP/1.1 200 OK"},
      {"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'x'),
       "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto conn = net::Dial(Background(), "tcp", addr);
    ASSERT_TRUE(conn);
    const Time start = Now();
    WriteAll(**conn, c.sent);
    // Ends the client's sending side and keeps its reading side, so the server sees the end of the
    // stream and can still answer.
    ASSERT_FALSE((*conn)->CloseWrite());
    std::string resp = ReadAllFrom(**conn);  // to the server's end of the connection
    // This check also covers the cases that expect no answer, where a read that ran into its own
    // 10 s bound would return the same empty string.
    EXPECT_LT(Since(start).Milliseconds(), 2000);
    if (c.want.empty()) {
      EXPECT_EQ(resp, "");
    } else {
      EXPECT_THAT(resp, StartsWith(c.want));
    }
  }
  // Makes Serve return, which the join waits for.
  srv.Close();
  t.join();
}

TEST(ServerH1, IdleTimeoutClosesKeepAlive) {
  // The request doesn't ask for a close, so the connection goes idle after the response and the
  // 100 ms run from there.
  PipeServer ps(Echo, [](Server& s) { s.IdleTimeout = 100 * Millisecond; });
  ps.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string resp = ps.ReadAll();  // ends when the idle connection is closed
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 OK"));
}

TEST(ServerH1, GracefulShutdownWithRequestInFlight) {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::atomic<bool> started{false};
  Server srv;
  srv.Handler = [&](ResponseWriter& w, Request& r) {
    // Answers with an empty 200 at once and leaves started alone, so the flag stands for the slow
    // request.
    if (r.URL.Path == "/quick") return;
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.WriteString("done");
  };
  base::Error serve_err;
  std::thread t([&] { serve_err = srv.Serve(**l); });
  std::string addr = (*l)->LocalAddr().String();
  auto c = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(c);
  // A second, idle connection must be closed by Shutdown.
  auto idle = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(idle);
  WriteAll(**idle, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  uint8_t buf[1024];
  // Reading the response first makes sure that Shutdown meets this connection between requests,
  // not in the middle of one.
  ASSERT_FALSE((*idle)->Read(buf).err);  // the response: the connection is idle now
  WriteAll(**c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  // Called once started is set, so the slow request is under way. Its 300 ms fit easily into the
  // 10 s allowed, and Shutdown has to wait for it and report no error.
  EXPECT_FALSE(srv.Shutdown(ctx));
  cancel();
  std::string resp = ReadAllFrom(**c);
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 OK"));
  // The client didn't ask for this: the header goes out after Shutdown began, so the server
  // announces the close itself.
  EXPECT_THAT(resp, HasSubstr("Connection: close"));
  EXPECT_THAT(resp, HasSubstr("\r\n\r\ndone"));
  EXPECT_EQ((*idle)->Read(buf).err, io::ErrEOF);
  // serve_err is written by this thread and may be read only after the join.
  t.join();
  EXPECT_EQ(serve_err, ErrServerClosed);
}

TEST(ServerH1, ShutdownTimesOutThenCloseCancels) {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::atomic<bool> started{false}, cancelled{false}, done{false};
  Server srv;
  srv.Handler = [&](ResponseWriter&, Request& r) {
    started = true;
    // Waits for cancellation for up to 20 s, far longer than the 100 ms given to Shutdown, which
    // therefore has to give up with the request still running.
    cancelled = r.Context().WaitFor(20 * Second);
    done = true;
  };
  std::thread t([&] { srv.Serve(**l); });
  auto c = net::Dial(Background(), "tcp", (*l)->LocalAddr().String());
  ASSERT_TRUE(c);
  WriteAll(**c, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");  // body not sent
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto [ctx, cancel] = WithTimeout(Background(), 100 * Millisecond);
  EXPECT_EQ(srv.Shutdown(ctx), DeadlineExceeded);
  cancel();
  srv.Close();
  // The join covers Serve; the handler may still be running and uses this test's locals, so the
  // loop below waits for it as well. done is set after cancelled, so cancelled is final once done
  // is seen.
  t.join();
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(cancelled);
}

// Clients that send an HTTP/2 request and leave while its handler runs: the connection ends as
// the handler finishes (its last writes racing the connection's teardown), and a Shutdown
// catches connections as they end. Sanitizer builds turn a use after free into a failure.
TEST(ServerH2, ConnectionsEndWhileHandlersFinish) {
  // Preface, empty SETTINGS, then HEADERS (END_STREAM | END_HEADERS) on stream 1 holding
  // GET, http and / from the static table and :authority x.
  const std::string request = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\0\0\0\4\0\0\0\0\0", 9) +
                              std::string("\0\0\6\1\5\0\0\0\1\x82\x86\x84\1\1x", 15);
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->LocalAddr().String();
  std::atomic<int> handled{0};
  Server srv;
  srv.Handler = [&](ResponseWriter& w, Request&) {
    // Long enough for the client's end of stream to arrive first, so the write below tends to meet
    // a connection that is already ending.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    w.WriteString("done");
    handled++;
  };
  std::thread serve([&] { srv.Serve(**l); });
  std::atomic<bool> stop{false};
  auto client = [&](int n) {
    for (int i = 0; i < n && !stop; i++) {
      auto c = net::Dial(Background(), "tcp", addr);
      if (!c) return;  // the listener closed (Shutdown)
      WriteAll(**c, request);
      (*c)->CloseWrite();
      // Reads to the server's end of the connection, so each client has one connection open at a
      // time.
      ReadAllFrom(**c);
    }
  };
  std::vector<std::thread> clients;
  // The first round runs undisturbed, 4 clients with 100 connections each, and shows that requests
  // do reach the handler.
  for (int i = 0; i < 4; i++) clients.emplace_back(client, 100);
  for (auto& t : clients) t.join();
  EXPECT_GT(handled, 0);
  clients.clear();
  // Meant to be cut off: 1000 requests of at least 500 microseconds take a client half a second or
  // more, so connections are still starting and ending when Shutdown comes after 50 ms.
  for (int i = 0; i < 4; i++) clients.emplace_back(client, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  EXPECT_FALSE(srv.Shutdown(ctx));
  cancel();
  // Ends clients whose dial hasn't failed yet; they check it before the next connection.
  stop = true;
  for (auto& t : clients) t.join();
  serve.join();
}

}  // namespace
}  // namespace base::http
