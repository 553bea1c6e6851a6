/*
 * Checks the sniffing and length parsing with tables of inputs, and the recorder by playing a
 * handler's calls and reading back the result. The recorder tests turn on order: what is set
 * before the first status reaches the result, what comes later does not. They write through the
 * recorder, take Result and drain its body with the helper body().
 */
#include "tempfork/httprec/httprec.h"

#include <gtest/gtest.h>

#include "base/io/io.h"

namespace tempfork::httprec {
namespace {

// The span points into s without copying, so the string must outlive the call it is passed to.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A failed read shows up as "?", which no test expects. Reading uses the body up, as it has no way
// back to its start, so a test compares it once.
std::string body(base::http::Response& r) { return base::io::ReadAll(*r.Body).value_or("?"); }

TEST(DetectContentType, Table) {
  struct Case {
    // An owning string, because several rows hold NUL bytes and are built with an explicit length.
    // Where a letter that is also a hex digit follows an escape, as the "f" of "ftyp" does, the
    // literal is split so that the escape ends there.
    std::string data;
    std::string_view want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {" \n\t<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must end at a space or '>'
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("\xFE\xFF\x00h", 4), "text/plain; charset=utf-16be"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00"
                   "isommp41",
                   24),
       "video/mp4"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {"PK\x03\x04rest", "application/zip"},
      {std::string("\x00\x61\x73\x6D\x01", 5), "application/wasm"},
      {std::string("abc\x00", 4), "application/octet-stream"},
      // Only the first 512 bytes count: a binary byte after them leaves text.
      {std::string(512, 'a') + '\x01', "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectContentType(bytes(c.data)), c.want) << c.data;
  }
}

// The rows around 2^63 pin the limit: 9223372036854775807 is the largest value accepted, and one
// more gives -1. Signs are refused even before valid digits.
TEST(ParseContentLength, Table) {
  struct Case {
    std::string_view in;
    int64_t want;
  } cases[] = {
      {"12", 12},
      {" \t12\r\n ", 12},
      {"0", 0},
      {"", -1},
      {"   ", -1},
      {"12a", -1},
      {"-1", -1},
      {"+5", -1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},  // beyond 63 bits
      {"1 2", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseContentLength(c.in), c.want) << c.in;
}

TEST(ResponseRecorder, FirstWriteSniffsTypeAndSends200) {
  ResponseRecorder rec = NewRecorder();
  rec.WriteString("plain words");
  rec.WriteString("<html>");  // sniffed from the first write only
  auto& res = rec.Result();
  EXPECT_EQ(res.StatusCode, 200);
  EXPECT_EQ(res.Status, "200 OK");
  EXPECT_EQ(res.Proto, "HTTP/1.1");
  EXPECT_EQ(res.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.ContentLength, -1);
  EXPECT_EQ(body(res), "plain words<html>");
}

// Both recorders write "<html>", which would be sniffed as text/html; the field set beforehand is
// what prevents it.
TEST(ResponseRecorder, SetTypeOrTransferEncodingIsNotSniffed) {
  ResponseRecorder a = NewRecorder();
  a.Header().Set("Content-Type", "application/json");
  a.WriteString("<html>");
  EXPECT_EQ(a.Result().Header.Get("Content-Type"), "application/json");

  ResponseRecorder b = NewRecorder();
  b.Header().Set("Transfer-Encoding", "chunked");
  b.WriteString("<html>");
  EXPECT_FALSE(b.Result().Header.Has("Content-Type"));
}

TEST(ResponseRecorder, FieldsAfterTheStatusDoNotReachTheResult) {
  ResponseRecorder rec = NewRecorder();
  rec.Header().Set("X-Before", "1");
  rec.WriteHeader(404);
  rec.Header().Set("X-After", "1");
  rec.WriteHeader(500);  // ignored
  auto& res = rec.Result();
  EXPECT_EQ(res.StatusCode, 404);
  EXPECT_EQ(res.Status, "404 Not Found");
  EXPECT_EQ(res.Header.Get("X-Before"), "1");
  EXPECT_FALSE(res.Header.Has("X-After"));
  // Built once: a later write changes neither the record nor its body.
  rec.WriteString("late");
  // The same address shows that the cached record is returned. Its body was copied while Body was
  // still empty, so "late" is not in it.
  EXPECT_EQ(&rec.Result(), &res);
  EXPECT_EQ(body(res), "");
}

TEST(ResponseRecorder, ZeroValueRecorder) {
  ResponseRecorder rec;  // no header map, no body buffer, Code 0
  rec.Header().Set("Content-Length", " 3 ");
  rec.WriteString("abc");  // dropped: no buffer
  // The write sent the status, which replaced the initial 0 with 200 even though the bytes were
  // dropped.
  EXPECT_EQ(rec.Code, 200);
  auto& res = rec.Result();
  EXPECT_EQ(res.ContentLength, 3);
  EXPECT_EQ(body(res), "");

  ResponseRecorder never;  // nothing written: 200, empty fields
  EXPECT_EQ(never.Result().StatusCode, 200);
  EXPECT_TRUE(never.Result().Header.empty());
}

TEST(ResponseRecorder, FlushSendsTheStatus) {
  ResponseRecorder rec = NewRecorder();
  // A null error converts to false, so this expects success.
  EXPECT_FALSE(rec.Flush());
  rec.Header().Set("X-Late", "1");
  EXPECT_TRUE(rec.Flushed);
  EXPECT_EQ(rec.Result().StatusCode, 200);
  EXPECT_FALSE(rec.Result().Header.Has("X-Late"));
  EXPECT_FALSE(rec.Result().Header.Has("Content-Type"));  // no body, nothing sniffed
}

TEST(ResponseRecorderDeathTest, InvalidCodeStops) {
  // The death test runs the statement in a child process, so the fatal stop does not end the test
  // run. 99 and 1000 lie just outside the accepted range on either side.
  EXPECT_DEATH(NewRecorder().WriteHeader(99), "invalid WriteHeader code 99");
  EXPECT_DEATH(NewRecorder().WriteHeader(1000), "invalid WriteHeader code 1000");
}

TEST(BytesBody, EndsWithItsError) {
  auto b = NewBytesBody("ab", base::io::ErrUnexpectedEOF);
  uint8_t buf[8];
  // The buffer has room for more than the 2 bytes, yet the first read reports no error; the error
  // comes with the next one.
  EXPECT_EQ(b->Read(buf).n, 2u);
  EXPECT_EQ(b->Read(buf).err, base::io::ErrUnexpectedEOF);
}

}  // namespace
}  // namespace tempfork::httprec
