/*
 * Exercises an HTTP client and its transport end to end, over loopback sockets and in-memory
 * pipes. Peers are real servers (nginx, nghttpd, openssl s_server), scripted handlers that write
 * raw bytes, and an in-process server. A typical test builds a Transport, sets its limits or
 * hooks, wraps it with NewClient, sends requests and drains the answers with ReadBody. Draining
 * matters because a connection returns to the idle pool when its body has been read to the end,
 * and several tests count pooled, dialed or accepted connections. Handlers run on other threads,
 * so state shared with them is atomic, locked, or read after a join or a reply that orders it.
 */
#include "base/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/http/client_testutil.h"
#include "base/http/proxy.h"
#include "base/http/server.h"
#include "base/http/status.h"
#include "base/http/transport.h"
#include "base/net/pipe.h"
#include "base/tls/tls.h"

namespace base::http {
namespace {

using testing::Nginx;
using testing::Proc;
using testing::RawServer;
using testing::ReadHead;

// Drains the body to its end before closing it, which lets an HTTP/1.1 connection go back to the
// pool; callers that ignore the result call it for that effect. A read error comes back as text,
// so a failed comparison prints the cause instead of an empty string.
std::string ReadBody(Response& r) {
  auto b = io::ReadAll(*r.Body);
  r.Body->Close();
  return b ? *b : "READ ERROR: " + b.error().String();
}

// A body that cannot be replayed; sets *closed when closed.
class StreamBody : public io::ReadCloser {
 public:
  // The flag is borrowed, so it must outlive the body, which may be closed as late as the end of
  // the request. With the default null pointer the close is simply not recorded.
  explicit StreamBody(std::string s, std::atomic<bool>* closed = nullptr)
      : r_(std::move(s)), closed_(closed) {}
  io::IoResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
  base::Error Close() override {
    if (closed_ != nullptr) *closed_ = true;
    return nullptr;
  }

 private:
  io::StringReader r_;
  std::atomic<bool>* closed_;
};

// Takes the first space-separated field of an access log line, so "7 GET /hello" gives "7". A line
// without a space is returned whole, because find then yields npos.
std::string ConnID(const std::string& log_line) { return log_line.substr(0, log_line.find(' ')); }

Client NewClient(std::shared_ptr<Transport> t) {
  Client c;
  c.Transport = std::move(t);
  return c;
}

// ---- HTTP/1.1 against nginx ----

TEST(ClientNginx, ReusesKeptAliveConnectionsAndDropsEarlyClosedOnes) {
  Nginx ng;
  auto t = std::make_shared<Transport>();
  Client c = NewClient(t);
  for (int i = 0; i < 3; i++) {
    auto resp = c.Get(Background(), ng.url("/hello"));
    ASSERT_TRUE(resp.has_value()) << resp.error().String();
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->Status, "200 OK");
    EXPECT_EQ(resp->Proto, "HTTP/1.1");
    EXPECT_EQ(ReadBody(*resp), "hello\n");
  }
  // The three requests ran one after another and each body was drained before the next, so a
  // single connection served them all and is now idle.
  EXPECT_EQ(t->IdleConnCount(), 1u);

