// Common responses: errors, not found, redirects.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

// Replies with code and the plain-text body msg + "\n" (Content-Type text/plain;
// charset=utf-8, X-Content-Type-Options nosniff). A Content-Length already set is dropped.
void Error(ResponseWriter& w, std::string_view msg, int code);
// Replies 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A handler calling NotFound.
Handler NotFoundHandler();
// Redirects to url with code (3xx). A url without scheme and host is resolved against the
// request path; for GET a short HTML body links to it.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);
// A handler calling Redirect(url, code).
Handler RedirectHandler(std::string url, int code);

// The shortest path equivalent to p by lexical processing, as Go's path.Clean: repeated
// slashes collapse, "." and ".." resolve; "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace base::http
