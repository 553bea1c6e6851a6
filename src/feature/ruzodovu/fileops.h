// The received-file directory layer: every name a store hands it is confined to one root
// directory; partial files open at an offset, and finished ones are published under their final
// name or a free variant of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/io/io.h"

namespace feature::ruzodovu {

// The error for a name the layer or the store refuses; one object for both.
inline const base::Error& ErrInvalidFileName = base::Sentinel("invalid filename");

// What Stat tells about a file.
struct FileInfo {
  int64_t Size = 0;
};

// A file opened for writing: the stream and its full path.
struct OpenedWriter {
  std::unique_ptr<base::io::WriteCloser> w;
  std::string path;
};

// The file layer; names are single path elements below the root. A name that is a symbolic
// link is never followed: opening it fails.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // The root's regular files, sorted by name.
  virtual base::Result<std::vector<std::string>> ListFiles() = 0;
  // Whether match is true for the name of one of the root's regular files, reading the
  // directory (in no particular order) only until it is.
  virtual base::Result<bool> AnyFile(const std::function<bool(std::string_view)>& match);
  virtual base::Result<std::unique_ptr<base::io::ReadCloser>> OpenReader(std::string_view name) = 0;
  // Opens (creating with perm) and cuts the file to offset; "offset %d out of range" beyond it.
  // Fails on anything but a regular file with no other link to it.
  virtual base::Result<OpenedWriter> OpenWriter(std::string_view name, int64_t offset,
                                                mode_t perm) = 0;
  virtual base::Error Remove(std::string_view name) = 0;
  // Publishes oldPath (a path OpenWriter returned) as newName or its first free variant; an
  // identical regular file already there is taken as the published one (a name held by
  // anything else is not free). Returns the final path.
  virtual base::Result<std::string> Rename(const std::string& oldPath,
                                           std::string_view newName) = 0;
  virtual base::Result<FileInfo> Stat(std::string_view name) = 0;
  // The bytes free on the root's file system; nullopt when unknown.
  virtual std::optional<uint64_t> FreeBytes() { return std::nullopt; }
};

// Whether name is a single, safe element: valid UTF-8 without surrounding white space, at most
// 255 bytes, already clean and not "." or "..", none of `"*/:<>\|`, graphic characters only,
// and no reserved device name (CON, NUL, COM1, LPT1, ... also with an extension).
bool ValidFileName(std::string_view name);

// The layer over the local file system rooted at rootDir, made (with its parents) 0700.
base::Result<std::shared_ptr<FileOps>> NewFileOps(const std::string& rootDir);

// The collision variant of a name: foo.txt -> foo (1).txt, foo (1).txt -> foo (2).txt.
std::string nextFilename(std::string_view name);

// A failed rename: "rename <old> <new>: <errno text>".
class LinkError : public base::ErrorBase {
 public:
  LinkError(std::string oldPath, std::string newPath, int code);
  std::string Message() const override;
  base::Error Unwrap() const override { return cause_; }

  std::string oldPath, newPath;

 private:
  base::Error cause_;
};

// Whether err (or what it wraps) says that a file does not exist.
bool IsNotExist(const base::Error& err);

}  // namespace feature::ruzodovu
