// A static-file server: files and directory listings under a root directory, index files,
// conditional (If-Modified-Since, If-Unmodified-Since, If-Range) and range requests, content
// types by file extension.
#pragma once

#include <string>
#include <string_view>

#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/time.h"

namespace base::http {

// The media type for a file name's extension (case-insensitive); "" when unknown.
std::string TypeByExtension(std::string_view name);

// The media type of content that begins with sample (at most 512 bytes are looked at): HTML,
// UTF-8 text, else application/octet-stream.
std::string DetectContentType(std::string_view sample);

// The path below a root that a URL path names: rooted, cleaned, never above "/". Empty when
// the path holds a backslash or a NUL byte, which a file system may take for a separator or an
// end of name.
std::string CleanFilePath(std::string_view urlPath);

// Serves the open regular file fd of size bytes: Last-Modified from modtime (unless zero),
// conditional and range requests; the content type comes from name's extension, else from the
// first bytes. The caller keeps and closes fd.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime, int fd,
                  int64_t size);

// base::OpenBeneath (base/fs_beneath.h), for opening existing files.
int OpenBeneath(int dirFD, std::string_view path, int flags);

// Serves the request from the tree of the open directory rootFD, as FileServer does; every path
// is resolved beneath rootFD, so links inside the tree work and links out of it answer 404.
void ServeFilesBeneath(ResponseWriter& w, Request& r, int rootFD);

// Serves the files and directories under root. A directory answers with its "index.html" or a
// listing; a directory path without its trailing slash, and a path ending in "/index.html", are
// redirected (Location is a path from the root's "/"). Paths resolve beneath root, as in
// ServeFilesBeneath.
Handler FileServer(std::string root);

}  // namespace base::http
