// A streaming reader of multipart/form-data bodies: parts in order, each body read in place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/http/header.h"
#include "base/io/io.h"

namespace feature::ruzodovu {

class multipartReader {
 public:
  // Reads parts of body separated by boundary.
  multipartReader(base::io::Reader& body, std::string boundary);
  ~multipartReader();

  struct part {
    base::http::Header header;
    // The disposition's filename parameter; empty when absent.
    std::string fileName;
    // Reads the part's body; valid until the next call of NextPart.
    base::io::Reader* body = nullptr;
  };
  // The next part, nullopt at the end of the form, or the error. The rest of the previous
  // part's body is skipped.
  base::Result<std::optional<part>> NextPart();

 private:
  class partBody;
  base::Error fill();
  // Reads up to p.size() bytes of the current part.
  base::io::IoResult readPart(std::span<uint8_t> p);

  base::io::Reader& src_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;    // bytes read ahead
  bool srcEOF_ = false;
  bool started_ = false;  // the first boundary line was read
  bool inPart_ = false;
  bool done_ = false;
  std::unique_ptr<partBody> body_;
};

// The media type and parameters of a Content-Type value ("multipart/form-data; boundary=x").
base::Error parseMediaType(std::string_view v, std::string* type,
                           std::vector<std::pair<std::string, std::string>>* params);

}  // namespace feature::ruzodovu
