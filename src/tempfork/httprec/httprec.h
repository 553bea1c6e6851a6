// An in-memory HTTP response writer: it captures what a handler writes (status, header fields,
// body) and turns it into a response record, so that a handler can be served without a
// connection and its answer sent on elsewhere.
//
//   auto rec = httprec::NewRecorder();
//   handler(rec, req);
//   base::http::Response& res = rec.Result();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/http/header.h"
#include "base/http/response.h"
#include "base/io/io.h"

namespace tempfork::httprec {

// Records one response. Not safe for concurrent use; a handler writes it from one thread.
class ResponseRecorder final : public base::http::ResponseWriter {
 public:
  // The status code; 0 reads as 200 in the result.
  int Code = 0;
  // The fields handlers write to; made on first use when absent.
  std::optional<base::http::Header> HeaderMap;
  // The body written so far; when absent, written bytes are dropped.
  std::optional<std::string> Body;
  // Whether Flush was called.
  bool Flushed = false;

  // The header map, made empty on first use.
  base::http::Header& Header() override;
  // Writes the status first if need be (sniffing a Content-Type from p when none is set), then
  // appends p to Body. Always reports all of p written.
  base::io::IoResult Write(std::span<const uint8_t> p) override;
  // Records code once; later calls are ignored. Fields set after this do not reach the result.
  // A code outside 100..999 stops the process.
  void WriteHeader(int code) override;
  // Writes status 200 if no status was written and marks the recorder flushed.
  base::Error Flush() override;

  // The response record, built on the first call and returned unchanged afterwards: protocol
  // HTTP/1.1, the code (200 for 0), the fields as they were when the status was written, a body
  // over the bytes of Body, and the Content-Length field's value (-1 when absent or invalid).
  base::http::Response& Result();

 private:
  void writeHeaderFor(std::span<const uint8_t> p);

  std::optional<base::http::Response> result_;
  std::optional<base::http::Header> snapHeader_;
  bool wroteHeader_ = false;
};

// A recorder with an empty header map, an empty body and Code 200.
ResponseRecorder NewRecorder();

// A Content-Length value: surrounding spaces, tabs, CR and LF trimmed; a decimal number of at
// most 63 bits, else -1 (also for an empty value).
int64_t parseContentLength(std::string_view cl);

// The MIME type of data by the MIME Sniffing Standard's rules over at most its first 512 bytes:
// HTML and XML by their leading markup, well-known binary signatures, "text/plain;
// charset=utf-8" for data without binary bytes, else "application/octet-stream".
std::string_view DetectContentType(std::span<const uint8_t> data);

// A body that reads the bytes of s and then ends with err, or with EOF when err is null.
std::unique_ptr<base::io::ReadCloser> NewBytesBody(std::string s, base::Error err = nullptr);

}  // namespace tempfork::httprec
