// Policy stores, the sources that name them, and the reader that turns a store into snapshots.
//
// A Store answers typed reads of single settings. A Source gives a store a name and a scope. A
// Reader, made once per source on demand, reads every setting that applies to the source's scope
// into an immutable snapshot, caches it, re-reads when the store reports a change and closes
// itself when the store goes away. Each consumer holds a ReadingSession on the reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/errors.h"
#include "base/sync.h"
#include "util/set/set.h"
#include "util/syspolicy/setting/setting.h"
#include "util/syspolicy/setting/snapshot.h"

namespace util::syspolicy::source {

using pkey::Key;
using Signal = base::Chan<std::monostate>;

inline const base::Error& ErrStoreClosed = base::Sentinel("the policy store has been closed");

// One setting's value by key: ErrNotConfigured for a key the store does not hold, an error
// wrapping ErrTypeMismatch for a value of another kind.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::pair<bool, base::Error> ReadBoolean(const Key& key) = 0;
  virtual std::pair<std::string, base::Error> ReadString(const Key& key) = 0;
  virtual std::pair<std::vector<std::string>, base::Error> ReadStringArray(const Key& key) = 0;
  virtual std::pair<uint64_t, base::Error> ReadUInt64(const Key& key) = 0;
};

// Holds the store still for one full read; nests.
class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual base::Error Lock() = 0;
  virtual void Unlock() = 0;
};

// Calls the callback, on a task of its own, whenever the contents may have changed.
class Changeable {
 public:
  virtual ~Changeable() = default;
  virtual std::pair<std::function<void()>, base::Error> RegisterChangeCallback(
      std::function<void()> cb) = 0;
};

// A store that can close itself: Done() is closed then (a nil channel for "never").
class Expirable {
 public:
  virtual ~Expirable() = default;
  virtual Signal Done() = 0;
};

class Closable {
 public:
  virtual ~Closable() = default;
  virtual base::Error Close() = 0;
};

// Reads one setting of definition d from store, converting as the definition's type asks.
std::pair<setting::RawValue, base::Error> readPolicySettingValue(Store& store,
                                                                 const setting::Definition& d);

class ReadingSession;

// Reads a store into snapshots; see the file comment.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  // Makes the reader and reads the store once; fails when that read fails.
  static base::Result<std::shared_ptr<Reader>> newReader(std::shared_ptr<Store> store,
                                                         setting::OriginPtr origin);
  ~Reader();

  // The cached snapshot, re-read first when the store reported a change (errors are logged).
  setting::SnapshotPtr GetSettings();
  // A forced read.
  base::Result<setting::SnapshotPtr> ReadSettings();
  base::Result<std::shared_ptr<ReadingSession>> OpenSession();
  // Closed when the reader has closed.
  Signal Done() const { return doneCh_; }
  // Closes the reader and its store. Sessions end even when the store's Close fails.
  base::Error Close();

 private:
  friend class ReadingSession;
  Reader() = default;
  std::pair<setting::SnapshotPtr, base::Error> reload(bool force);
  void onPolicyChange();

  setting::OriginPtr origin_;
  std::vector<setting::DefinitionPtr> settings_;
  std::function<void()> unregisterChangeNotifier_;  // guarded by mu_
  Signal doneCh_;
  base::Mutex mu_;  // guards the fields below and the whole of each read
  std::shared_ptr<Store> store_;
  bool closing_ = false;
  bool upToDate_ = false;
  setting::SnapshotPtr lastPolicy_;
  util::set::HandleSet<std::shared_ptr<ReadingSession>> sessions_;
};

// A consumer's handle on a reader.
class ReadingSession {
 public:
  setting::SnapshotPtr GetSettings();
  base::Result<setting::SnapshotPtr> ReadSettings();
  // Yields one notice after one or more changes; closed when the session or reader closes.
  Signal PolicyChanged() const { return policyChangedCh_; }
  void Close();

 private:
  friend class Reader;
  void closeInternal();
  std::weak_ptr<Reader> reader_;
  Signal policyChangedCh_{size_t{1}};
  util::set::Handle handle_;
  std::once_flag closeOnce_;
};

// A store with a name and a scope.
class Source {
 public:
  Source(std::string name, setting::PolicyScope scope, std::shared_ptr<Store> store);

  const std::string& Name() const { return name_; }
  const setting::PolicyScope& Scope() const { return scope_; }
  const setting::OriginPtr& Origin() const { return origin_; }
  const std::shared_ptr<Store>& GetStore() const { return store_; }
  // The source's reader, made on first use. A failed creation is tried again at the next call;
  // after Close, ErrStoreClosed.
  base::Result<std::shared_ptr<source::Reader>> Reader();
  base::Error Close();
  // -1 when this source's scope kind is narrower than other's, +1 when broader, else 0.
  int Compare(const Source& other) const;

 private:
  std::string name_;
  setting::PolicyScope scope_;
  std::shared_ptr<Store> store_;
  setting::OriginPtr origin_;
  std::mutex mu_;  // guards reader_, closed_
  std::shared_ptr<source::Reader> reader_;
  bool closed_ = false;
};

// A source with the session opened on its reader.
struct ReadableSource {
  std::shared_ptr<source::Source> Source;
  std::shared_ptr<ReadingSession> Session;
  int Compare(const ReadableSource& o) const { return Source->Compare(*o.Source); }
};

// Readable sources in precedence order: narrowest first.
class ReadableSources {
 public:
  std::vector<ReadableSource>& list() { return l_; }
  const std::vector<ReadableSource>& list() const { return l_; }
  // Closes every session in order and empties the list.
  void Close();
  // Closes the session at i and removes the entry.
  void DeleteAt(size_t i);
  // Stable sort by Compare: narrowest scope first, device last.
  void StableSort();

 private:
  std::vector<ReadableSource> l_;
};

}  // namespace util::syspolicy::source
