// A WebDAV (RFC 4918, classes 1 and 2) handler over an abstract file system and lock system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/freespace.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/io/io.h"
#include "base/time.h"

namespace xnet::webdav {

// Handler errors; they reach the logger only (the reply body is the status text).
inline const base::Error& ErrNoFileSystem = base::Sentinel("webdav: no file system");
inline const base::Error& ErrNoLockSystem = base::Sentinel("webdav: no lock system");
inline const base::Error& ErrUnsupportedMethod = base::Sentinel("webdav: unsupported method");
inline const base::Error& ErrPrefixMismatch = base::Sentinel("webdav: prefix mismatch");
inline const base::Error& ErrInvalidDestination = base::Sentinel("webdav: invalid destination");
inline const base::Error& ErrDestinationEqualsSource =
    base::Sentinel("webdav: destination equals source");
inline const base::Error& ErrInvalidDepth = base::Sentinel("webdav: invalid depth");
inline const base::Error& ErrRecursionTooDeep = base::Sentinel("webdav: recursion too deep");
inline const base::Error& ErrTooManyWalks =
    base::Sentinel("webdav: too many infinite-depth walks from one client");
inline const base::Error& ErrInvalidTimeout = base::Sentinel("webdav: invalid timeout");
inline const base::Error& ErrInvalidLockInfo = base::Sentinel("webdav: invalid lock info");
inline const base::Error& ErrUnsupportedLockInfo = base::Sentinel("webdav: unsupported lock info");
inline const base::Error& ErrInvalidLockToken = base::Sentinel("webdav: invalid lock token");
inline const base::Error& ErrInvalidIfHeader = base::Sentinel("webdav: invalid If header");
inline const base::Error& ErrLocked = base::Sentinel("webdav: locked");
inline const base::Error& ErrNoSuchLock = base::Sentinel("webdav: no such lock");
inline const base::Error& ErrForbidden = base::Sentinel("webdav: forbidden");
inline const base::Error& ErrConfirmationFailed = base::Sentinel("webdav: confirmation failed");
inline const base::Error& ErrInvalidPropfind = base::Sentinel("webdav: invalid propfind");
inline const base::Error& ErrInvalidProppatch = base::Sentinel("webdav: invalid proppatch");
inline const base::Error& ErrInvalidResponse = base::Sentinel("webdav: invalid response");
// An optional operation's way of declining: the default applies.
inline const base::Error& ErrNotImplemented = base::Sentinel("not implemented");

// File-system errors shared by the file systems (also matched through errno values).
inline const base::Error& ErrNotExist = base::Sentinel("file does not exist");
inline const base::Error& ErrExist = base::Sentinel("file already exists");
inline const base::Error& ErrPermission = base::Sentinel("permission denied");
inline const base::Error& ErrInvalid = base::Sentinel("invalid argument");

// "op path: cause": an operation that failed on a name.
class PathError : public base::ErrorBase {
 public:
  PathError(std::string op, std::string path, base::Error cause)
      : Op(std::move(op)), Path(std::move(path)), Err(std::move(cause)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }
  std::string Op, Path;
  base::Error Err;
};
base::Error MakePathError(std::string op, std::string path, base::Error cause);

// Whether err says that a file is missing (ErrNotExist or ENOENT/ENOTDIR along its chain).
bool IsNotExist(const base::Error& err);
// Whether err says that access was refused (ErrPermission or EACCES/EPERM).
bool IsPermission(const base::Error& err);
// Whether err says that a file already exists (ErrExist or EEXIST).
bool IsExist(const base::Error& err);

// A Depth header's value: "0" 0, "1" 1, "infinity" kDepthInfinity, anything else kDepthInvalid.
inline constexpr int kDepthInfinity = -1;
inline constexpr int kDepthInvalid = -2;
int ParseDepth(std::string_view s);

// A file's information: name (last element), size, mode (permission and S_IF* type bits),
// modification time, directory flag and opaque system data.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual uint32_t Mode() const = 0;
  virtual base::Time ModTime() const = 0;
  virtual bool IsDir() const = 0;
  virtual const void* Sys() const { return nullptr; }
};
using FileInfoPtr = std::shared_ptr<const FileInfo>;

// Optional operations of a file information record, found by dynamic_cast.
class ETager {
 public:
  virtual ~ETager() = default;
  virtual base::Result<std::string> ETag(const base::Context& ctx) const = 0;
};
class ContentTyper {
 public:
  virtual ~ContentTyper() = default;
  virtual base::Result<std::string> ContentType(const base::Context& ctx) const = 0;
};
class BirthTimer {
 public:
  virtual ~BirthTimer() = default;
  virtual base::Result<base::Time> BirthTime(const base::Context& ctx) const = 0;
};
// The host's identity of the file (device and inode), by which a walk that follows links sees
// that it came back to a folder it is already inside.
class FileIDer {
 public:
  virtual ~FileIDer() = default;
  virtual std::pair<uint64_t, uint64_t> FileID() const = 0;
};

// Entries of a Readdir and why it stopped (io::ErrEOF at the end of a counted listing).
struct ReaddirResult {
  std::vector<FileInfoPtr> Entries;
  base::Error Err;
};

// An open file or folder.
class File : public base::io::ReadWriter {
 public:
  virtual base::Error Close() = 0;
  // count <= 0: all remaining entries.
  virtual ReaddirResult Readdir(int count) = 0;
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Result<FileInfoPtr> Stat() = 0;
  // The host descriptor behind the file, for serving content with pread; -1 when none.
  virtual int FD() const { return -1; }
};
using FilePtr = std::unique_ptr<File>;

