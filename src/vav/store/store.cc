/*
 * Maps a path to a state store, and keeps key/value state in a JSON file that is rewritten whole
 * when an entry changes. New walks the prefix table filled by Register; for a sealed or an
 * unprefixed path it first settles where the file lies, then converts it if it holds the other
 * format, and opens it last, since the opener reads the format its path names. NewFileStore loads
 * the file into a cache that serves the reads, and WriteState changes cache and file under one
 * lock. NewOrMemoryFallback wraps New for a start-up that must go on after a failure.
 */
#include "vav/store/store.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/demangle.h"
#include "base/encoding.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "health/tracker.h"
#include "paths/paths.h"
#include "vav/store/mem/mem.h"

namespace vav::store {

namespace {

// The help page named in the health warning's text.
constexpr std::string_view kStateStoreHelpURL = "https://larkspire.invalid/s/state-store-failure";

// Built on first use, so a Register call made while another source file's globals are being
// initialized still finds a constructed map. It is never freed, which keeps it usable during exit.
// std::less<> lets find take a string_view without building a string. There is no lock.
std::map<std::string, Provider, std::less<>>& Registry() {
  static auto* r = new std::map<std::string, Provider, std::less<>>();
  return *r;
}

// Registers "mem:" at program start.
[[maybe_unused]] const bool kMemRegistered = [] {
  Register("mem:",
           [](types::logger::Logf logf,
              const std::string& path) -> base::Result<std::shared_ptr<StateStore>> {
             auto s = mem::New(std::move(logf), path);
             if (!s) return base::Unexpected(s.error());
             return std::shared_ptr<StateStore>(std::move(*s));
           });
  return true;
}();

bool IsNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

// The pointer refers to the map's own node: later registrations leave it valid, erasing that
// prefix does not. Null means no such prefix.
const Provider* FindProvider(std::string_view prefix) {
  auto it = Registry().find(prefix);
  return it == Registry().end() ? nullptr : &it->second;
}

// Converts the file behind path (a plain path or "tpmseal:" + path) to the format the path asks
// for when it holds the other one.
base::Error MaybeMigrateLocalStateFile(const types::logger::Logf& logf, const std::string& path) {
  bool want_sealed = path.starts_with(kTPMPrefix);
  std::string file = want_sealed ? path.substr(kTPMPrefix.size()) : path;
  auto content = base::ReadWholeFile(file);
  if (!content) {
    // With no file there is nothing to convert; the store opened afterwards creates it.
    if (IsNotExist(content.error())) return nullptr;
    return content.error();
  }
  base::json::Value doc;
  base::Error perr = base::json::Unmarshal(*content, doc);
  if (!perr && doc.kind() != base::json::Value::Kind::kObject) {
    // Valid JSON that is not an object, such as null or [1], fails here, because AsObject below
    // needs an object. A zero-length file has already failed in Unmarshal.
    perr = base::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                        doc.IsNull() ? "null" : "non-object");
  }
  if (perr) return base::Errorf("failed to unmarshal %q: %w", file, perr);
  const auto& obj = doc.AsObject();
  std::vector<std::string_view> names;
  for (const auto& [k, v] : obj) names.push_back(k);
  // A sealed file is recognized by its member names alone: exactly data, key and nonce, met in
  // that order. So {} and {"data": ..., "key": ...} count as plaintext.
  bool is_sealed = names == std::vector<std::string_view>{"data", "key", "nonce"} &&
                   !obj.contains("_machinekey");
  if (is_sealed == want_sealed) return nullptr;

  // Looked up only once a conversion is known to be needed, so a plaintext file at a plain path
  // opens without a sealing provider.
  const Provider* tpm = FindProvider(kTPMPrefix);
  if (!tpm) return base::NewError("this build does not support TPM integration");
  // The temporary lies in the same directory as the file, so the final rename stays within one
  // file system.
  std::string tmp = file + ".tmp";
  // A temporary file left by an earlier failed run would be loaded by the destination store and
  // its stale entries would join the migrated state.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("removing stale %q: %w", tmp, base::ErrnoErr(errno));
  }
  std::shared_ptr<StateStore> src, dst;
  if (want_sealed) {
    auto s = NewFileStore(logf, file);
    if (!s) return base::Errorf("NewFileStore(%q): %w", file, s.error());
    src = *s;
    auto d = (*tpm)(logf, std::string(kTPMPrefix) + tmp);
    if (!d) return base::Errorf("newTPMStore(%q): %w", tmp, d.error());
    dst = *d;
  } else {
    auto s = (*tpm)(logf, std::string(kTPMPrefix) + file);
    if (!s) return base::Errorf("newTPMStore(%q): %w", file, s.error());
    src = *s;
    auto d = NewFileStore(logf, tmp);
    if (!d) return base::Errorf("NewFileStore(%q): %w", tmp, d.error());
    dst = *d;
  }
  // From here on each return path unlinks the temporary. After a successful rename the name is
  // already gone and the unlink does nothing.
  struct RemoveTmp {
    const std::string& tmp;
    ~RemoveTmp() { ::unlink(tmp.c_str()); }
  } remove_tmp{tmp};

