/*
 * Reads request bodies up to kMaxBodyBytes and looks parameters up in a form body first and the
 * query second, both parsed once when Params is built.
 */
#include "vav/localapi/frame.h"

#include "base/io/io.h"

namespace localapi {

void WriteStatus(base::http::ResponseWriter& w, int code) { w.WriteHeader(code); }

base::Result<std::string> ReadBody(base::http::Request& r) {
  return base::io::ReadAll(*r.Body, kMaxBodyBytes);
}

Params::Params(base::http::Request& r) {
  if (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    std::string ct = r.Header.Get("Content-Type");
    // Drops parameters such as charset; without a semicolon find returns npos and substr keeps the
    // whole value.
    ct = ct.substr(0, ct.find(';'));
    while (!ct.empty() && ct.back() == ' ') ct.pop_back();
    if (ct == "application/x-www-form-urlencoded") {
      if (auto body = ReadBody(r)) (void)base::http::ParseQuery(*body, &body_);
    }
  }
  (void)base::http::ParseQuery(r.URL.RawQuery, &query_);
}

std::string Params::Get(std::string_view key) const {
  // A key present in the body with an empty value still hides the query's value.
  return body_.Has(key) ? body_.Get(key) : query_.Get(key);
}

bool Params::Has(std::string_view key) const { return body_.Has(key) || query_.Has(key); }

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace localapi
