// The network drive's shared vocabulary: share names, the permissions a peer's grants carry, the
// record of another node's drive, and the two file systems the daemon holds and the backend
// drives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "vav/share.h"

namespace drive {

using Share = vav::Share;
using ShareView = vav::ShareView;

// A share name with a character other than a-z, 0-9, "_", "(", ")" and space, or an empty one.
inline const base::Error& ErrInvalidShareName = base::Sentinel(
    "Share names may only contain the letters a-z, underscore _, parentheses (), or spaces");

// name lower-cased and trimmed of white space; ErrInvalidShareName (and "") when the result is
// empty or holds any other character.
base::Result<std::string> NormalizeShareName(std::string_view name);

// Whether two shares agree in name, path, user and bookmark bytes; two absent shares are equal.
bool ShareViewsEqual(const Share* a, const Share* b);
// Orders shares by name in byte order, an absent share first.
int CompareShares(const Share* a, const Share* b);

// Whether a share may be served as the user named in its As field by a file server of its own;
// never on this platform, where the daemon's launcher runs one file server child per user who
// set shares, as that user.
constexpr bool AllowShareAs() { return false; }

// Whether line is a file server's address line as the daemon accepts it from a local client:
// 64 lowercase hex characters of token, "|", then 127.0.0.1 and a port (1-65535, no leading
// zero). Anything else, a local pipe name included, could send peers' requests to an endpoint
// the file server does not own.
bool ValidFileServerAddr(std::string_view line);

// A peer's access level to a share, ordered.
enum class Permission : uint8_t { None = 0, ReadOnly = 1, ReadWrite = 2 };

// Share name -> permission; "*" stands for every share.
class Permissions {
 public:
  // The greater of the entries for share and for "*"; None when neither exists.
  Permission For(std::string_view share) const;
  std::map<std::string, Permission, std::less<>> m;
};

// The permissions that a peer's raw drive grants give: each value is an object with "Shares"
// (names, "*" for all) and "Access" ("rw" is read-write, anything else read-only); the highest
// grant per name wins. An undecodable value fails the whole list.
base::Result<Permissions> ParsePermissions(const std::vector<base::json::RawMessage>& raw);

// Another node's drive as the local view sees it.
struct Remote {
  std::string Name;                  // the node's display name
  std::function<std::string()> URL;  // the base URL of its drive endpoint, asked each time
  std::function<bool()> Available;   // whether it can be used right now, asked each time
};

// What the local view learns the remotes from.
class RemoteSource {
 public:
  virtual ~RemoteSource() = default;
  // The name of the local view's top directory.
  virtual std::string Domain() = 0;
  // Changes whenever the set of remotes or their addresses may have changed.
  virtual uint64_t Generation() = 0;
  // Visits the remotes until visit returns false.
  virtual void Remotes(const std::function<bool(const Remote&)>& visit) = 0;
  // The transport that carries requests to other nodes.
  virtual std::shared_ptr<base::http::RoundTripper> Transport() = 0;
};

// The local WebDAV view of the peers' shares.
class FileSystemForLocal {
 public:
  virtual ~FileSystemForLocal() = default;
  // Serves the local view over c, whose client is at remote.
  virtual base::Error HandleConn(std::unique_ptr<base::net::Conn> c, base::net::Addr remote) = 0;
  // Replaces the source of remotes; they are rebuilt on next use.
  virtual void SetRemoteSource(std::shared_ptr<RemoteSource> source) = 0;
  virtual base::Error Close() = 0;
};

// Serves this node's shares to peers.
class FileSystemForRemote {
 public:
  virtual ~FileSystemForRemote() = default;
  // The per-user file server's token-and-address text.
  virtual void SetFileServerAddr(const std::string& addr) = 0;
  // Replaces the served shares; shares is sorted by name.
  virtual void SetShares(const std::vector<Share>& shares) = 0;
  // Serves r within perms.
  virtual void ServeHTTPWithPerms(const Permissions& perms, base::http::ResponseWriter& w,
                                  base::http::Request& r) = 0;
  virtual base::Error Close() = 0;
};

}  // namespace drive