  // Providers return a plain StateStore, but copying needs All, which ExportableStore adds.
  auto* exp = dynamic_cast<ExportableStore*>(src.get());
  if (!exp) {
    return base::Errorf("%s does not implement the exportableStore interface",
                        base::DynamicTypeName(*src));
  }
  base::Error werr;
  // The first failed write stops the walk, and its error is kept in werr because All itself
  // returns nothing.
  exp->All([&](const StateKey& k, std::string_view v) {
    werr = dst->WriteState(k, v);
    return !werr;
  });
  // Leaving before the rename keeps the original file in place with its old content.
  if (werr) return werr;
  // The file is replaced once the whole copy has succeeded. When the source has no entries the
  // loop writes nothing, so this relies on the destination's opening having created the temporary,
  // as NewFileStore does with "{}".
  if (base::Error err = atomicfile::Rename(tmp, file)) return err;
  logf(want_sealed ? "migrated %q from plaintext to TPM-sealed format"
                   : "migrated %q from TPM-sealed to plaintext format",
       file);
  return nullptr;
}

}  // namespace

const health::Warnable* const kStateStoreHealth = health::Register(new health::Warnable{
    .Code = "state-store-health",
    .Title = "Larkspire state store failed to initialize",
    .Text =
        [](const health::Args& args) {
          // Without an error argument the text simply ends after "Error: ".
          auto it = args.find(health::ArgError);
          return base::Sprintf(
              "State store failed to initialize, Larkspire will not work until this is "
              "resolved. See %s. Error: %s",
              kStateStoreHelpURL, it == args.end() ? std::string() : it->second);
        },
    .Severity = health::kSeverityHigh,
    .ImpactsConnectivity = true,
});

void Register(std::string prefix, Provider provider) {
  if (prefix.empty()) base::Fatal("prefix is empty");
  // Checked before emplace, which would otherwise silently keep the first provider and drop the
  // new one.
  if (Registry().contains(prefix)) base::Fatal(base::Sprintf("%q already registered", prefix));
  Registry().emplace(std::move(prefix), std::move(provider));
}

std::string TryWindowsAppDataMigration(types::logger::Logf logf, const std::string& path) {
  if (path != paths::DefaultLarkspiredStateFile()) return path;
  return paths::TryConfigFileMigration(std::move(logf), paths::LegacyStateFilePath(), path);
}

base::Result<std::shared_ptr<StateStore>> New(types::logger::Logf logf, const std::string& path) {
  // The map iterates in sorted order and the first match wins, so of two overlapping prefixes the
  // shorter one is chosen: "a:" comes before "a:b:".
  for (const auto& [prefix, provider] : Registry()) {
    if (!path.starts_with(prefix)) continue;
    if (prefix != kTPMPrefix) return provider(logf, path);
    // The prefix is cut off so that the bare path can be compared with the default state file's
    // path, then put back: "tpmseal:/d/s" is looked up as "/d/s".
    std::string p =
        std::string(kTPMPrefix) + TryWindowsAppDataMigration(logf, path.substr(kTPMPrefix.size()));
    if (base::Error err = MaybeMigrateLocalStateFile(logf, p)) {
      return base::Unexpected(
          base::Errorf("failed to migrate existing state file to TPM-sealed format: %w", err));
    }
    return provider(logf, p);
  }
  std::string p = TryWindowsAppDataMigration(logf, path);
  if (base::Error err = MaybeMigrateLocalStateFile(logf, p)) {
    return base::Unexpected(base::Errorf(
        "failed to migrate existing TPM-sealed state file to plaintext format: %w", err));
  }
  return NewFileStore(logf, p);
}

base::Result<std::shared_ptr<StateStore>> NewOrMemoryFallback(types::logger::Logf logf,
                                                              const std::string& path,
                                                              health::Tracker* tracker) {
  // logf is copied, not moved, because the failure branch below still logs with it.
  auto s = New(logf, path);
  if (s) return s;
  if (!tracker) return base::Unexpected(base::Errorf("store.New: %w", s.error()));
  logf("store.New failed: %v; starting with in-memory store with a health warning", s.error());
  tracker->SetUnhealthy(kStateStoreHealth, health::Args{{health::ArgError, s.error().String()}});
  return std::shared_ptr<StateStore>(std::make_shared<mem::Store>());
}

std::string EncodeStateFile(const std::map<std::string, std::string>& entries) {
  // Gives the same bytes that NewFileStore writes into a new file; the loop's framing would put
  // newlines between the braces.
  if (entries.empty()) return "{}";
  size_t n = 2;
  // The 10 covers an entry's indent, four quotes, colon, space, comma and newline. Key "k" with
  // value "v" (4 base64 characters) gives 2 + 1 + 4 + 10 = 17, the exact length. Escaped
  // characters in a key need more, and then the string just grows.
  for (const auto& [k, v] : entries) n += k.size() + base::Base64::Std.EncodedLen(v.size()) + 10;
  std::string out;
  out.reserve(n);
  out += "{\n";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    base::json::AppendQuoted(out, k);
    out += ": \"";
    base::Base64::Std.AppendEncode(
        out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    out += '"';
  }
  out += "\n}";
  return out;
}