// An XML name: namespace and local name.
struct XMLName {
  std::string Space;
  std::string Local;
  auto operator<=>(const XMLName&) const = default;
};

// A property: its name, the xml:lang in force, and its content as raw XML.
struct Property {
  XMLName Name;
  std::string Lang;
  std::string InnerXML;
};

// The properties that share one status in a multi-status response.
struct Propstat {
  std::vector<Property> Props;
  int Status = 0;
  std::string XMLError;
  std::string ResponseDescription;
};

// One set or remove instruction of a PROPPATCH.
struct Proppatch {
  bool Remove = false;
  std::vector<Property> Props;
};

// The dead-property store an open File may offer.
class DeadPropsHolder {
 public:
  virtual ~DeadPropsHolder() = default;
  virtual base::Result<std::map<XMLName, Property>> DeadProps() = 0;
  virtual base::Result<std::vector<Propstat>> Patch(const std::vector<Proppatch>& patches) = 0;
};

// The served tree. Names are slash paths as the handler passes them (beginning with "/", not
// cleaned); the file system cleans them.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Error Mkdir(const base::Context& ctx, const std::string& name, uint32_t perm) = 0;
  virtual base::Result<FilePtr> OpenFile(const base::Context& ctx, const std::string& name,
                                         int flags, uint32_t perm) = 0;
  virtual base::Error RemoveAll(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error Rename(const base::Context& ctx, const std::string& oldName,
                             const std::string& newName) = 0;
  virtual base::Result<FileInfoPtr> Stat(const base::Context& ctx, const std::string& name) = 0;
};

// Optional operation of a FileSystem, found by dynamic_cast, for listings: Stat of name, the
// entry called entry of the folder open as folder, looked up from that folder rather than from
// the root. ErrNotImplemented: the listing calls Stat.
class EntryStater {
 public:
  virtual ~EntryStater() = default;
  virtual base::Result<FileInfoPtr> StatEntry(const base::Context& ctx, File& folder,
                                              const std::string& name, std::string_view entry) = 0;
};

// Optional operation of a FileSystem, found by dynamic_cast, that spares listings an open per
// resource: whether OpenFile(name, O_RDONLY) would succeed on the file that fi (from Stat of
// name) describes, where that open file would offer no dead properties and its Stat would give
// fi. Nothing means it would; an error is the one the open would give; ErrNotImplemented: ask
// by opening.
class OpenChecker {
 public:
  virtual ~OpenChecker() = default;
  virtual base::Error CheckOpen(const base::Context& ctx, const std::string& name,
                                const FileInfo& fi) = 0;
};

// One lock.
struct LockDetails {
  std::string Root;         // the locked name, cleaned
  base::Duration Duration;  // until expiry; negative: never
  std::string OwnerXML;     // the owner element's inner XML, verbatim
  bool ZeroDepth = false;   // the name alone, not what lies below it
};

// One condition of an If list: a lock token or an entity tag, possibly negated.
struct Condition {
  bool Not = false;
  std::string Token;
  std::string ETag;
  bool operator==(const Condition&) const = default;
};

// A lock store. Every operation takes the current time from the caller.
class LockSystem {
 public:
  virtual ~LockSystem() = default;
  // Confirms that the conditions allow a request on name0 and name1 (either may be empty) and
  // holds the confirming locks until the returned release step runs.
  virtual base::Result<std::function<void()>> Confirm(base::Time now, const std::string& name0,
                                                      const std::string& name1,
                                                      const std::vector<Condition>& conditions) = 0;
  // A new lock's token, or ErrLocked.
  virtual base::Result<std::string> Create(base::Time now, const LockDetails& details) = 0;
  virtual base::Result<LockDetails> Refresh(base::Time now, const std::string& token,
                                            base::Duration duration) = 0;
  virtual base::Error Unlock(base::Time now, const std::string& token) = 0;
  // Whether token names a live lock that covers name (an If header's state-token test); none
  // by default.
  virtual bool Holds(base::Time now, const std::string& name, const std::string& token);
};

// A new, empty in-memory lock system; its tokens are random "urn:uuid:" version-4 UUIDs.
std::shared_ptr<LockSystem> NewMemLS();

// The reason phrase for a status code, with WebDAV's own codes.
std::string StatusText(int code);

// Serves one tree over HTTP.
struct Handler {
  // Removed from every request path (and Destination and tagged If paths); empty: none.
  std::string Prefix;
  std::shared_ptr<webdav::FileSystem> FileSystem;
  std::shared_ptr<webdav::LockSystem> LockSystem;
  // Called at the end of every request with the error it ended with.
  std::function<void(base::http::Request&, const base::Error&)> Logger;
  // A PUT must leave this many bytes free on the file system it writes to, else it answers 507
  // (Insufficient Storage); zero: no floor.
  uint64_t MinFreeBytes = base::kDefaultMinFreeBytes;
  // The free bytes on the file system of a file open for writing; empty: the host's count for
  // the file's descriptor (none, and no check, for a file without one).
  std::function<std::optional<uint64_t>(File&)> FreeBytes;
  // Infinite-depth PROPFIND walks that one client address may run at once, over all handlers;
  // one more answers 503 with Retry-After.
  int MaxDeepWalksPerClient = 4;

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) const;
  // This handler as a base::http::Handler (sharing its file and lock systems).
  base::http::Handler AsHTTPHandler() const;
};

}  // namespace xnet::webdav