  // A body closed before its end discards the connection.
  auto big = c.Get(Background(), ng.url("/big.txt"));
  ASSERT_TRUE(big.has_value());
  std::vector<uint8_t> few(10);
  // Ten bytes are taken and the rest of the file is left unread. Those leftover bytes would be
  // mistaken for the start of the next response, so closing here has to discard the connection,
  // and the idle count drops from 1 to 0.
  ASSERT_EQ(io::ReadFull(*big->Body, few).n, 10u);
  big->Body->Close();
  EXPECT_EQ(t->IdleConnCount(), 0u);
  auto again = c.Get(Background(), ng.url("/hello"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ReadBody(*again), "hello\n");

  // Five requests have gone to this server so far: three for /hello, one for /big.txt and the last
  // /hello.
  auto log = ng.AccessLog(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(ConnID(log[0]), ConnID(log[1]));
  EXPECT_EQ(ConnID(log[0]), ConnID(log[2]));
  EXPECT_EQ(ConnID(log[0]), ConnID(log[3]));  // the big file came on the reused connection
  EXPECT_NE(ConnID(log[3]), ConnID(log[4]));

  // Idle limits: DisableKeepAlives keeps nothing; MaxIdleConnsPerHost bounds the pool.
  auto t2 = std::make_shared<Transport>();
  t2->DisableKeepAlives = true;
  auto r2 = NewClient(t2).Get(Background(), ng.url("/hello"));
  ASSERT_TRUE(r2.has_value());
  ReadBody(*r2);
  EXPECT_EQ(t2->IdleConnCount(), 0u);

  auto t3 = std::make_shared<Transport>();
  // Both responses are held open at once, which forces two connections. When both are drained the
  // pool may keep one for this host, so the second one returned is dropped and the count is 1, not
  // 2.
  t3->MaxIdleConnsPerHost = 1;
  Client c3 = NewClient(t3);
  auto a = c3.Get(Background(), ng.url("/hello"));
  auto b = c3.Get(Background(), ng.url("/hello"));  // a second connection: a is still open
  ASSERT_TRUE(a.has_value() && b.has_value());
  ReadBody(*a);
  ReadBody(*b);
  EXPECT_EQ(t3->IdleConnCount(), 1u);
  t3->CloseIdleConnections();
  EXPECT_EQ(t3->IdleConnCount(), 0u);

  // By default only the total bounds the pool: every connection that was busy at once stays.
  auto t4 = std::make_shared<Transport>();
  // Eight open responses need eight connections. Draining five leaves 5 idle; draining the other
  // three would make 8, but the total limit stops the count at 6.
  t4->MaxIdleConns = 6;
  Client c4 = NewClient(t4);
  std::vector<Response> open;
  for (int i = 0; i < 8; i++) {
    auto r = c4.Get(Background(), ng.url("/hello"));
    ASSERT_TRUE(r.has_value());
    open.push_back(std::move(*r));
  }
  for (int i = 0; i < 5; i++) ReadBody(open[i]);
  EXPECT_EQ(t4->IdleConnCount(), 5u);
  for (int i = 5; i < 8; i++) ReadBody(open[i]);
  EXPECT_EQ(t4->IdleConnCount(), 6u);
}

TEST(ClientNginx, ChunkedAndGzipResponses) {
  Nginx ng;
  Client c = NewClient(std::make_shared<Transport>());
  std::string file = testing::ReadFile(ng.dir() + "/www/big.txt");

  auto ch = c.Get(Background(), ng.url("/chunked/hello.txt"));
  ASSERT_TRUE(ch.has_value());
  // A chunked answer doesn't announce its size, so ContentLength is -1 and the end of the body is
  // known from the final chunk.
  EXPECT_EQ(ch->TransferEncoding, std::vector<std::string>{"chunked"});
  EXPECT_EQ(ch->ContentLength, -1);
  EXPECT_EQ(ReadBody(*ch), "HELLO from nginx\n");

  auto gz = c.Get(Background(), ng.url("/gz/big.txt"));
  ASSERT_TRUE(gz.has_value());
  // The transport asked for gzip itself and so decodes it unseen by the caller. It drops
  // Content-Encoding, because a caller who still saw that header would try to decode the plain
  // bytes again.
  EXPECT_TRUE(gz->Uncompressed);
  EXPECT_EQ(gz->Header.Get("Content-Encoding"), "");
  EXPECT_TRUE(ReadBody(*gz) == file);

  auto t = std::make_shared<Transport>();
  t->DisableCompression = true;
  auto raw = NewClient(t).Get(Background(), ng.url("/gz/big.txt"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_FALSE(raw->Uncompressed);
  // Uncompressed is false and yet the bytes equal the file, so with DisableCompression set the
  // server sent the file plain.
  EXPECT_TRUE(ReadBody(*raw) == file);

  auto head = c.Head(Background(), ng.url("/big.txt"));
  ASSERT_TRUE(head.has_value());
  // A HEAD answer carries the length that a GET would have, but no bytes follow. A client that
  // waited for that many bytes would hang here instead of returning an empty body.
  EXPECT_EQ(head->ContentLength, static_cast<int64_t>(file.size()));
  EXPECT_EQ(ReadBody(*head), "");
}

TEST(ClientNginx, Redirects) {
  Nginx ng;
  Client c = NewClient(std::make_shared<Transport>());

  auto r = c.Get(Background(), ng.url("/redirect"));
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->StatusCode, 200);
  // The response points at the last request of the chain, so its URL is the redirect's target and
  // not the URL that was asked for.
  EXPECT_EQ(r->Request->URL.Path, "/hello");
  EXPECT_EQ(ReadBody(*r), "hello\n");

  auto loop = c.Get(Background(), ng.url("/loop"));
  ASSERT_FALSE(loop.has_value());
  // A redirect loop ends as an error and not as the last 3xx response. The message starts with the
  // method and the URL first requested.
  EXPECT_EQ(loop.error().String(), Sprintf("Get %q: stopped after 10 redirects", ng.url("/loop")));

  // 303 turns POST into GET.
  auto post = c.Post(Background(), ng.url("/see-other"), "text/plain", std::string("x"));
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->Request->Method, "GET");
  EXPECT_EQ(ReadBody(*post), "hello\n");

  // 307 keeps the method and replays the body.
  auto put = NewRequestWithString(Background(), "PUT", ng.url("/r307"), "replayed body");
  ASSERT_TRUE(put.has_value());
  auto pr = c.Do(*put);
  ASSERT_TRUE(pr.has_value());
  EXPECT_EQ(pr->Request->Method, "PUT");
  EXPECT_EQ(pr->StatusCode, StatusCreated);
  ReadBody(*pr);
  EXPECT_EQ(testing::ReadFile(ng.dir() + "/www/dav/r307.txt"), "replayed body");

  // A streamed body cannot be replayed: the 307 itself is the answer.
  auto sreq = NewRequest(Background(), "PUT", ng.url("/r307"), std::make_unique<StreamBody>("x"));
  // The size of a streamed body can't be worked out from the reader, so it is stated here: "x" is
  // one byte.
  sreq->ContentLength = 1;
  auto streamed = c.Do(*sreq);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->StatusCode, 307);
  ReadBody(*streamed);

  Client stop = NewClient(std::make_shared<Transport>());
  std::vector<std::string> seen;
  // The hook runs before the next request is sent: next is the request about to go out and via
  // holds those already made, here just the first. Returning ErrUseLastResponse stops there and
  // hands back the 302 itself, with its body still to be drained by the caller.
  stop.CheckRedirect = [&](const Request& next, const std::vector<const Request*>& via) {
    seen.push_back(next.URL.Path);
    EXPECT_EQ(via.size(), 1u);
    return ErrUseLastResponse;
  };
  auto last = stop.Get(Background(), ng.url("/redirect"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->StatusCode, 302);
  EXPECT_EQ(last->Location()->String(), ng.url("/hello"));
  EXPECT_EQ(seen, std::vector<std::string>{"/hello"});
  ReadBody(*last);
}

TEST(ClientNginx, StreamsChunkedUploads) {
  Nginx ng;
  Client c = NewClient(std::make_shared<Transport>());
  auto [pr, pw] = io::Pipe();
  std::string sent;
  // Numbered lines make lost, repeated or reordered pieces visible in the final comparison. The
  // loop stops at the first size of at least 300000 bytes, which the writer sends in 43 pieces of
  // up to 7000 bytes.
  for (int i = 0; sent.size() < 300000; i++) sent += Sprintf("upload chunk %d\n", i);
  // The writer has its own thread so that it can fill the pipe while Do reads from it. It owns the
  // write end, and closing that end is what tells the client the upload is finished.
  std::thread writer([&, w = std::move(pw)]() mutable {
    for (size_t off = 0; off < sent.size(); off += 7000) {
      w.WriteString(std::string_view(sent).substr(off, 7000));
    }
    w.Close();
  });
  auto req = NewRequest(Background(), "PUT", ng.url("/dav/up.txt"),
                        std::make_unique<io::PipeReader>(std::move(pr)));
  auto resp = c.Do(*req);
  // Join comes before the assertion because a failed ASSERT returns from the test, and destroying
  // a std::thread that is still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(resp.has_value()) << resp.error().String();
  EXPECT_EQ(resp->StatusCode, StatusCreated);
  ReadBody(*resp);
  EXPECT_TRUE(testing::ReadFile(ng.dir() + "/www/dav/up.txt") == sent);
  auto log = ng.AccessLog(1);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("PUT /dav/up.txt 201"), std::string::npos);
}

TEST(ClientNginx, TimeoutsCoverTheBody) {
  Nginx ng;
  Client c = NewClient(std::make_shared<Transport>());
  // At 4 KiB/s the 1 MiB file would take 256 seconds. The headers arrive well within 300 ms, so
  // Get succeeds and the deadline strikes during ReadAll, which shows that the timeout goes on
  // running after the headers.
  c.Timeout = 300 * Millisecond;
  Time start = Now();
  auto resp = c.Get(Background(), ng.url("/slow/big.txt"));  // 1 MiB at 4 KiB/s
  ASSERT_TRUE(resp.has_value()) << resp.error().String();
  auto body = io::ReadAll(*resp->Body);
  resp->Body->Close();
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(Is(body.error(), DeadlineExceeded)) << body.error().String();
  EXPECT_LT(Since(start), 3 * Second);
}

// ---- Scripted servers ----

TEST(ClientRaw, HeaderTimeoutsAndCancellation) {
  RawServer silent([](net::Conn& c) {
    ReadHead(c);
    std::vector<uint8_t> b(1);
    c.Read(b);  // until the client gives up
  });
  {
    auto t = std::make_shared<Transport>();
    // The next three blocks reach the same silent server with three different limits: the
    // transport's header timeout with its own message, the caller's context deadline, and the
    // client's overall timeout. The last two both satisfy DeadlineExceeded.
    t->ResponseHeaderTimeout = 200 * Millisecond;
    auto r = NewClient(t).Get(Background(), silent.url("/"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().String().find("timeout awaiting response headers"), std::string::npos)
        << r.error().String();
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 200 * Millisecond);
    Time start = Now();
    auto r = NewClient(std::make_shared<Transport>()).Get(ctx, silent.url("/"));
    // Called after Get has returned, so the error tested below comes from the deadline and not
    // from this cancellation.
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), DeadlineExceeded)) << r.error().String();
    EXPECT_LT(Since(start), 2 * Second);
  }
  {
    Client c = NewClient(std::make_shared<Transport>());
    c.Timeout = 200 * Millisecond;
    auto r = c.Get(Background(), silent.url("/"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), DeadlineExceeded));
    // The client's own timeout is also named in the text, so a reader of the error can tell it
    // from a deadline set by the caller's context.
    EXPECT_NE(r.error().String().find("Client.Timeout"), std::string::npos);
  }
}

