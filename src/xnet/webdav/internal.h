// What the handler's files share: method handlers, the If and Timeout grammars, the XML bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "xnet/webdav/webdav.h"

namespace xnet::webdav::detail {

// A method handler's outcome: status 0 means the reply was written already.
struct StatusErr {
  int Status = 0;
  base::Error Err;
};

// The largest XML request body (LOCK, PROPFIND, PROPPATCH) read into memory.
inline constexpr size_t kMaxXMLBody = 1 << 20;

// Whether err refuses a link: one that leads out of the served tree, or loops.
bool IsRefusedLink(const base::Error& err);

// The folders a walk or a copy is inside, by host identity (FileIDer) where the file system
// gives one: a folder reached again through a link is not entered a second time.
class Ancestors {
 public:
  // Enters the folder fi unless it is one already entered; false when it is.
  bool Enter(const FileInfo& fi);
  // Leaves the folder entered last.
  void Leave() { ids_.pop_back(); }

 private:
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> ids_;
};

// t in UTC in the HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HTTPDate(base::Time t);
// p rooted at "/" and cleaned; ".." never climbs above "/".
std::string SlashClean(std::string_view p);
// Whether SlashClean(p) == p.
bool IsSlashClean(std::string_view p);
// The entity tag of fi: its ETag operation, else "<mtime ns hex><size hex>" in quotes.
base::Result<std::string> FindETag(const base::Context& ctx, const FileInfo& fi);
// The path with the handler's prefix removed, or 404 with ErrPrefixMismatch.
std::optional<std::string> StripPrefix(const Handler& h, std::string_view p);
// Reads a request body of at most kMaxXMLBody bytes.
base::Result<std::string> ReadXMLBody(base::http::Request& r);

// One list of an If header, with the resource tag that preceded it (or empty).
struct IfList {
  std::string ResourceTag;
  std::vector<Condition> Conditions;
  bool operator==(const IfList&) const = default;
};
// The lists of an If header; none when the text does not follow the grammar.
std::optional<std::vector<IfList>> ParseIfHeader(std::string_view s);
// A Timeout header's duration; -1 for infinite; ErrInvalidTimeout.
base::Result<base::Duration> ParseTimeout(std::string_view s);

// A LOCK body: empty (a refresh) or the scope, type and raw owner XML it names.
struct LockInfo {
  bool Empty = false;
  bool Exclusive = false, Shared = false, Write = false;
  std::string OwnerXML;
};
StatusErr ReadLockInfo(std::string_view body, LockInfo* out);

// A PROPFIND body.
struct Propfind {
  bool Allprop = false, Propname = false, HasProp = false, HasInclude = false;
  std::vector<XMLName> Prop, Include;
};
StatusErr ReadPropfind(std::string_view body, Propfind* out);
StatusErr ReadProppatch(std::string_view body, std::vector<Proppatch>* out);

// Lock confirmation for a writing request: a release step, or the status to fail with.
struct Confirmed {
  std::function<void()> Release;
  StatusErr Fail;
};
Confirmed ConfirmLocks(const Handler& h, base::http::Request& r, const std::string& src,
                       const std::string& dst);
// Runs fn with the locks on src and dst confirmed, releasing them after.
template <class F>
StatusErr UnderLocks(const Handler& h, base::http::Request& r, const std::string& src,
                     const std::string& dst, F fn) {
  Confirmed c = ConfirmLocks(h, r, src, dst);
  if (!c.Release) return c.Fail;
  base::Defer release(std::move(c.Release));
  return fn();
}

StatusErr HandleLock(const Handler& h, base::http::ResponseWriter& w, base::http::Request& r);
StatusErr HandleUnlock(const Handler& h, base::http::ResponseWriter& w, base::http::Request& r);
StatusErr HandlePropfind(const Handler& h, base::http::ResponseWriter& w, base::http::Request& r);
StatusErr HandleProppatch(const Handler& h, base::http::ResponseWriter& w, base::http::Request& r);

// The dead-property copy of COPY: source's dead properties set on the destination.
base::Error CopyProps(File& dst, File& src);

}  // namespace xnet::webdav::detail
