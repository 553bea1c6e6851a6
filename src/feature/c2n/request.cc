// Reading the HTTP/1 request that a control-to-node ping carries.
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "feature/c2n/c2n.h"
#include "tempfork/httprec/httprec.h"

namespace feature::c2n::detail {
namespace {

namespace bhttp = boost::beast::http;

// The longest request header a ping may carry; the payload is in memory already, this only
// keeps a hostile one from making the parser hold more.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<base::http::Request> ReadRequest(std::string_view payload) {
  if (payload.empty()) return base::Unexpected(base::io::ErrEOF);
  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(boost::none);  // bounded by the payload
  p.eager(true);
  boost::beast::error_code ec;
  size_t used = p.put(boost::asio::const_buffer(payload.data(), payload.size()), ec);
  if (!p.is_header_done()) {
    if (ec == bhttp::error::need_more) return base::Unexpected(base::io::ErrUnexpectedEOF);
    return base::Unexpected(base::Errorf("malformed HTTP request: %s", ec.message()));
  }
  // Past the header a parse error or a short payload only cuts the body short.
  base::Error bodyErr;
  if (ec == bhttp::error::need_more || (!ec && !p.is_done())) {
    bodyErr = base::io::ErrUnexpectedEOF;
  } else if (ec) {
    bodyErr = base::Errorf("http: malformed request body: %s", ec.message());
  }
  (void)used;

  auto& m = p.get();
  if (m.version() / 10 != 1) return base::Unexpected(base::NewError("malformed HTTP version"));
  base::http::Request req;
  req.Method = std::string(m.method_string());
  req.ProtoMinor = static_cast<int>(m.version() % 10);
  req.Proto = req.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  req.RequestURI = std::string(m.target());
  std::string host;
  for (const auto& f : m) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (iequals(name, "Host")) {
      if (host.empty()) host = std::string(value);
    } else if (iequals(name, "Transfer-Encoding")) {
      req.TransferEncoding.push_back(std::string(value));
    } else {
      req.Header.Add(name, value);
    }
  }
  bool authority = req.Method == "CONNECT" && !req.RequestURI.starts_with("/");
  auto u = base::http::ParseRequestURI(authority ? "http://" + req.RequestURI : req.RequestURI);
  if (!u) return base::Unexpected(base::Errorf("malformed HTTP request %q", req.RequestURI));
  if (authority) u->Scheme.clear();
  req.URL = std::move(*u);
  req.Host = !req.URL.Host.empty() ? req.URL.Host : host;
  req.Close = !m.keep_alive();
  // Chunked is the one transfer coding a request may use, and never beside a length.
  if (!req.TransferEncoding.empty()) {
    std::string te;
    for (const auto& v : req.TransferEncoding) te += (te.empty() ? "" : ",") + v;
    if (!iequals(te, "chunked") || !p.chunked()) {
      return base::Unexpected(base::Errorf("unsupported transfer encoding: %q", te));
    }
    if (req.Header.Has("Content-Length")) {
      return base::Unexpected(base::NewError("malformed HTTP request: length and chunked body"));
    }
  }
  if (p.chunked()) {
    req.ContentLength = -1;
    req.TransferEncoding = {"chunked"};
  } else if (auto cl = p.content_length()) {
    req.ContentLength = static_cast<int64_t>(*cl);
  }
  if (req.ContentLength != 0) {
    req.Body = tempfork::httprec::NewBytesBody(std::move(m.body()), bodyErr);
  }
  return req;
}

}  // namespace feature::c2n::detail
