// The control-to-node request table: handlers for the requests the coordination server sends
// down to this node, registered by packages at program start and looked up by the coordination
// client for each request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/url.h"
#include "base/json/json.h"

namespace ipnlocal {

class LocalBackend;

// Serves one control-to-node request for the backend.
using C2NHandler =
    std::function<void(LocalBackend&, base::http::ResponseWriter&, base::http::Request&)>;

// Adds handler under pattern, "METHOD /path" or a bare "/path" that matches any method. Call at
// program start only. A repeated pattern stops the process ("c2n: duplicate handler for %q"),
// as does an empty handler.
void RegisterC2N(std::string_view pattern, C2NHandler handler);

// Adds handler for every path under prefix, which must be non-empty and end in "/" (else the
// process stops). Prefixes are tried in registration order, after the exact rows. Program start
// only.
void RegisterC2NPrefix(std::string_view prefix, C2NHandler handler);

// The handler for a request with this method and path: an exact "METHOD /path" registration
// first, then a bare "/path" one; null when neither exists.
const C2NHandler* LookupC2N(std::string_view method, std::string_view path);

// The handler for a request as the backend dispatches it: LookupC2N's, else the first prefix
// row that begins path; null when none fits.
const C2NHandler* LookupC2NWithPrefix(std::string_view method, std::string_view path);

// Whether an exact row, of any method, has this path.
bool KnownC2NPath(std::string_view path);

// Answers v as JSON and a newline with "Content-Type: application/json" and status 200; an
// encoding failure is ignored.
template <class T>
void WriteC2NJSON(base::http::ResponseWriter& w, const T& v) {
  w.Header().Set("Content-Type", "application/json");
  std::string out;
  (void)base::json::AppendMarshal(out, v);
  out.push_back('\n');
  (void)w.WriteString(out);
}

// The request's form: the query's values, then those of a urlencoded POST body (read here,
// at most 1 MiB), as one set; a key's first value comes from the body when both have it.
base::http::Values C2NForm(base::http::Request& r);

// The profile writers behind the heap-profile rows, installed by the backend package at start;
// while one is empty its rows answer 501 "not implemented". The heap writer writes the heap
// profile (form "gc" above 0 reclaims memory first); the profile server writes the named
// profile at the form's "debug" level.
inline std::function<void(base::http::ResponseWriter&, base::http::Request&)> c2nHeapWriter;
inline std::function<void(base::http::ResponseWriter&, base::http::Request&, std::string_view)>
    c2nProfileServer;

}  // namespace ipnlocal
