/*
 * Turns a store's typed reads into shared snapshots. A Source makes its Reader on first use, and
 * the Reader reads the store under mu_, caches the result and re-reads once the store's change
 * callback has marked the cache stale. Locking, change notices, expiry and closing are optional
 * store abilities found by dynamic_cast. Closing runs from Source to Reader to store and then to
 * the sessions, and the calls out of the reader on that path are made without mu_.
 */
#include <algorithm>
#include <thread>

#include "base/format.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "util/syspolicy/internal/metrics/metrics.h"
#include "util/syspolicy/source/source.h"

namespace util::syspolicy::source {

namespace loggerx = internal::loggerx;
namespace metrics = internal::metrics;
using setting::RawValue;
using setting::Type;

// ---- readPolicySettingValue -----------------------------------------------------------------

std::pair<RawValue, base::Error> readPolicySettingValue(Store& store,
                                                        const setting::Definition& d) {
  const Key& key = d.GetKey();
  switch (d.GetType()) {
    case Type::Boolean: {
      auto [v, err] = store.ReadBoolean(key);
      return {RawValue::Of(v), err};
    }
    case Type::Integer: {
      auto [v, err] = store.ReadUInt64(key);
      return {RawValue::Of(v), err};
    }
    case Type::String: {
      auto [v, err] = store.ReadString(key);
      return {RawValue::Of(std::move(v)), err};
    }
    case Type::StringList: {
      auto [v, err] = store.ReadStringArray(key);
      return {RawValue::Of(std::move(v)), err};
    }
    // Text that does not parse raises no error, because the result of UnmarshalText is dropped:
    // "Always" comes out as "user-decides" with a null error. An error from the read itself is
    // passed on.
    case Type::PreferenceOption: {
      auto [s, err] = store.ReadString(key);
      ptype::PreferenceOption p;
      if (!err) (void)p.UnmarshalText(s);
      return {RawValue::Of(p), err};
    }
    case Type::Visibility: {
      auto [s, err] = store.ReadString(key);
      ptype::Visibility v = ptype::Visibility::Visible();
      if (!err) (void)v.UnmarshalText(s);
      return {RawValue::Of(v), err};
    }
    // Unlike the two text kinds above, a parse failure is reported here: "10x" gives an unset
    // value together with the parser's error.
    case Type::Duration: {
      auto [s, err] = store.ReadString(key);
      if (err) return {RawValue(), err};
      auto d2 = base::ParseDuration(s);
      if (!d2) return {RawValue(), d2.error()};
      return {RawValue::Of(*d2), nullptr};
    }
    default:
      return {RawValue(), base::Errorf("%w: unsupported setting type: %v", setting::ErrTypeMismatch,
                                       setting::TypeString(d.GetType()))};
  }
}

// ---- Reader ---------------------------------------------------------------------------------

base::Result<std::shared_ptr<Reader>> Reader::newReader(std::shared_ptr<Store> store,
                                                        setting::OriginPtr origin) {
  auto defs = setting::Definitions();
  if (!defs) return base::Unexpected(defs.error());
  auto* expirable = dynamic_cast<Expirable*>(store.get());
  Signal storeDone = expirable ? expirable->Done() : Signal::Nil();
  if (!storeDone.IsNil()) {
    bool closed = false;
    // TryRecv returns false both for an empty and for a closed channel, so the closed flag
    // decides. A store that is already closed is refused before a reader exists.
    if (!storeDone.TryRecv(&closed) && closed) return base::Unexpected(ErrStoreClosed);
  }
  std::shared_ptr<Reader> r(new Reader());
  r->store_ = store;
  r->origin_ = std::move(origin);
  r->settings_ = std::move(*defs);
  if (auto* ch = dynamic_cast<Changeable*>(store.get())) {
    // The reader owns the store and the store holds this callback, so a strong pointer here would
    // form a cycle that keeps both alive. Registering before the first read means that a change
    // made during that read is still noticed.
    std::weak_ptr<Reader> weak = r;
    auto [remove, err] = ch->RegisterChangeCallback([weak] {
      if (auto rr = weak.lock()) rr->onPolicyChange();
    });
    if (err) {
      // Not fatal: the reader still works, but without notices it picks up changes through forced
      // reads.
      loggerx::Printf("failed to register %v policy change callback: %v", r->origin_->String(),
                      err);
    } else {
      std::lock_guard lk(r->mu_);
      r->unregisterChangeNotifier_ = std::move(remove);
    }
  }
  if (auto [snap, err] = r->reload(true); err) {
    std::function<void()> remove;
    {
      // The remover is taken out under mu_ but run after its release. onPolicyChange takes mu_, so
      // a remover that waited for a running callback could otherwise deadlock.
      std::lock_guard lk(r->mu_);
      remove = std::move(r->unregisterChangeNotifier_);
    }
    if (remove) remove();
    return base::Unexpected(err);
  }
  if (!storeDone.IsNil()) {
    // Closes the reader when the store closes itself first.
    std::weak_ptr<Reader> weak = r;
    Signal done = r->doneCh_;
    // The thread holds the two channels and a weak pointer, so it does not keep the reader alive.
    // It ends when either channel closes.
    std::thread([weak, done, storeDone] {
      bool storeFirst = false;
      base::Select(base::Recv(done, [](std::monostate, bool) {}),
                   base::Recv(storeDone, [&](std::monostate, bool) { storeFirst = true; }));
      if (storeFirst) {
        if (auto rr = weak.lock()) (void)rr->Close();
      }
    }).detach();
  }
  return r;
}

Reader::~Reader() = default;

std::pair<setting::SnapshotPtr, base::Error> Reader::reload(bool force) {
  std::lock_guard lk(mu_);
  // Once closing_ is set even a forced read returns the last snapshot, which also keeps the code
  // below from using store_ after Close has cleared it.
  if (closing_ || (upToDate_ && !force)) return {lastPolicy_, nullptr};
  auto* lockable = dynamic_cast<Lockable*>(store_.get());
  if (lockable) {
    // Returning before upToDate_ is touched leaves a stale cache stale, so the next call tries the
    // store again.
    if (auto err = lockable->Lock()) return {lastPolicy_, err};
  }
  // Set before the reads, yet no change is lost: a callback that arrives meanwhile waits for mu_
  // and clears the flag once this read is over.
  upToDate_ = true;
  metrics::Reset(*origin_);
  setting::Snapshot::Map items;
  for (const auto& d : settings_) {
    if (!origin_->Scope().IsConfigurableSetting(d->GetScope())) continue;
    auto [value, err] = readPolicySettingValue(*store_, *d);
    // An absent setting gets no item at all, while any other error is kept in the snapshot beside
    // the value.
    if (err && (base::Is(err, setting::ErrNotConfigured) || base::Is(err, setting::ErrNoSuchKey))) {
      metrics::ReportNotConfigured(*origin_, *d);
      continue;
    }
    if (err) {
      metrics::ReportError(*origin_, *d, err);
    } else {
      metrics::ReportConfigured(*origin_, *d, value);
    }
    // The item keeps the value the read returned, marked set, even when the read failed.
    items.emplace(d->GetKey(),
                  setting::RawItem(std::move(value), setting::MaybeErrorText(err), origin_));
  }
  auto snap = setting::NewSnapshot(std::move(items), {setting::Summary(), *origin_});
  // When a re-read finds equal items the old object is kept, so consumers can detect a change by
  // comparing pointers. The null check makes the first snapshot stick even if it is empty.
  if (!setting::EqualItems(snap, lastPolicy_) || !lastPolicy_) lastPolicy_ = snap;
  if (lockable) lockable->Unlock();
  return {lastPolicy_, nullptr};
}

setting::SnapshotPtr Reader::GetSettings() {
  auto [snap, err] = reload(false);
  if (err) loggerx::Printf("failed to reload %v policy: %v", origin_->String(), err);
  return snap;
}

base::Result<setting::SnapshotPtr> Reader::ReadSettings() {
  auto [snap, err] = reload(true);
  if (err) return base::Unexpected(err);
  return snap;
}

base::Result<std::shared_ptr<ReadingSession>> Reader::OpenSession() {
  auto s = std::make_shared<ReadingSession>();
  s->reader_ = weak_from_this();
  std::lock_guard lk(mu_);
  // Checked under the lock under which Close sets closing_, so a session is either refused here or
  // found in sessions_ when Close collects them.
  if (closing_) return base::Unexpected(ErrStoreClosed);
  s->handle_ = sessions_.Add(s);
  return s;
}

void Reader::onPolicyChange() {
  std::lock_guard lk(mu_);
  upToDate_ = false;
  // TrySend on the one-slot channel never blocks under mu_; if a notice is already pending,
  // further changes merge into it.
  for (auto& [h, s] : sessions_) (void)s->policyChangedCh_.TrySend(std::monostate{});
}

base::Error Reader::Close() {
  std::function<void()> remove;
  std::shared_ptr<Store> store;
  {
    std::lock_guard lk(mu_);
    // A second Close returns at once with no error, possibly while the first is still working.
    if (closing_) return nullptr;
    closing_ = true;
    remove = std::move(unregisterChangeNotifier_);
    store = store_;
  }
  if (remove) remove();
  base::Error closeErr;
  if (auto* c = dynamic_cast<Closable*>(store.get())) closeErr = c->Close();
  // Even when the store failed to close, the reader is done: sessions end and Done fires, so
  // that no consumer waits on a reader that will never report again.
  doneCh_.Close();
  std::vector<std::shared_ptr<ReadingSession>> sessions;
  {
    std::lock_guard lk(mu_);
    store_ = nullptr;
    for (auto& [h, s] : sessions_) sessions.push_back(s);
    sessions_ = {};
  }
  for (auto& s : sessions) s->closeInternal();
  return closeErr;
}

// ---- ReadingSession -------------------------------------------------------------------------

setting::SnapshotPtr ReadingSession::GetSettings() {
  auto r = reader_.lock();
  return r ? r->GetSettings() : nullptr;
}

base::Result<setting::SnapshotPtr> ReadingSession::ReadSettings() {
  auto r = reader_.lock();
  if (!r) return base::Unexpected(ErrStoreClosed);
  return r->ReadSettings();
}

void ReadingSession::closeInternal() {
  // Both Reader::Close and the session's own Close lead here, in either order, and the channel
  // must be closed just once.
  std::call_once(closeOnce_, [&] { policyChangedCh_.Close(); });
}

void ReadingSession::Close() {
  if (auto r = reader_.lock()) {
    std::lock_guard lk(r->mu_);
    // Removal under mu_ comes before the channel is closed, so onPolicyChange cannot send on a
    // closed channel.
    r->sessions_.Delete(handle_);
  }
  closeInternal();
}

// ---- Source ---------------------------------------------------------------------------------

Source::Source(std::string name, setting::PolicyScope scope, std::shared_ptr<Store> store)
    : name_(std::move(name)),
      scope_(std::move(scope)),
      store_(std::move(store)),
      origin_(std::make_shared<const setting::Origin>(name_, scope_)) {}

base::Result<std::shared_ptr<Reader>> Source::Reader() {
  // Held through the first read, so concurrent first callers wait and share one reader.
  std::lock_guard lk(mu_);
  if (reader_) return reader_;
  if (closed_) return base::Unexpected(ErrStoreClosed);
  // A failed creation is not kept: the store may be readable at the next attempt.
  auto r = source::Reader::newReader(store_, origin_);
  if (!r) return base::Unexpected(r.error());
  reader_ = *r;
  return reader_;
}

base::Error Source::Close() {
  std::shared_ptr<source::Reader> r;
  {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    r = reader_;
  }
  // A reader closes the store itself; the store is closed directly only if no reader was made.
  if (r) return r->Close();
  if (auto* c = dynamic_cast<Closable*>(store_.get())) return c->Close();
  return nullptr;
}

int Source::Compare(const Source& o) const {
  // The larger kind sorts first, hence the reversed signs.
  if (scope_.Kind() > o.scope_.Kind()) return -1;
  if (scope_.Kind() < o.scope_.Kind()) return 1;
  return 0;
}

// ---- ReadableSources ------------------------------------------------------------------------

void ReadableSources::Close() {
  for (auto& s : l_) s.Session->Close();
  l_.clear();
}

void ReadableSources::DeleteAt(size_t i) {
  l_[i].Session->Close();
  l_.erase(l_.begin() + ptrdiff_t(i));
}

void ReadableSources::StableSort() {
  std::stable_sort(l_.begin(), l_.end(), [](const ReadableSource& a, const ReadableSource& b) {
    // Equal kinds compare as 0 and so not as less, which leaves sources of the same kind in their
    // existing order.
    return a.Compare(b) < 0;
  });
}

}  // namespace util::syspolicy::source