TEST(ClientRaw, BodyClosedFromAnotherThreadEndsTheWaitingRead) {
  // A watch: the answer's body streams and then stays open.
  RawServer watch([](net::Conn& c) {
    ReadHead(c);
    c.WriteString("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n");
    std::vector<uint8_t> b(1);
    c.Read(b);  // until the client goes
  });
  // The pause before Close cycles through 0 to 4 ms over the twenty rounds, so that Close can land
  // before the reader starts, while it takes "hi", or when it is already waiting for more.
  for (int i = 0; i < 20; i++) {
    Client c = NewClient(std::make_shared<Transport>());
    auto r = c.Get(Background(), watch.url("/"));
    ASSERT_TRUE(r.has_value()) << r.error().String();
    std::atomic<bool> ended = false;
    // A plain variable is enough: the reader writes it before it finishes, and the main thread
    // looks at it after the join.
    base::Error readErr;
    std::thread reader([&] {
      uint8_t buf[64];
      for (;;) {
        // The first data arrives without an error, so the loop reads again and then waits, since
        // the server sends no further chunk. Only an error ends it.
        auto rr = r->Body->Read(buf);
        if (rr.err) {
          readErr = rr.err;
          break;
        }
      }
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
    r->Body->Close();
    // Polls for at most 500 times 10 ms, about 5 seconds. Joining at once would hang the whole
    // test if Close failed to wake the reader.
    for (int w = 0; w < 500 && !ended; w++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ended) << "the read still waits 5 s after Close";
    reader.join();
    EXPECT_TRUE(Is(readErr, ErrBodyReadAfterClose)) << readErr.String();
  }
}

TEST(ClientRaw, RetriesWhenAnIdleConnectionWasClosed) {
  // Each connection answers one request with keep-alive, then hangs up.
  RawServer once([](net::Conn& c) {
    if (ReadHead(c).empty()) return;
    c.WriteString("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Client c = NewClient(std::make_shared<Transport>());
  for (int i = 0; i < 3; i++) {
    auto r = c.Get(Background(), once.url("/"));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().String();
    EXPECT_EQ(ReadBody(*r), "ok");
    // Gives the server's hang-up time to reach the client, so the next request meets a pooled
    // connection that is already dead.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Three requests used three connections: the dead one was replaced each time without the caller
  // seeing an error.
  EXPECT_EQ(once.accepted(), 3);
}

TEST(ClientBadInput, MalformedResponsesAreErrors) {
  struct Case {
    const char* name;
    std::string raw;
    bool header_error;  // Do fails (else reading the body fails)
  };
  // The flag follows from where the damage sits. Faults in the status line, header fields or
  // framing are found before Do returns; faults in chunks, trailers, gzip data or a short body
  // show up while reading. For example, the truncated chunk announces hexadecimal 10, which is 16
  // bytes, and delivers 3, and the truncated body delivers 3 of 10.
  std::vector<Case> cases = {
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", true},
      {"not http", "SSH-2.0-x\r\n\r\n", true},
      {"bad field", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", true},
      {"oversized header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       true},
      // Longer than a field holds, under the header limit: an error, not an exception.
      {"70 KiB field", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n",
       true},
      {"70 KiB field name", "HTTP/1.1 200 OK\r\n" + std::string(70 << 10, 'n') + ": v\r\n\r\n",
       true},
      {"70 KiB trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
           std::string(70 << 10, 't') + "\r\n\r\n",
       false},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true},
      {"chunked and length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       true},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", true},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", true},
      {"empty reply", "", true},
      {"truncated header", "HTTP/1.1 200 OK\r\nContent-Le", true},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false},
      {"chunk without CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n", false},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", false},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
      {"bad gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 6\r\n\r\nabcdef",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer srv([&](net::Conn& c) {
      if (ReadHead(c).empty()) return;
      // The handler returns after this write and the connection ends, so the truncated cases meet
      // an end of stream instead of a wait. For "empty reply" nothing at all is written.
      c.WriteString(tc.raw);
    });
    auto r = NewClient(std::make_shared<Transport>()).Get(Background(), srv.url("/"));
    if (tc.header_error) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().String();
    // Reads directly instead of through ReadBody, which would turn the error expected here into
    // ordinary text.
    auto body = io::ReadAll(*r->Body);
    r->Body->Close();
    EXPECT_FALSE(body.has_value());
  }
}

TEST(ClientRaw, InvalidRequestsFailBeforeSending) {
  RawServer srv([](net::Conn& c) { ReadHead(c); });
  Client c = NewClient(std::make_shared<Transport>());
  auto req = NewRequest(Background(), "GET", srv.url("/"));
  // The line break inside the value would end this field on the wire and start a second one, so
  // the client has to refuse the whole request.
  req->Header.Set("X-Injected", "a\r\nEvil: 1");
  EXPECT_FALSE(c.Do(*req).has_value());
  auto ftp = c.Get(Background(), "ftp://127.0.0.1/");
  EXPECT_FALSE(ftp.has_value());
  // Both requests were turned down before dialing: the first for its header value, the second for
  // its scheme.
  EXPECT_EQ(srv.accepted(), 0);
}

// A request that fails before its body is sent still has its body closed, whatever stops it.
TEST(ClientRaw, RequestBodyClosedWhenTheRequestFailsBeforeTheBody) {
  RawServer srv([](net::Conn& c) { ReadHead(c); });
  struct Case {
    const char* name;
    std::function<void(Transport&, Request&)> setup;
  };
  const Case cases[] = {
      {"an invalid header field",
       [](Transport&, Request& r) { r.Header.Set("X-Bad", "a\r\nEvil: 1"); }},
      {"the header write fails",
       [](Transport& t, Request&) {
         // The far end of the pipe is closed before the transport gets the near end. Dialing
         // therefore succeeds and the first write fails, which is the moment this case needs.
         t.Dial = [](const Context&, std::string_view,
                     std::string_view) -> Result<std::unique_ptr<net::Conn>> {
           auto [a, b] = net::Pipe();
           b->Close();
           // A structured binding is not moved implicitly on return, and a unique_ptr can't be
           // copied, so the explicit move is required.
           return std::move(a);
         };
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = std::make_shared<Transport>();
    // Declared before the request, and so destroyed after it, because the body inside the request
    // keeps a pointer to this flag.
    std::atomic<bool> closed{false};
    auto req = NewRequest(Background(), "PUT", srv.url("/"),
                          std::make_unique<StreamBody>("payload", &closed));
    ASSERT_TRUE(req.has_value());
    tc.setup(*t, *req);
    // Calls the transport directly, so the close that is seen is not one made by the Client layer
    // above it.
    EXPECT_FALSE(t->RoundTrip(*req).has_value());
    EXPECT_TRUE(closed);
  }
}

TEST(ClientRaw, TrailersAndInformationalResponses) {
  RawServer srv([](net::Conn& c) {
    if (ReadHead(c).empty()) return;
    c.WriteString(
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n");
  });
  auto r = NewClient(std::make_shared<Transport>()).Get(Background(), srv.url("/"));
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->StatusCode, 200);
  // The Link field belonged to the 103 answer. Interim responses are skipped, and their fields
  // must not leak into the final response.
  EXPECT_EQ(r->Header.Get("Link"), "");
  EXPECT_EQ(ReadBody(*r), "hello");
  // Trailer fields arrive after the last chunk, so they are read here once ReadBody has reached
  // the end of the body.
  EXPECT_EQ(r->Trailer().Get("X-Sum"), "42");
}

// The client over a caller-supplied dialer (an in-memory pipe), upgrading the connection.
TEST(ClientPipe, UpgradeReturnsTheConnAndBytesReadAhead) {
  std::thread server;
  auto t = std::make_shared<Transport>();
  std::string seen_head;
  t->Dial = [&](const Context&, std::string_view network,
                std::string_view addr) -> Result<std::unique_ptr<net::Conn>> {
    // The dialer gets the host with port 80 filled in from the http scheme. The name is never
    // resolved, because this function returns one end of a pipe.
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(addr, "mesh.example:80");
    auto [a, b] = net::Pipe();
    server = std::thread([&, c = std::shared_ptr<net::Conn>(std::move(b))] {
      // Stored before the 101 is written, so the string is complete by the time Upgrade returns
      // and the main thread searches it.
      seen_head = ReadHead(*c);
      // The first protocol bytes travel in the same write as the 101.
      c->WriteString(
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"
          "hello-from-server");
      io::Copy(*c, *c);  // then echo
      c->Close();
    });
    return std::move(a);
  };
  auto req = NewRequest(Background(), "GET", "http://mesh.example/chat");
  auto resp = Upgrade(*t, *req, "echo");
  ASSERT_TRUE(resp.has_value()) << resp.error().String();
  EXPECT_EQ(resp->StatusCode, 101);
  EXPECT_NE(seen_head.find("GET /chat HTTP/1.1\r\nHost: mesh.example\r\n"), std::string::npos);
  EXPECT_NE(seen_head.find("Connection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(seen_head.find("Upgrade: echo\r\n"), std::string::npos);
  auto& conn = *resp->Upgraded;
  // The greeting is 17 bytes long and may have been read into the client's buffer together with
  // the response head. Upgraded has to hand out such bytes first, or this read would miss them.
  std::string greet(17, 0);
  ASSERT_EQ(io::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(greet.data()), 17)).n, 17u);
  EXPECT_EQ(greet, "hello-from-server");
  conn.WriteString("ping");
  std::string back(4, 0);
  ASSERT_EQ(io::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(back.data()), 4)).n, 4u);
  EXPECT_EQ(back, "ping");
  // Ends the server's echo loop, which copies until its input ends. Joining without this close
  // would wait forever.
  conn.Close();
  server.join();

  // A server that declines the upgrade.
  RawServer no([](net::Conn& c) {
    if (ReadHead(c).empty()) return;
    c.WriteString("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n");
  });
  auto req2 = NewRequest(Background(), "GET", no.url("/"));
  Transport plain;
  // A refusal is returned as an error that names the status, so a caller that gets a response can
  // rely on having an upgraded connection.
  auto refused = Upgrade(plain, *req2, "echo");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().String().find("426"), std::string::npos);
}

// ---- Proxies ----

// A forward proxy: CONNECT tunnels (recording the request head), and absolute-form requests
// answered directly.
class TinyProxy {
 public:
  TinyProxy()
      : srv_([this](net::Conn& c) {
          std::string head = ReadHead(c);
          {
            // The lock covers just the append. Holding it through the tunnel below would block
            // heads() for as long as the tunnel stays open.
            std::lock_guard lock(mu_);
            heads_.push_back(head);
          }
          if (head.starts_with("CONNECT ")) {
            std::string target = head.substr(8, head.find(' ', 8) - 8);
            auto up = net::Dial(Background(), "tcp", target);
            if (!up) {
              c.WriteString("HTTP/1.1 502 Bad Gateway\r\n\r\n");
              return;
            }
            c.WriteString("HTTP/1.1 200 Connection established\r\n\r\n");
            testing::SpliceForTest(c, **up);
          } else if (!head.empty()) {
            c.WriteString("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
          }
        }) {}
  // The user part of the URL is what makes the transport send a Proxy-Authorization field to this
  // proxy.
  std::string url() const { return "http://user:secret@" + srv_.addr(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> heads_;
  // Declared last so that it is built after the mutex and the list its handler uses, and destroyed
  // before them.
  RawServer srv_;
};

// Stands in for TLS: passes bytes through and reports the server name it was given.
Result<TLSConn> FakeTLS(const Context&, std::unique_ptr<net::Conn> raw, std::string_view name,
                        std::string_view alpn) {
  // No encryption takes place, so the bytes inside the tunnel are plain HTTP and nginx's plain
  // port can answer an https URL. The requested name and protocol are copied into the state, where
  // the test can check what the transport asked for.
  TLSConn c;
  c.Conn = std::move(raw);
  c.State.ServerName = std::string(name);
  c.State.NegotiatedProtocol = std::string(alpn);
  c.State.HandshakeComplete = true;
  return c;
}

TEST(ClientProxy, ConnectTunnelAndAbsoluteForm) {
  Nginx ng;
  TinyProxy proxy;
  auto t = std::make_shared<Transport>();
  t->TLSClient = FakeTLS;
  t->Proxy = [&](const Request&) -> Result<std::optional<URL>> { return ParseURL(proxy.url()); };
  t->ProxyConnectHeader.Set("X-Tunnel", "yes");
  Client c = NewClient(t);

  auto r = c.Get(Background(), Sprintf("https://127.0.0.1:%d/hello", ng.port()));
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(ReadBody(*r), "hello\n");
  ASSERT_TRUE(r->TLS.has_value());
  EXPECT_EQ(r->TLS->ServerName, "127.0.0.1");
  EXPECT_EQ(r->TLS->NegotiatedProtocol, "http/1.1");
  // The tunnel is kept and reused.
  auto r2 = c.Get(Background(), Sprintf("https://127.0.0.1:%d/hello", ng.port()));
  ASSERT_TRUE(r2.has_value());
  ReadBody(*r2);

  auto plain = c.Get(Background(), "http://origin.example/x?y=1");
  ASSERT_TRUE(plain.has_value()) << plain.error().String();
  EXPECT_EQ(ReadBody(*plain), "proxied");

  auto heads = proxy.heads();
  // Three requests left two heads: one CONNECT, shared by both https requests, and one
  // absolute-form GET for the http URL.
  ASSERT_EQ(heads.size(), 2u);
  std::string target = Sprintf("127.0.0.1:%d", ng.port());
  EXPECT_TRUE(heads[0].starts_with("CONNECT " + target + " HTTP/1.1\r\nHost: " + target))
      << heads[0];
  EXPECT_NE(heads[0].find("X-Tunnel: yes\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
  // Without a tunnel the proxy needs the whole URL in the request line to know the origin, and the
  // credentials travel with the request itself.
  EXPECT_TRUE(heads[1].starts_with("GET http://origin.example/x?y=1 HTTP/1.1\r\n")) << heads[1];
  EXPECT_NE(heads[1].find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);

  // A refused tunnel is an error.
  auto refused = std::make_shared<Transport>();
  refused->TLSClient = FakeTLS;
  refused->Proxy = t->Proxy;
  // Nothing is expected to listen on port 1, so the proxy's own dial fails and it answers the
  // CONNECT with 502.
  auto bad = NewClient(refused).Get(Background(), "https://127.0.0.1:1/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrProxyConnect)) << bad.error().String();
}

// ---- HTTP/2 ----

class Nghttpd {
 public:
  Nghttpd() {
    dir_ = testing::TempDir("nghttpd");
    port_ = testing::FreePort();
    big_.reserve(5 << 20);
    // A small generator with a fixed seed fills 5 MiB with the same bytes on every run, so
    // misplaced data shows in a comparison. The unsigned multiplication wraps by definition, and
    // the shift skips the low bits, which repeat quickly in this kind of generator.
    uint32_t x = 12345;
    while (big_.size() < (5 << 20)) {
      x = x * 1103515245 + 12345;
      big_.push_back(static_cast<char>(x >> 16));
    }
    testing::WriteFile(dir_ + "/big.bin", big_);
    testing::WriteFile(dir_ + "/small.txt", "small\n");
    // Started after the files are written and then waited for, so a test can dial as soon as the
    // constructor returns.
    proc_ = std::make_unique<Proc>(std::vector<std::string>{"nghttpd", "--no-tls", "--echo-upload",
                                                            "-d", dir_, std::to_string(port_)});
    EXPECT_TRUE(testing::WaitPort(port_));
  }
  std::string addr() const { return Sprintf("127.0.0.1:%d", port_); }
  const std::string& big() const { return big_; }

 private:
  std::string dir_, big_;
  int port_ = 0;
  std::unique_ptr<Proc> proc_;
};

TEST(H2ClientNghttpd, ConcurrentStreamsLargeBodiesAndUploads) {
  Nghttpd srv;
  auto conn = net::Dial(Background(), "tcp", srv.addr());
  ASSERT_TRUE(conn.has_value());
  auto cc = NewClientConn(std::move(*conn));
  ASSERT_TRUE(cc.has_value()) << cc.error().String();

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] {
      auto req = NewRequest(Background(), "GET", "http://" + srv.addr() + "/big.bin");
      auto resp = (*cc)->RoundTrip(*req);
      // Failures on these threads are not asserted; they just leave the counter below 6, which the
      // main thread checks after the joins.
      if (!resp) return;
      if (resp->Proto == "HTTP/2.0" && resp->StatusCode == 200 &&
          resp->ContentLength == static_cast<int64_t>(srv.big().size()) &&
          ReadBody(*resp) == srv.big()) {
        good++;
      }
    });
  }
  // Meanwhile a streamed upload, echoed back.
  auto [pr, pw] = io::Pipe();
  std::string up = srv.big().substr(0, 3 << 20);
  std::thread writer([&, w = std::move(pw)]() mutable {
    for (size_t off = 0; off < up.size(); off += 50000) {
      w.WriteString(std::string_view(up).substr(off, 50000));
    }
    w.Close();
  });
  auto post = NewRequest(Background(), "POST", "http://" + srv.addr() + "/small.txt",
                         std::make_unique<io::PipeReader>(std::move(pr)));
  auto echoed = (*cc)->RoundTrip(*post);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().String();
  // The echo is read before the writer is joined, so that the 3 MiB upload and its answer can flow
  // at the same time on one connection.
  EXPECT_TRUE(ReadBody(*echoed) == up);
  writer.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 6);
  EXPECT_EQ((*cc)->ActiveStreams(), 0);

  // A body closed early resets its stream; the connection carries on.
  auto req = NewRequest(Background(), "GET", "http://" + srv.addr() + "/big.bin");
  auto partial = (*cc)->RoundTrip(*req);
  ASSERT_TRUE(partial.has_value());
  std::vector<uint8_t> few(100);
  io::ReadFull(*partial->Body, few);
  // Just 100 bytes of 5 MiB were read. Unlike in HTTP/1.1, giving up on one body costs only its
  // stream, so the next request can use the same connection.
  partial->Body->Close();
  auto small = NewRequest(Background(), "GET", "http://" + srv.addr() + "/small.txt");
  auto sr = (*cc)->RoundTrip(*small);
  ASSERT_TRUE(sr.has_value());
  EXPECT_EQ(ReadBody(*sr), "small\n");
  EXPECT_TRUE((*cc)->CanTakeNewRequest());
  (*cc)->Close();
  EXPECT_FALSE((*cc)->CanTakeNewRequest());
}

TEST(H2ClientNghttpd, PriorKnowledgeTransportSharesOneConnection) {
  Nghttpd srv;
  std::atomic<int> dials{0};
  auto t = std::make_shared<Transport>();
  t->HTTP2PriorKnowledge = true;
  t->Dial = [&](const Context& ctx, std::string_view network, std::string_view addr) {
    dials++;
    return net::Dial(ctx, network, addr);
  };
  Client c = NewClient(t);
  for (int i = 0; i < 3; i++) {
    auto r = c.Get(Background(), "http://" + srv.addr() + "/small.txt");
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(r->Proto, "HTTP/2.0");
    EXPECT_EQ(ReadBody(*r), "small\n");
  }
  EXPECT_EQ(dials, 1);
  auto missing = c.Get(Background(), "http://" + srv.addr() + "/nope");
  ASSERT_TRUE(missing.has_value());
  // A 404 is a complete answer, so it arrives as a response and not as an error.
  EXPECT_EQ(missing->StatusCode, 404);
  ReadBody(*missing);
}

// A server that answers the preface with SETTINGS and an immediate GOAWAY (last stream 0):
// the transport sends the request again on a fresh connection.
TEST(H2Client, GoawayBeforeProcessingRetriesOnANewConnection) {
  Nghttpd srv;
  std::vector<std::thread> fakes;
  std::atomic<int> dials{0};
  auto t = std::make_shared<Transport>();
  t->HTTP2PriorKnowledge = true;
  t->Dial = [&](const Context& ctx, std::string_view network,
                std::string_view addr) -> Result<std::unique_ptr<net::Conn>> {
    // The post-increment yields 0 on the first dial, which gets the scripted pipe below; later
    // dials see 1 or more and reach the real server. Two dials in total therefore mean one retry.
    if (dials++ > 0) return net::Dial(ctx, network, addr);
    auto [a, b] = net::Pipe();
    fakes.emplace_back([c = std::shared_ptr<net::Conn>(std::move(b))] {
      const uint8_t frames[] = {0, 0, 0, 4, 0, 0, 0, 0, 0,                           // SETTINGS
                                0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // GOAWAY
      c->Write(frames);
      // Keeps reading so that the client's preface and request don't stall on the pipe. The copy
      // ends when the client's end closes, which the joins at the end of the test depend on.
      io::Copy(io::Discard, *c);
    });
    return std::move(a);
  };
  auto r = NewClient(t).Get(Background(), "http://" + srv.addr() + "/small.txt");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(ReadBody(*r), "small\n");
  EXPECT_EQ(dials, 2);
  t->CloseIdleConnections();
  for (auto& f : fakes) f.join();
}

}  // namespace
}  // namespace base::http

// ---- Through our own server ----

namespace base::http {
namespace {

class OwnServer {
 public:
  explicit OwnServer(Handler h) {
    srv_.Handler = std::move(h);
    // Port 0 lets the system choose a free port. Listening happens before the thread starts, so
    // url() is valid and clients can connect as soon as the constructor returns, even if Serve has
    // not yet begun to accept.
    l_ = std::move(*net::Listen("tcp", "127.0.0.1:0"));
    thread_ = std::thread([this] { srv_.Serve(*l_); });
  }
  ~OwnServer() {
    // Close makes Serve return and has to come first; joining a thread that is still serving would
    // never finish.
    srv_.Close();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://" + l_->LocalAddr().String() + std::string(path);
  }

 private:
  Server srv_;
  std::unique_ptr<net::Listener> l_;
  std::thread thread_;
};

void EchoHandler(ResponseWriter& w, Request& r) {
  // Each part is flushed before the handler ends, so the total size is unknown when the header
  // goes out and the client sees a ContentLength of -1.
  if (r.URL.Path == "/stream") {
    for (int i = 0; i < 3; i++) {
      w.WriteString(Sprintf("part %d\n", i));
      w.Flush();
    }
    return;
  }
  auto body = io::ReadAll(*r.Body);
  // Reports the protocol as the server saw it, so a test can compare both ends. It is set before
  // the first write, because the header can't change once it has been sent.
  w.Header().Set("X-Proto", r.Proto);
  // A POST of 100000 bytes to /echo gives "POST /echo 100000". A body that fails to read counts as
  // 0, so a broken upload shows as a wrong number.
  w.WriteString(Sprintf("%s %s %d", r.Method, r.URL.Path, body ? body->size() : 0));
}

TEST(ClientOwnServer, Http11AndPriorKnowledgeHttp2) {
  OwnServer srv(EchoHandler);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    auto t = std::make_shared<Transport>();
    t->HTTP2PriorKnowledge = h2;
    Client c = NewClient(t);
    auto post = c.Post(Background(), srv.url("/echo"), "application/octet-stream",
                       std::string(100000, 'x'));
    ASSERT_TRUE(post.has_value()) << post.error().String();
    EXPECT_EQ(post->Proto, h2 ? "HTTP/2.0" : "HTTP/1.1");
    EXPECT_EQ(post->Header.Get("X-Proto"), h2 ? "HTTP/2.0" : "HTTP/1.1");
    EXPECT_EQ(ReadBody(*post), "POST /echo 100000");
    auto stream = c.Get(Background(), srv.url("/stream"));
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->ContentLength, -1);
    EXPECT_EQ(ReadBody(*stream), "part 0\npart 1\npart 2\n");
    // Checked for HTTP/1.1 alone: the POST was drained before the GET was sent, so both used the
    // same connection.
    if (!h2) {
      EXPECT_EQ(t->IdleConnCount(), 1u);
    }
  }
}

TEST(ReverseProxyOwnServer, ProxiesAndPassesUpgradesThroughHijack) {
  Nginx ng;
  RawServer echo([](net::Conn& c) {
    if (ReadHead(c).empty()) return;
    c.WriteString(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    io::Copy(c, c);
  });
  auto to_nginx = NewSingleHostReverseProxy(*ParseURL(ng.url("")));
  auto to_echo = NewSingleHostReverseProxy(*ParseURL(echo.url("")));
  // The handler refers to both proxies, which are declared before the server and so are still
  // there when it is torn down.
  OwnServer front([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/ws") {
      to_echo->ServeHTTP(w, r);
    } else {
      to_nginx->ServeHTTP(w, r);
    }
  });
  Client c = NewClient(std::make_shared<Transport>());
  auto hello = c.Get(Background(), front.url("/hello"));
  ASSERT_TRUE(hello.has_value()) << hello.error().String();
  EXPECT_EQ(ReadBody(*hello), "hello\n");

  Transport t;
  auto req = NewRequest(Background(), "GET", front.url("/ws"));
  auto up = Upgrade(t, *req, "websocket");
  ASSERT_TRUE(up.has_value()) << up.error().String();
  auto& conn = *up->Upgraded;
  // Two messages of different lengths make the round trip, so the path through the front server
  // has to stay open in both directions after the first exchange.
  for (std::string msg : {"ping", "second message"}) {
    conn.WriteString(msg);
    std::string back(msg.size(), 0);
    ASSERT_EQ(io::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())).n,
              msg.size());
    EXPECT_EQ(back, msg);
  }
  conn.Close();
}

// ---- https through base::tls, against openssl s_server ----

TEST(ClientTLS, HttpsAgainstOpensslServer) {
  std::string td = std::string(LK_TESTDATA) + "/../../tls/testdata";
  int port = testing::FreePort();
  Proc s_server({"openssl", "s_server", "-quiet", "-accept", Sprintf("127.0.0.1:%d", port), "-cert",
                 td + "/a.pem", "-cert_chain", td + "/int.pem", "-key", td + "/a.key", "-www"});
  ASSERT_TRUE(testing::WaitPort(port));
  auto roots = tls::CertPool::FromPEM(testing::ReadFile(td + "/ca.pem"));
  ASSERT_TRUE(roots.has_value());
  auto t = std::make_shared<Transport>();
  // The client trusts just the test CA, while the server's certificate was issued through an
  // intermediate. The server must therefore send that intermediate, given above as -cert_chain,
  // for the chain to verify.
  t->TLSClientConfig.RootCAs = *roots;
  auto r = NewClient(t).Get(Background(), Sprintf("https://127.0.0.1:%d/", port));
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->StatusCode, 200);
  ASSERT_TRUE(r->TLS.has_value());
  EXPECT_TRUE(r->TLS->HandshakeComplete);
  EXPECT_EQ(r->TLS->Version, tls::VersionTLS13);
  EXPECT_FALSE(r->TLS->PeerCertificates.empty());
  EXPECT_NE(ReadBody(*r).find("s_server"), std::string::npos);

  // The system roots do not know the test CA.
  auto bad = NewClient(std::make_shared<Transport>())
                 .Get(Background(), Sprintf("https://127.0.0.1:%d/", port));
  EXPECT_FALSE(bad.has_value());
}

// ---- Transport limits and HTTP/2 over TLS ----

using testing::TLSServer;

std::string TLSTestdata() { return std::string(LK_TESTDATA) + "/../../tls/testdata"; }

// a.test's certificate (also valid for 127.0.0.1) and the roots that verify it.
tls::Certificate TestCert() {
  auto kp = tls::X509KeyPair(testing::ReadFile(TLSTestdata() + "/a-chain.pem"),
                             testing::ReadFile(TLSTestdata() + "/a.key"));
  // ASSERT can't be used in a function that returns a value, so a failure is recorded here and an
  // empty certificate is returned to let the caller go on.
  EXPECT_TRUE(kp.has_value()) << kp.error().String();
  return kp ? *kp : tls::Certificate{};
}

std::shared_ptr<Transport> TrustingTransport() {
  auto t = std::make_shared<Transport>();
  auto roots = tls::CertPool::FromPEM(testing::ReadFile(TLSTestdata() + "/ca.pem"));
  EXPECT_TRUE(roots.has_value());
  // Without the test CA the transport keeps its default roots, and handshakes with the test
  // servers are then expected to fail.
  if (roots) t->TLSClientConfig.RootCAs = *roots;
  return t;
}

// A server that accepts and never answers the ClientHello: the dial fails at the handshake
// limit, and only the limit's end is reported as the handshake timeout.
TEST(TransportLimits, TLSHandshakeTimeout) {
  RawServer silent([](net::Conn& c) { io::Copy(io::Discard, c); });
  struct Case {
    const char* name;
    // A zero Duration switches the limit or the caller's deadline off, so each case has exactly
    // one thing that ends the wait at 300 ms.
    Duration limit, ctx_timeout;
    bool want_handshake_timeout;
  } cases[] = {
      {"limit", 300 * Millisecond, Duration(), true},
      {"caller's deadline first", 10 * Second, 300 * Millisecond, false},
      {"no limit", Duration(), 300 * Millisecond, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = TrustingTransport();
    t->TLSHandshakeTimeout = c.limit;
    Context ctx = Background();
    // Starts as a function that does nothing, so the call after the request is valid in the case
    // that sets no deadline.
    CancelFunc cancel = [] {};
    if (c.ctx_timeout > Duration()) std::tie(ctx, cancel) = WithTimeout(ctx, c.ctx_timeout);
    Time start = Now();
    auto r = NewClient(t).Get(ctx, "https://" + silent.addr() + "/");
    Duration took = Now().Sub(start);
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Is(r.error(), ErrTLSHandshakeTimeout), c.want_handshake_timeout)
        << r.error().String();
    if (c.want_handshake_timeout) {
      EXPECT_TRUE(net::IsTimeout(r.error()));
    }
    // The wait should be 300 ms in all three cases. The lower bound leaves some room for timer
    // error, and the upper one is below the 10 second limit of the second case, so it shows that
    // the caller's deadline cut that limit short.
    EXPECT_GE(took, 250 * Millisecond);
    EXPECT_LT(took, 5 * Second);
  }
  // A limit that a real handshake stays under changes nothing.
  TLSServer srv(EchoHandler, TestCert(), {"http/1.1"});
  auto t = TrustingTransport();
  t->TLSHandshakeTimeout = 10 * Second;
  auto ok = NewClient(t).Get(Background(), srv.url("/x"));
  ASSERT_TRUE(ok.has_value()) << ok.error().String();
  EXPECT_EQ(ReadBody(*ok), "GET /x 0");
}

// Uploads with "Expect: 100-continue" against servers that answer 100, refuse at once or say
// nothing. Each server records the body bytes it got and when the first arrived.
TEST(TransportLimits, ExpectContinue) {
  enum class Peer { kContinue, kRefuse, kSilent };
  const std::string body(100000, 'b');
  struct Case {
    const char* name;
    Peer peer;
    Duration wait;
    int want_status;
    bool want_body;
    // The silent server with a 400 ms wait should see the body after about that time, so 350 ms to
    // 3 s is accepted. With no wait the body must follow within 300 ms. The refusing case records
    // no delay, so its bounds are not consulted.
    Duration min_delay, max_delay;  // from the header to the first body byte
    bool want_reuse;
  } cases[] = {
      {"100 continue", Peer::kContinue, 5 * Second, 200, true, Duration(), 2 * Second, true},
      {"417 at once", Peer::kRefuse, 5 * Second, 417, false, Duration(), Duration(), false},
      {"silent server", Peer::kSilent, 400 * Millisecond, 200, true, 350 * Millisecond, 3 * Second,
       true},
      {"no wait", Peer::kSilent, Duration(), 200, true, Duration(), 300 * Millisecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<size_t> got;       // body bytes per request
    std::vector<Duration> delays;  // header to first body byte
    RawServer srv([&](net::Conn& conn) {
      for (;;) {
        std::string head = ReadHead(conn);
        // An empty head means the client has closed the connection. Until then the loop serves
        // further requests on it, which makes reuse possible.
        if (head.empty()) return;
        Time at = Now();
        const bool expect = head.find("Expect: 100-continue\r\n") != std::string::npos;
        if (expect && c.peer == Peer::kRefuse) {
          conn.WriteString("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
          // Whatever follows would be the withheld body.
          conn.SetReadDeadline(Now().Add(500 * Millisecond));
          size_t rest = 0;
          uint8_t buf[4096];
          // Counts body bytes that arrive despite the refusal. The loop ends when a read returns
          // nothing, at the deadline or because the client hung up, and a count of 0 is expected.
          for (auto r = conn.Read(buf); r.n > 0; r = conn.Read(buf)) rest += r.n;
          std::lock_guard lock(mu);
          got.push_back(rest);
          return;
        }
        if (expect && c.peer == Peer::kContinue) conn.WriteString("HTTP/1.1 100 Continue\r\n\r\n");
        std::string data(body.size(), 0);
        // The first byte is read alone so that the delay measures when the body started and not
        // how long it took. The remaining 99999 bytes follow in a second read.
        auto r = io::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(data.data()), 1));
        Duration delay = Now().Sub(at);
        if (r.n == 1) {
          r = io::ReadFull(conn,
                           std::span(reinterpret_cast<uint8_t*>(data.data()) + 1, data.size() - 1));
        }
        {
          std::lock_guard lock(mu);
          // A body that broke off is recorded as 0, which fails the size check later instead of
          // passing as a partial success.
          got.push_back(r.err ? 0 : data.size());
          delays.push_back(delay);
        }
        // Both answers are 2 bytes long, so one Content-Length fits either. Altered data comes
        // back as "no" and fails the client's comparison.
        conn.WriteString(Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", 2,
                                 data == body ? "ok" : "no"));
      }
    });
    auto t = std::make_shared<Transport>();
    t->ExpectContinueTimeout = c.wait;
    Client cl = NewClient(t);
    for (int i = 0; i < 2; i++) {
      // Each round needs a new body, since a StreamBody can't be read twice.
      auto req =
          NewRequest(Background(), "PUT", srv.url("/up"), std::make_unique<StreamBody>(body));
      req->ContentLength = static_cast<int64_t>(body.size());
      req->Header.Set("Expect", "100-continue");
      auto resp = cl.Do(*req);
      ASSERT_TRUE(resp.has_value()) << resp.error().String();
      EXPECT_EQ(resp->StatusCode, c.want_status);
      EXPECT_EQ(ReadBody(*resp), c.want_status == 200 ? "ok" : "");
    }
    // The refusing server closes after the first request; the client reads that close only
    // once its half-second look for body bytes is over.
    EXPECT_EQ(srv.accepted(), c.want_reuse ? 1 : 2);
    std::lock_guard lock(mu);
    ASSERT_FALSE(got.empty());
    for (size_t n : got) EXPECT_EQ(n, c.want_body ? body.size() : 0u);
    for (Duration d : delays) {
      EXPECT_GE(d, c.min_delay);
      EXPECT_LT(d, c.max_delay);
    }
  }
}

// HTTP/2 by ALPN over TLS: spoken where the server picks it, HTTP/1.1 elsewhere, and one
// connection carries concurrent requests.
TEST(TransportHTTP2, ChosenByALPN) {
  struct Case {
    std::vector<std::string> server_alpn;
    bool try_h2;
    std::string want;
  } cases[] = {
      {{"h2", "http/1.1"}, true, "HTTP/2.0"},
      {{"http/1.1"}, true, "HTTP/1.1"},
      {{"h2", "http/1.1"}, false, "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + (c.try_h2 ? " offered h2" : " offered http/1.1"));
    TLSServer srv(EchoHandler, TestCert(), c.server_alpn);
    auto t = TrustingTransport();
    // Decides what the client offers. In the third case the server would take h2, but the client
    // doesn't offer it, so both settle on HTTP/1.1.
    t->TryHTTP2 = c.try_h2;
    Client cl = NewClient(t);
    // 300000 bytes is more than HTTP/2's default flow-control window of 65,535, so unless the
    // server grants a larger one the upload also depends on window updates being handled.
    auto post = cl.Post(Background(), srv.url("/echo"), "application/octet-stream",
                        std::string(300000, 'x'));
    ASSERT_TRUE(post.has_value()) << post.error().String();
    EXPECT_EQ(post->Proto, c.want);
    EXPECT_EQ(post->Header.Get("X-Proto"), c.want);
    ASSERT_TRUE(post->TLS.has_value());
    EXPECT_EQ(post->TLS->NegotiatedProtocol, c.want == "HTTP/2.0" ? "h2" : "http/1.1");
    EXPECT_EQ(ReadBody(*post), "POST /echo 300000");
  }

  std::atomic<int> inside{0}, most{0};
  TLSServer srv(
      [&](ResponseWriter& w, Request& r) {
        int now = ++inside;
        // Raises the recorded maximum without a lock. When the exchange fails, m is reloaded with
        // the current value and the test runs again: with most at 2 and now at 3 it stores 3, but
        // if another thread has stored 4 meanwhile, the loop ends.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        // Keeps each handler busy long enough for the eight requests to overlap; quick handlers
        // could finish one by one even on a shared connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        inside--;
        EchoHandler(w, r);
      },
      TestCert(), {"h2", "http/1.1"});
  auto t = TrustingTransport();
  t->TryHTTP2 = true;
  Client cl = NewClient(t);
  // Sets up the connection before the threads start, so that they find one to share and the
  // accepted count of 1 can be expected.
  auto first = cl.Get(Background(), srv.url("/first"));
  ASSERT_TRUE(first.has_value()) << first.error().String();
  ReadBody(*first);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    // The loop variable is captured by value because it changes while the threads run; the other
    // captures outlive the joins.
    threads.emplace_back([&, i] {
      auto r = cl.Get(Background(), srv.url(Sprintf("/c%d", i)));
      if (r && r->Proto == "HTTP/2.0" && ReadBody(*r) == Sprintf("GET /c%d 0", i)) good++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(srv.accepted(), 1);
  EXPECT_GT(most, 1) << "the requests did not run concurrently";

  // A connection idle for longer than the idle timeout is not used again.
  t->IdleConnTimeout = 300 * Millisecond;
  // The connection stays idle for 500 ms against a limit of 300 ms, so the next request must dial
  // again and the server's accepted count goes from 1 to 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto late = cl.Get(Background(), srv.url("/late"));
  ASSERT_TRUE(late.has_value()) << late.error().String();
  EXPECT_EQ(ReadBody(*late), "GET /late 0");
  EXPECT_EQ(srv.accepted(), 2);
}

}  // namespace
}  // namespace base::http
