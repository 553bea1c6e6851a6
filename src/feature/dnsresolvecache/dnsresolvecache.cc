#include "feature/dnsresolvecache/dnsresolvecache.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/crypto/sha.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "feature/feature.h"
#include "net/dnscache/dnscache.h"

namespace feature::dnsresolvecache {
namespace {

// The file record: the source of the answer and its addresses by family, each ascending.
struct record {
  std::string Resolver;
  std::vector<Addr> A;
  std::vector<Addr> AAAA;
  LK_RECORD(record, LK_FIELD(Resolver), LK_FIELD(A, ",omitempty"), LK_FIELD(AAAA, ",omitempty"));
};

// An answer waiting for a verified TLS connection.
struct pendingRec {
  std::string j;       // the encoded file contents
  std::set<Addr> ips;  // the answer's addresses, unmapped
};

std::mutex mu;         // guards the state below and orders all file work
std::string cacheDir;  // set once
types::logger::Logf logger;
std::map<std::string, pendingRec> pendingRecords;
std::map<std::string, base::crypto::Sha256Digest> writtenDigests;

// ASCII lower case; any other byte fails validHostname anyway.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

std::string pathOf(const std::string& host) { return cacheDir + "/dns-" + host + ".json"; }

base::crypto::Sha256Digest digestOf(std::string_view b) {
  return base::crypto::Sha256Sum(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

void writeLocked(const std::string& host, const std::string& b) {
  base::crypto::Sha256Digest d = digestOf(b);
  std::string path = pathOf(host);
  auto it = writtenDigests.find(host);
  if (it == writtenDigests.end()) {
    // The first write of a host since start: the file may already hold these bytes.
    if (auto old = base::ReadWholeFile(path); old && *old == b) {
      writtenDigests[host] = d;
      return;
    }
  } else if (it->second == d) {
    return;
  }
  if (base::Error err = atomicfile::WriteFile(path, b, 0600)) {
    logger("dnsresolvecache: writing %v: %v", path, err);
    return;
  }
  writtenDigests[host] = d;
}

const bool kInit = [] {
  if (!feature::Register("dnsresolvecache")) return false;
  net::dnscache::HookDNSCacheSetDir.Set(&setCacheDir);
  net::dnscache::HookDNSCachePersist.Set(&persist);
  net::dnscache::HookDNSCacheLookup.Set(&lookup);
  net::dnscache::HookDNSCacheHostVerified.Set(&hostVerified);
  return true;
}();

}  // namespace

bool Installed() { return kInit; }

bool validHostname(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

void setCacheDir(const std::string& dir, types::logger::Logf logf) {
  std::lock_guard lk(mu);
  if (!cacheDir.empty()) {
    if (dir != cacheDir) {
      logf("dnsresolvecache: cache dir already set to %q; ignoring %q", cacheDir, dir);
    }
    return;
  }
  if (base::Error err = base::MkdirAll(dir, 0700)) {
    logf("dnsresolvecache: %v", err);
    return;
  }
  cacheDir = dir;
  logger = std::move(logf);
}

void persist(const std::string& hostIn, const std::string& source, const std::vector<Addr>& addrs) {
  std::string host = lower(hostIn);
  if (!validHostname(host) || addrs.empty()) return;
  std::vector<Addr> sorted = addrs;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  record rec{.Resolver = source, .A = {}, .AAAA = {}};
  pendingRec p;
  for (const Addr& a : sorted) {
    (a.Is4() ? rec.A : rec.AAAA).push_back(a);
    p.ips.insert(a.Unmap());
  }
  auto j = base::json::Marshal(rec);
  if (!j) return;
  p.j = std::move(*j);
  std::lock_guard lk(mu);
  if (cacheDir.empty()) return;
  pendingRecords[host] = std::move(p);
}

void hostVerified(const std::string& hostIn, const Addr& addr) {
  std::string host = lower(hostIn);
  if (!validHostname(host)) return;
  std::lock_guard lk(mu);
  auto it = pendingRecords.find(host);
  if (it == pendingRecords.end() || !it->second.ips.contains(addr.Unmap())) return;
  std::string b = std::move(it->second.j);
  pendingRecords.erase(it);
  writeLocked(host, b);
}

std::pair<std::vector<Addr>, bool> lookup(const std::string& hostIn) {
  std::string host = lower(hostIn);
  if (!validHostname(host)) return {{}, false};
  record rec;
  {
    std::lock_guard lk(mu);
    if (cacheDir.empty()) return {{}, false};
    auto b = base::ReadWholeFile(pathOf(host));
    if (!b) return {{}, false};
    if (base::Error err = base::json::Unmarshal(*b, rec)) {
      logger("dnsresolvecache: parsing cache for %q: %v", host, err);
      return {{}, false};
    }
  }
  std::vector<Addr> out = std::move(rec.A);
  out.insert(out.end(), rec.AAAA.begin(), rec.AAAA.end());
  // An empty string decodes to the invalid address, which no caller can dial.
  std::erase_if(out, [](const Addr& a) { return !a.IsValid(); });
  bool found = !out.empty();
  return {std::move(out), found};
}

void ResetForTest() {
  std::lock_guard lk(mu);
  cacheDir.clear();
  logger = types::logger::Logf();
  pendingRecords.clear();
  writtenDigests.clear();
}

}  // namespace feature::dnsresolvecache