base::Error DecodeStateFile(std::string_view data, std::map<std::string, std::string>* entries) {
  // The optional is what tells JSON null apart from an object. Parsing into a local also leaves
  // entries untouched when the data is bad.
  std::optional<std::map<std::string, std::vector<uint8_t>>> m;
  if (base::Error err = base::json::Unmarshal(data, m)) return err;
  entries->clear();
  if (!m) return nullptr;
  for (auto& [k, v] : *m) entries->emplace(k, std::string(v.begin(), v.end()));
  return nullptr;
}

base::Result<std::shared_ptr<StateStore>> NewFileStore(types::logger::Logf logf,
                                                       const std::string& path) {
  if (base::Error err = paths::MkStateDir(DirOf(path))) {
    return base::Unexpected(base::Errorf("creating state directory: %w", err));
  }
  // A write cut short (the process killed before its rename) leaves a full copy of the state,
  // keys included, beside the file.
  for (const std::string& stale : atomicfile::RemoveStaleTemps(path)) {
    logf("store.NewFileStore(%q): removed stale temporary file %q", path, stale);
  }
  // The constructor is private and open to this function as a friend, so make_shared cannot call
  // it.
  std::shared_ptr<FileStore> fs(new FileStore(path));
  auto content = base::ReadWholeFile(path);
  bool missing = !content && IsNotExist(content.error());
  if (content && content->empty()) {
    logf("store.NewFileStore(%q): file empty; treating it like a missing file [warning]", path);
    missing = true;
  }
  // Other read errors, such as a permission failure, must stop here: going on as if the file were
  // missing would write "{}" over existing state.
  if (!content && !missing) return base::Unexpected(content.error());
  if (missing) {
    // Writing at once makes an unwritable location fail on opening and not at the first
    // WriteState. Mode 0600 keeps the keys in the file readable by the owner alone.
    if (base::Error err = atomicfile::WriteFile(path, std::string_view("{}"), 0600)) {
      return base::Unexpected(err);
    }
    return std::shared_ptr<StateStore>(fs);
  }
  // No lock is needed yet, as the store has not been handed to a caller.
  if (base::Error err = DecodeStateFile(*content, &fs->cache_)) return base::Unexpected(err);
  return std::shared_ptr<StateStore>(fs);
}

base::Result<std::string> FileStore::ReadState(const StateKey& id) {
  std::shared_lock lock(mu_);
  auto it = cache_.find(id.String());
  if (it == cache_.end()) return base::Unexpected(ErrStateMissing);
  return it->second;
}

base::Error WriteThrough(std::map<std::string, std::string>& cache, const std::string& key,
                         std::optional<std::string_view> bs,
                         const std::function<base::Error()>& persist) {
  auto it = cache.find(key);
  std::string_view cur = it == cache.end() ? std::string_view() : std::string_view(it->second);
  // Deleting an entry that holds "" also ends here and leaves the entry in place. The comparison
  // must come before the move below, since cur points into the stored string.
  if (cur == bs.value_or(std::string_view())) return nullptr;
  std::optional<std::string> prev;
  if (it != cache.end()) prev = std::move(it->second);
  if (!bs) {
    cache.erase(key);
  } else {
    cache.insert_or_assign(key, std::string(*bs));
  }
  // Runs after the cache is changed because the callback encodes the cache itself.
  base::Error err = persist();
  if (err) {
    // prev tells a replaced entry from an added one. If "k" held "old", "old" comes back; if "k"
    // was new, it is erased.
    if (prev) {
      cache.insert_or_assign(key, std::move(*prev));
    } else {
      cache.erase(key);
    }
  }
  return err;
}

std::string DirOf(const std::string& path) {
  // "a/b/c" gives "a/b", "/c" gives "/" and "c" gives ".".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error FileStore::WriteState(const StateKey& id, std::optional<std::string_view> bs) {
  // Held until the file is written, so that concurrent writers cannot put an older snapshot over a
  // newer one.
  std::unique_lock lock(mu_);
  return WriteThrough(cache_, id.String(), bs,
                      [&] { return atomicfile::WriteFile(path_, EncodeStateFile(cache_), 0600); });
}

void FileStore::All(const std::function<bool(const StateKey&, std::string_view)>& visit) {
  // The lock stays held while visit runs, so visit must not call this store's methods: the mutex
  // is not recursive and the call would deadlock.
  std::unique_lock lock(mu_);
  for (const auto& [k, v] : cache_) {
    if (!visit(StateKey(k), v)) return;
  }
}

std::string FileStore::String() const { return base::Sprintf("FileStore(%q)", path_); }

namespace testing {
bool UnregisterForTest(std::string_view prefix) {
  auto it = Registry().find(prefix);
  if (it == Registry().end()) return false;
  Registry().erase(it);
  return true;
}
}  // namespace testing

}  // namespace vav::store
