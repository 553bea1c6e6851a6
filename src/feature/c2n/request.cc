// Reading the HTTP/1 request that a control-to-node ping carries.
#include <algorithm>
#include <boost/beast/http.hpp>
#include <exception>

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
  const boost::asio::const_buffer all(payload.data(), payload.size());
  // The header first, without its body: the body's store would reserve whatever length the
  // header names. The parser's field store throws on a name or value beyond 64 KiB.
  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(kMaxHeaderBytes);
  p.skip(true);
  p.eager(true);
  boost::beast::error_code ec;
  size_t used = 0;
  try {
    used = p.put(all, ec);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("malformed HTTP request: %s", e.what()));
  }
  if (!p.is_header_done()) {
    if (ec == bhttp::error::need_more) return base::Unexpected(base::io::ErrUnexpectedEOF);
    return base::Unexpected(base::Errorf("malformed HTTP request: %s", ec.message()));
  }
  // Past the header a parse error or a short payload only cuts the body short.
  base::Error bodyErr;
  std::string body;
  if (p.chunked()) {
    // Chunks carry no total, and their sum cannot pass the payload's size.
    bhttp::request_parser<bhttp::string_body> c;
    c.header_limit(kMaxHeaderBytes);
    c.body_limit(payload.size());
    c.eager(true);
    ec = {};
    try {
      (void)c.put(all, ec);
    } catch (const std::exception& e) {
      return base::Unexpected(base::Errorf("malformed HTTP request: %s", e.what()));
    }
    if (ec == bhttp::error::need_more || (!ec && !c.is_done())) {
      bodyErr = base::io::ErrUnexpectedEOF;
    } else if (ec) {
      bodyErr = base::Errorf("http: malformed request body: %s", ec.message());
    }
    body = std::move(c.get().body());
  } else if (auto cl = p.content_length(); cl && *cl > 0) {
    const std::string_view rest = payload.substr(used);
    body = std::string(rest.substr(0, size_t(std::min<uint64_t>(*cl, rest.size()))));
    if (rest.size() < *cl) bodyErr = base::io::ErrUnexpectedEOF;
  }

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
    req.Body = tempfork::httprec::NewBytesBody(std::move(body), bodyErr);
  }
  return req;
}

}  // namespace feature::c2n::detail
